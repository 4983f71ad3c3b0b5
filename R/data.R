# Observations as the samplers take them: one or more series, each with its
# times, the values of both coordinates (NA where a value was not observed)
# and the mask of what was observed. Every check names the argument and the
# row of the user's object.

obs_what <- paste(
  "a data frame with a `time` column and one or two coordinate columns,",
  "a `ts` object, a list of them, a data frame with a `series` column,",
  "or a numeric vector or matrix of one or two columns (with `spacing`)"
)

# Reads `obs` (and the spacing `dt` of series without times, given as the
# argument named `spacing_arg`) into
#   series:     list of list(time, values (n x 2, NA where missing),
#               observed (n x 2 logical), rows (the user's row numbers))
#   labels:     the series' names
#   coords:     the coordinates given as columns ("x1", "x2")
#   time_unit:  the unit of dates and date-times (`time_unit`, by default
#               "days" for Date and "seconds" for POSIXct), a difftime's
#               units, or NULL
#   time_class: what to turn the times back into (NULL for plain numbers)
#   dt:         the common spacing when every series is equally spaced by it,
#               otherwise NULL
read_observations <- function(obs, dt, call, arg = "obs", time_unit = NULL, spacing_arg = "spacing",
                              coord_names = NULL) {
  if (inherits(obs, "kesol_missing") || is.null(obs)) {
    abort_argument(arg, obs_what, obs, call)
  }
  # the observations of a fit as they were read, which update() refits
  if (inherits(obs, "kesol_observations")) {
    return(unclass(obs))
  }
  pieces <- if (is.data.frame(obs) && "series" %in% names(obs)) {
    split_series_column(obs, arg, call)
  } else if (is.list(obs) && !is.data.frame(obs)) {
    list_series(obs, arg, call)
  } else {
    list(list(x = obs, where = arg, who = sprintf("`%s`", arg), label = "1", rows = NULL))
  }
  if (!is.null(dt)) dt <- check_number(dt, spacing_arg, call, min = 0, min_open = TRUE)
  # a simulated path with dates carries the unit it was simulated in
  time_unit <- check_time_unit(time_unit %||% attr(obs, "time_unit"), "time_unit", call)
  series <- lapply(pieces, function(p) {
    c(read_series(p$x, p$where, p$rows, dt, call, time_unit, spacing_arg, coord_names), who = p$who)
  })
  if (!is.null(time_unit) && !any(vapply(series, function(s) s$time_kind %in% c("Date", "POSIXct"), logical(1)))) {
    abort_arg("time_unit", sprintf("`time_unit` sets the unit of dates and date-times; the times of `%s` are not dates.", arg), call)
  }
  kinds <- vapply(series, function(s) s$time_kind, character(1))
  if (length(unique(kinds)) > 1) {
    j <- which(kinds != kinds[1])[1]
    msg <- sprintf(
      "%s has times of another kind (%s) than %s (%s); all series need times of one kind.",
      time_where(series[[j]]), kinds[j], time_where(series[[1]]), kinds[1]
    )
    abort_arg(arg, msg, call)
  }
  coords <- intersect(c("x1", "x2"), unique(unlist(lapply(series, function(s) s$coords))))
  out <- list(
    series = lapply(series, function(s) s[c("time", "values", "observed", "rows")]),
    labels = vapply(pieces, function(p) p$label, character(1)),
    coords = coords,
    time_unit = series[[1]]$time_unit,
    time_class = series[[1]]$time_class,
    timed = vapply(series, function(s) s$has_time, logical(1)),
    names = given_coordinate_names(series)
  )
  for (s in series) check_series(s, call, arg)
  check_coverage(out, series, call, arg)
  out$dt <- common_spacing(out, dt, series, call, spacing_arg)
  out
}

# A data frame with a `series` column, one piece per series: factor levels in
# their order, other labels in the order they first appear.
split_series_column <- function(obs, arg, call) {
  obs <- as.data.frame(unclass(obs), check.names = FALSE, stringsAsFactors = FALSE)
  id <- obs$series
  bad <- which(is.na(id))
  if (length(bad) > 0) {
    abort_arg(arg, sprintf("`%s$series` must name the series of every row; row %d has NA.", arg, bad[1]), call)
  }
  levels <- if (is.factor(id)) levels(droplevels(id)) else unique(as.character(id))
  rows <- split(seq_len(nrow(obs)), factor(as.character(id), levels = levels))
  obs$series <- NULL
  lapply(names(rows), function(l) {
    list(
      x = obs[rows[[l]], , drop = FALSE], where = arg, label = l, rows = rows[[l]],
      who = sprintf("Series \"%s\" of `%s`", l, arg)
    )
  })
}

list_series <- function(obs, arg, call) {
  if (length(obs) == 0) abort_argument(arg, obs_what, obs, call)
  nms <- names(obs)
  lapply(seq_along(obs), function(i) {
    named <- !is.null(nms) && !is.na(nms[i]) && nzchar(nms[i])
    where <- if (named) sprintf("%s[[\"%s\"]]", arg, nms[i]) else sprintf("%s[[%d]]", arg, i)
    x <- obs[[i]]
    if (is.data.frame(x) && "series" %in% names(x)) {
      abort_arg(arg, sprintf("`%s` is one series of a list and cannot have a `series` column.", where), call)
    }
    if (is.list(x) && !is.data.frame(x)) abort_argument(where, obs_what, x, call)
    list(
      x = x, where = where, who = sprintf("`%s`", where),
      label = if (named) nms[i] else as.character(i), rows = NULL
    )
  })
}

# One series from a data frame, `ts`, matrix or vector: its times (as numbers,
# with what they were) and its coordinate columns.
read_series <- function(x, where, rows, dt, call, time_unit_arg = NULL, spacing_arg = "spacing",
                        coord_names = NULL) {
  time <- NULL
  time_kind <- "numeric"
  source <- "dt"
  # column names made up here (V1, V2) are not the user's names
  made_names <- FALSE
  if (stats::is.ts(x)) {
    time <- as.numeric(stats::time(x))
    source <- "ts"
    values <- unclass(x)
    attr(values, "tsp") <- NULL
    if (is.null(dim(values))) values <- matrix(values, ncol = 1)
    cn <- colnames(values)
    x <- as.data.frame(values)
    made_names <- is.null(cn)
    names(x) <- if (made_names) paste0("V", seq_len(ncol(x))) else cn
  } else if (is.matrix(x) && "time" %in% colnames(x)) {
    x <- as.data.frame(x)
  } else if (is.atomic(x) && is.null(dim(x)) && (is.numeric(x) || all(is.na(x)))) {
    x <- data.frame(V1 = as.double(x))
    made_names <- TRUE
  } else if (is.matrix(x) && (is.numeric(x) || all(is.na(x)))) {
    made_names <- is.null(colnames(x)) || any(!nzchar(colnames(x)))
    x <- as.data.frame(x)
    if (made_names) names(x) <- paste0("V", seq_len(ncol(x)))
  } else if (!is.data.frame(x)) {
    abort_argument(where, obs_what, x, call)
  }
  x <- as.data.frame(unclass(x), check.names = FALSE, stringsAsFactors = FALSE)
  n <- nrow(x)
  rows <- rows %||% seq_len(n)
  time_unit <- NULL
  time_class <- NULL
  if ("time" %in% names(x)) {
    source <- "column"
    t <- x$time
    x$time <- NULL
    if (is_clock_time(t)) {
      tn <- as_time_numbers(t, time_unit_arg, sprintf("%s$time", where), call)
      time_kind <- tn$time_class$class
      time_unit <- tn$unit
      time_class <- tn$time_class
      t <- tn$time
    } else if (inherits(t, "difftime")) {
      time_unit <- units(t)
      time_kind <- paste("difftime in", time_unit)
      time_class <- list(class = "difftime", units = time_unit)
      t <- as.numeric(t, units = time_unit)
    } else if (!(is.numeric(t) || (is.logical(t) && all(is.na(t))))) {
      abort_argument(sprintf("%s$time", where), "a numeric, Date or POSIXct column of times", t, call)
    }
    time <- as.numeric(unclass(t))
  }
  if (is.null(time)) check_time_column(x, made_names, where, dt, call)
  if (ncol(x) == 0 || ncol(x) > 2) {
    listed <- if (ncol(x) > 2) sprintf(" (%s)", paste0("`", names(x), "`", collapse = ", ")) else ""
    msg <- sprintf(
      "`%s` must have one or two coordinate columns besides `time`, not %d%s.%s",
      where, ncol(x), listed,
      if (is.null(time) && ncol(x) > 2) " If one of them holds the times, name it `time`." else ""
    )
    abort_arg(sub("[[$].*", "", where), msg, call)
  }
  numeric_col <- vapply(x, function(v) is.numeric(v) || (is.logical(v) && all(is.na(v))), logical(1))
  if (!all(numeric_col)) {
    bad <- names(x)[!numeric_col][1]
    abort_argument(sprintf("%s$%s", where, bad), "a numeric column (NA where not observed)", x[[bad]], call)
  }
  check_coordinate_names(names(x), is.null(time), where, call, coord_names)
  # columns named like the coordinates (`x1`, `x2`, or the names a drift of
  # one's own gives them) are taken by name, others in order
  coords <- c("x1", "x2")[seq_len(ncol(x))]
  for (known in list(c("x1", "x2"), coord_names)) {
    if (length(known) == 2 && all(names(x) %in% known) && !anyDuplicated(names(x))) {
      coords <- c("x1", "x2")[match(names(x), known)]
      break
    }
  }
  values <- matrix(NA_real_, n, 2, dimnames = list(NULL, c("x1", "x2")))
  for (k in seq_along(coords)) values[, coords[k]] <- as.double(x[[k]])
  names_given <- stats::setNames(names(x), coords)
  if (is.null(time)) {
    if (is.null(dt)) {
      abort_arg(spacing_arg, sprintf("`%s` must be given (the time between observations) when `%s` has no `time` column.", spacing_arg, where), call)
    }
    time <- (seq_len(n) - 1) * dt
  }
  list(
    time = time, values = values, observed = !is.na(values), rows = rows, where = where,
    coords = coords, columns = names_given, time_kind = time_kind, time_unit = time_unit,
    time_class = time_class, source = source, has_time = source != "dt",
    user_names = !made_names
  )
}

# The names the user gave the coordinates' columns (named by coordinate, NA
# where none was given): those every series agrees on. Made-up names (the
# V1 of an unnamed matrix) and the plain `x1`, `x2` are not kept.
given_coordinate_names <- function(series) {
  out <- c(x1 = NA_character_, x2 = NA_character_)
  for (k in names(out)) {
    nm <- unique(unlist(lapply(series, function(s) {
      if (isTRUE(s$user_names) && k %in% s$coords) unname(s$columns[[k]]) else NA_character_
    })))
    if (length(nm) == 1 && !is.na(nm) && nzchar(nm)) out[[k]] <- nm
  }
  if (all(is.na(out) | out == names(out))) NULL else out
}

time_where <- function(s) {
  switch(s$source,
    column = sprintf("`%s$time`", s$where),
    ts = sprintf("the times of `%s`", s$where),
    sprintf("`%s`", s$where)
  )
}

# Times finite, strictly increasing and at least two; values finite or NA.
check_series <- function(s, call, arg) {
  fail <- function(msg) abort_arg(arg, msg, call)
  n <- length(s$time)
  if (n < 2) {
    fail(sprintf(
      "%s has %d observation time%s%s; every series needs at least 2.",
      s$who, n, plural(n), if (n == 1) sprintf(" (row %d)", s$rows[1]) else ""
    ))
  }
  bad <- which(!is.finite(s$time))
  if (length(bad) > 0) {
    fail(sprintf("%s must hold finite times; row %d has %s.", time_where(s), s$rows[bad[1]], format(s$time[bad[1]])))
  }
  steps <- diff(s$time)
  same <- which(steps == 0)
  back <- which(steps < 0)
  if (length(same) > 0 && (length(back) == 0 || same[1] < back[1])) {
    i <- same[1]
    fail(sprintf(
      "%s must not repeat a time within a series; rows %d and %d both have %s.",
      time_where(s), s$rows[i], s$rows[i + 1], format_time(s$time[i], s)
    ))
  }
  if (length(back) > 0) {
    i <- back[1]
    fail(sprintf(
      "%s must increase within a series; row %d (%s) comes after row %d (%s).",
      time_where(s), s$rows[i + 1], format_time(s$time[i + 1], s), s$rows[i], format_time(s$time[i], s)
    ))
  }
  inf <- which(is.infinite(s$values), arr.ind = TRUE)
  if (nrow(inf) > 0) {
    k <- inf[1, "col"]
    fail(sprintf(
      "`%s` must hold finite values or NA; row %d of `%s` is %s.",
      s$where, s$rows[inf[1, "row"]], s$columns[[colnames(s$values)[k]]], format(s$values[inf[1, , drop = FALSE]])
    ))
  }
}

format_time <- function(t, s) {
  if (is.null(s$time_class)) format(t) else format(restore_time(t, s$time_class))
}

# Every coordinate given as a column is observed somewhere, and every series
# has an observed value.
check_coverage <- function(data, series, call, arg) {
  fail <- function(msg) abort_arg(arg, msg, call)
  for (i in seq_along(series)) {
    s <- series[[i]]
    if (!any(s$observed[, data$coords])) {
      fail(sprintf(
        "%s has no observed value%s; drop it or give it values.",
        s$who, if (length(series) == 1) "" else sprintf(" (rows %d to %d)", s$rows[1], s$rows[length(s$rows)])
      ))
    }
  }
  if (length(data$coords) == 2) {
    for (k in data$coords) {
      if (!any(vapply(series, function(s) any(s$observed[, k]), logical(1)))) {
        other <- setdiff(c("x1", "x2"), k)
        fail(sprintf(
          "`%s` has no observed value of %s in any row; give only the %s column to fit %s as unobserved at every time.",
          arg, k, other, k
        ))
      }
    }
  }
}

# The spacing of equally spaced times when every series has the same one:
# `dt` itself when it is given (and agrees with the times), otherwise the
# mean step.
common_spacing <- function(data, dt, series, call, spacing_arg = "spacing") {
  spacing <- vapply(data$series, function(s) regular_spacing(s$time), numeric(1))
  common <- if (all(!is.na(spacing)) && diff(range(spacing)) <= 1e-6 * mean(spacing)) mean(spacing)
  timed <- vapply(series, function(s) s$has_time, logical(1))
  if (!is.null(dt) && any(timed)) {
    where <- time_where(series[[which(timed)[1]]])
    if (is.null(common)) {
      abort_arg(spacing_arg, sprintf("`%s` must be left out: %s is not equally spaced.", spacing_arg, where), call)
    }
    if (abs(dt - common) > 1e-6 * common) {
      abort_arg(spacing_arg, sprintf("`%s` (%s) differs from the spacing of %s (%s).", spacing_arg, format(dt), where, format(common)), call)
    }
  }
  if (!is.null(dt) && !is.null(common)) dt else common
}

# The step of equally spaced times (within a millionth of it), NA otherwise.
regular_spacing <- function(time) {
  steps <- diff(time)
  if (diff(range(steps)) > 1e-6 * mean(steps)) NA_real_ else mean(steps)
}

# Values of "CIR", whose diffusion is the square root of the state, must be
# positive where observed.
check_positive_values <- function(data, call, arg = "obs") {
  for (i in seq_along(data$series)) {
    s <- data$series[[i]]
    bad <- which(s$observed & !(s$values > 0), arr.ind = TRUE)
    if (nrow(bad) > 0) {
      msg <- sprintf(
        "`%s` must be positive for \"CIR\", whose diffusion is the square root of the state; %s%s is %s at row %d.",
        arg, if (length(data$series) > 1) sprintf("in series \"%s\", ", data$labels[i]) else "",
        colnames(s$values)[bad[1, "col"]], format(s$values[bad[1, , drop = FALSE]]), s$rows[bad[1, "row"]]
      )
      abort_arg(arg, msg, call)
    }
  }
}

# Number of values not observed, over all series and both coordinates.
count_missing <- function(data) {
  sum(vapply(data$series, function(s) sum(!s$observed), numeric(1)))
}

# Whether the equally spaced sampler takes the data as they are: one series,
# equal spacing, both coordinates observed at every time or x1 at every time
# and x2 at none.
regular_layout <- function(data) {
  if (length(data$series) != 1 || is.null(data$dt)) {
    return(FALSE)
  }
  obs <- data$series[[1]]$observed
  all(obs[, 1]) && (all(obs[, 2]) || !any(obs[, 2]))
}

# The values not observed, in the order the samplers keep them: series, then
# time, then x1 before x2.
missing_values <- function(data) {
  parts <- lapply(seq_along(data$series), function(i) {
    s <- data$series[[i]]
    idx <- which(t(!s$observed))
    if (length(idx) == 0) {
      return(NULL)
    }
    row <- (idx - 1) %/% 2 + 1
    coord <- c("x1", "x2")[(idx - 1) %% 2 + 1]
    data.frame(series = data$labels[i], index = row, time = s$time[row], coordinate = coord,
      stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  if (is.null(out)) {
    out <- data.frame(series = character(0), index = integer(0), time = numeric(0),
      coordinate = character(0), stringsAsFactors = FALSE)
  }
  out
}

# Grid points per interval of every series: `points` each, or with
# `max_step`, as many as keep every step at most `max_step` long.
grid_points <- function(data, points, max_step, call, max_total = 1e7) {
  out <- lapply(data$series, function(s) {
    if (is.null(max_step)) {
      rep(as.integer(points), length(s$time) - 1)
    } else {
      as.integer(pmax(2, ceiling(diff(s$time) / max_step - 1e-9) + 1))
    }
  })
  total <- sum(vapply(out, function(m) sum(as.double(m) - 1), numeric(1))) + length(out)
  if (total > max_total) {
    arg <- if (is.null(max_step)) "steps_per_interval" else "max_step"
    abort_arg(arg, sprintf("`%s` asks for %.3g grid points in all; at most %.3g are imputed.", arg, total, max_total), call)
  }
  out
}

# Starting values of the values not observed: between observed values of the
# same coordinate in the series, on the line joining them (the nearest
# observed value before the first and after the last); a coordinate the
# series never observes starts at the mean of its observed values in other
# series, or at `fallback` when it is observed nowhere.
default_missing_init <- function(data, fallback) {
  pooled <- vapply(1:2, function(k) {
    v <- unlist(lapply(data$series, function(s) s$values[s$observed[, k], k]))
    if (length(v) == 0) fallback[k] else mean(v)
  }, numeric(1))
  lapply(data$series, function(s) {
    init <- s$values
    for (k in 1:2) {
      seen <- s$observed[, k]
      if (all(seen)) next
      init[!seen, k] <- if (sum(seen) >= 2) {
        stats::approx(s$time[seen], s$values[seen, k], xout = s$time[!seen], rule = 2)$y
      } else if (sum(seen) == 1) {
        s$values[seen, k]
      } else {
        pooled[k]
      }
    }
    init
  })
}

# All series stacked: the times, the values (NA where not observed) and the
# series of each row.
stack_series <- function(data) {
  n <- vapply(data$series, function(s) length(s$time), integer(1))
  list(
    time = unlist(lapply(data$series, function(s) s$time)),
    values = do.call(rbind, lapply(data$series, function(s) s$values)),
    series = rep(data$labels, n)
  )
}

# Columns besides `time` are the coordinates: by name when they are called
# `x1` and `x2`, else in order. Where no `time` column is, a column with a
# time's name (`t`, `date`, ...), or one of another name beside `x1` or
# `x2`, would be read as a coordinate: refused, with the column to rename.
check_coordinate_names <- function(nms, no_time, where, call, coord_names = NULL) {
  time_like <- is_time_name(nms)
  if (!no_time) return(invisible())
  named <- nms %in% c("x1", "x2", coord_names)
  odd <- if (any(named)) !named else time_like
  if (!any(odd)) return(invisible())
  bad <- nms[odd][1]
  abort_arg(sub("[[$].*", "", where), sprintf(
    "`%s` has no column named `time`, and its column `%s` would be read as a coordinate. Name the time column `time` (naming the time column `time` lets the times be read), or keep only the coordinate columns `x1` and `x2`.",
    where, bad
  ), call)
}

# Names that say "time": such a column is meant as the times.
is_time_name <- function(nms) {
  tolower(nms) %in% c("t", "time", "times", "tim", "date", "dates", "day", "days", "year", "years",
                      "hour", "hours", "datetime", "timestamp", "date_time", "week", "month")
}

# Data without a `time` column: a column that holds the times under another
# name (`Time`, `date`, a column of dates), or, beside `spacing`, an
# unnamed first column that increases at every row like times, would be
# read as a coordinate. The first two are refused with the name to give
# it; the last gets a warning, since a coordinate may rise throughout.
check_time_column <- function(x, made_names, where, dt, call) {
  nms <- names(x)
  clock <- vapply(x, function(v) is_clock_time(v) || inherits(v, "difftime"), logical(1))
  named <- is_time_name(nms)
  hit <- which(clock | named)
  if (length(hit) > 0) {
    bad <- nms[hit[1]]
    abort_arg(sub("[[$].*", "", where), sprintf(
      "`%s` has no column named `time`, but its column `%s` looks like the times. The times must be in a column named exactly `time` (rename it, e.g. `names(%s)[names(%s) == \"%s\"] <- \"time\"`)%s.",
      where, bad, where, where, bad,
      if (!is.null(dt)) "; `spacing` is for data without times" else ""
    ), call)
  }
  if (is.null(dt) || ncol(x) < 2 || nrow(x) < 5) return(invisible())
  v <- x[[1]]
  if (is.numeric(v) && all(is.finite(v)) && all(diff(v) > 0)) {
    warning_kesol(sprintf(
      "The first column of `%s` (`%s`) increases at every row, like times, and is fitted as the coordinate x1 (`spacing` gives the times). If it holds the times, name it `time` and leave out `spacing`.",
      where, nms[1]
    ), call = call, class = "kesol_warning_data")
  }
  invisible()
}
