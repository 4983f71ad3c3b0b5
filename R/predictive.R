# Posterior predictive simulation: new paths from parameter draws of a fit.

#' Replicated paths from a diffusion fit
#'
#' Simulates new data from the fitted model's posterior: for each of `nsim`
#' replications one posterior draw is picked at random, and every series is
#' simulated from its first observation onwards, with the parameters of that
#' draw. The start is the first observation as it was observed, with the
#' values that were not observed (the hidden `x2`, or an `NA`) taken from
#' the same draw. Comparing a statistic of the data with its distribution
#' over replications is a posterior predictive check (see
#' `plot(fit, which = "predictive")`).
#'
#' `"OU"` paths use exact transitions (Euler steps for the rare draw whose
#' drift matrix is singular); the other models use Euler steps no longer
#' than the fit's grid step (`max_step`, or the spacing of the observations
#' divided by `steps_per_interval`) between the requested times. A
#' `"CIR"` path that an Euler step takes below 0 goes on as `NaN`, and so
#' does a path whose drift explodes for the parameters drawn (as `"FHN"` does
#' with \eqn{\theta_1 < 0}{theta1 < 0}): such draws are a sign of a fit that
#' has not converged or of a prior that allows them.
#'
#' For a fit with `noise`, the start takes the draw's true state of a noisy
#' coordinate, and the replicated values of that coordinate carry
#' measurement noise: the known sd, or the draw's `tau`, drawn after the path.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param nsim Number of replications (at most 100,000).
#' @param seed `NULL` to continue R's current stream, or a seed for
#'   [set.seed()], after which R's stream is restored, as in
#'   [stats::simulate()]: a whole number.
#' @param times Times at which the paths are returned, increasing and not
#'   before the first observation time (of any series): numbers in the time
#'   unit of the fit, or dates or date-times when its times were. By default
#'   each series' observation times.
#' @param progress Show a progress bar (for long runs; it can be
#'   interrupted).
#' @param ... Not used; a named argument here (such as `newdata`) is an
#'   error.
#' @return A data frame with the columns `sim` (the replication), `series`
#'   (when the fit has several series), `time`, `x1` and `x2`, ordered by
#'   replication, series and time. Its attribute `"draws"` holds, per
#'   replication, the posterior draw used (`.chain`, `.iteration` and the
#'   parameters), and `"seed"` the generator state it started from, as for
#'   [stats::simulate()]: a whole number.
#'
#'   A replicated path that leaves the finite numbers (see Details) gives a
#'   warning of class `kesol_warning_nonfinite` that counts such paths.
#'   A request whose result would not fit in memory is refused (class
#'   `kesol_error_size`).
#' @seealso [predict.kesol_fit()] for predictions beyond the data,
#'   [plot.kesol_fit()] for the predictive check drawn.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' reps <- simulate(fit, nsim = 100, seed = 1)
#' head(reps)
#' # the standard deviation of x1: data against replications
#' sd(path$x1)
#' quantile(tapply(reps$x1, reps$sim, sd), c(0.05, 0.5, 0.95))
#' @export
simulate.kesol_fit <- function(object, nsim = 1, seed = NULL, times = NULL,
                               progress = interactive(), ...) {
  call <- caller_call(0)
  check_dots_unused(list(...), call, "simulate")
  nsim <- check_nsim(nsim, call)
  progress <- check_flag(progress, "progress", call)
  check_seed_arg(seed, call)
  check_has_draws(object, "simulate", call)
  layout <- fit_series(object)
  if (!is.null(times)) {
    first <- max(vapply(layout, function(s) s$time[1], numeric(1)))
    times <- check_pp_times(times, "times", call, object, first,
      if (length(layout) > 1) "the first observation time of every series" else "the first observation time"
    )
  }
  points <- sum(vapply(layout, function(s) length(times %||% s$time), numeric(1)))
  check_alloc(replicate_bytes(nsim, points, dim(object$draws)[3]), "the replicated paths", call, "a smaller `nsim`",
    what = sprintf("%s replication%s x %s point%s", format_count(nsim), plural(nsim),
      format_count(points), plural(points))
  )
  with_seed_arg(seed, {
    picks <- pick_draws(object, nsim)
    pieces <- vector("list", nsim * length(layout))
    k <- 0L
    bar <- replication_bar(progress, nsim, "Simulating replications")
    for (i in seq_len(nsim)) {
      for (s in layout) {
        at <- times %||% s$time
        x <- simulate_from(object, picks, i, state_at(object, picks, i, s, 1L), s$time[1], at, call)
        x <- add_noise(x, fit_noise_sd(object, picks, i))
        k <- k + 1L
        pieces[[k]] <- data.frame(
          sim = i, series = s$label, time = at, x1 = x[, 1], x2 = x[, 2],
          stringsAsFactors = FALSE
        )
      }
      bar$tick()
    }
    bar$done()
    out <- do.call(rbind, pieces)
    warn_nonfinite_replications(out, nsim * length(layout), object, call)
    if (length(layout) == 1) out$series <- NULL
    out$time <- restore_time(out$time, object$data$time_class)
    rownames(out) <- NULL
    attr(out, "draws") <- cbind(
      data.frame(sim = seq_len(nsim), .chain = picks$chain, .iteration = object$iterations[picks$iteration]),
      as.data.frame(picks$params)
    )
    out
  })
}

#' Predictions from a diffusion fit
#'
#' The posterior predictive distribution of both coordinates at times after
#' the last observation: for each of `nsim` replications one posterior draw
#' is picked at random, and each series is simulated from its last
#' observation (as observed, with the values not observed taken from the
#' same draw) through `times`, as in [simulate.kesol_fit()]. The mean and
#' quantiles over replications give the predictive band. For a fit with
#' `noise`, the paths are of observations: the noise of a noisy coordinate
#' (known, or the draw's `tau`) is added to its values.
#'
#' @inheritParams simulate.kesol_fit
#' @param times Future times: increasing, not before the last observation
#'   time of any series; numbers in the time unit of the fit, or dates or
#'   date-times when its times were.
#' @param probs Probabilities of the quantiles.
#' @param nsim Number of simulated paths the band is computed from (at
#'   most 100,000).
#' @return A data frame with the columns `series` (when the fit has several
#'   series), `time`, `coordinate` (`"x1"` or `"x2"`), `mean` and one column
#'   per quantile (`"2.5%"`, `"50%"`, `"97.5%"` by default), one row per
#'   series, time and coordinate. The summaries use the paths that are
#'   finite at that time; when some are not, a warning of class
#'   `kesol_warning_nonfinite` counts them. Predictions always start from
#'   each fitted series' last observation: there is no `newdata` (an error
#'   says so).
#' @seealso [latent_summary()] for the hidden coordinate at the observation
#'   times, [simulate.kesol_fit()] for the paths themselves.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' band <- predict(fit, times = 10 + c(0.2, 1, 5), nsim = 200, seed = 2)
#' band
#' @export
predict.kesol_fit <- function(object, times, probs = c(0.025, 0.5, 0.975), nsim = 1000,
                              seed = NULL, progress = interactive(), ...) {
  call <- caller_call(0)
  check_dots_unused(list(...), call, "predict")
  check_has_draws(object, "predict", call)
  layout <- fit_series(object)
  last <- max(vapply(layout, function(s) s$time[length(s$time)], numeric(1)))
  if (missing(times)) times <- missing_arg()
  times <- check_pp_times(times, "times", call, object, last,
    if (length(layout) > 1) "the last observation time of every series" else "the last observation time"
  )
  if (!(is.numeric(probs) && length(probs) >= 1 && all(is.finite(probs)) && all(probs >= 0 & probs <= 1))) {
    abort_argument("probs", "a numeric vector of probabilities (between 0 and 1)", probs, call)
  }
  nsim <- check_nsim(nsim, call)
  progress <- check_flag(progress, "progress", call)
  check_seed_arg(seed, call)
  check_alloc(predict_bytes(nsim, length(times), length(layout), dim(object$draws)[3]), "the predicted paths", call,
    c("a smaller `nsim`", "fewer `times`"),
    what = sprintf("%s path%s x %s time%s x %d series", format_count(nsim), plural(nsim),
      format_count(length(times)), plural(length(times)), length(layout))
  )
  paths <- with_seed_arg(seed, {
    picks <- pick_draws(object, nsim)
    bar <- replication_bar(progress, nsim * length(layout), "Simulating predictions")
    out <- lapply(layout, function(s) {
      n <- length(s$time)
      x <- array(NA_real_, c(nsim, length(times), 2))
      for (i in seq_len(nsim)) {
        x[i, , ] <- add_noise(
          simulate_from(object, picks, i, state_at(object, picks, i, s, n), s$time[n], times, call),
          fit_noise_sd(object, picks, i)
        )
        bar$tick()
      }
      x
    })
    bar$done()
    out
  })
  warn_nonfinite_predictions(paths, layout, times, object, call)
  out <- predictive_band(paths, layout, times, probs)
  if (length(layout) == 1) out$series <- NULL
  out$time <- restore_time(out$time, object$data$time_class)
  rownames(out) <- NULL
  out
}

# The mean and quantiles over the paths that are finite, per series, time and
# coordinate.
predictive_band <- function(paths, layout, times, probs) {
  rows <- list()
  for (j in seq_along(layout)) {
    for (k in 1:2) {
      v <- matrix(paths[[j]][, , k], ncol = length(times))
      v[!is.finite(v)] <- NA
      q <- t(apply(v, 2, function(col) {
        if (all(is.na(col))) rep(NA_real_, length(probs)) else
          stats::quantile(col, probs = probs, names = FALSE, na.rm = TRUE)
      }))
      if (length(probs) == 1) q <- t(q)
      colnames(q) <- quantile_names(probs)
      rows[[length(rows) + 1]] <- cbind(
        data.frame(series = layout[[j]]$label, time = times, coordinate = paste0("x", k),
          mean = colMeans(v, na.rm = TRUE), stringsAsFactors = FALSE
        ),
        as.data.frame(q, check.names = FALSE)
      )
    }
  }
  out <- do.call(rbind, rows)
  out$mean[is.nan(out$mean)] <- NA_real_
  out[order(match(out$series, vapply(layout, `[[`, "", "label")), out$time, out$coordinate), , drop = FALSE]
}

# The number of replications: at most 100,000, since each path is simulated
# from R (about 0.1 ms to 1 ms each, so that a million take minutes without
# a word); quantiles of 100,000 paths are exact to a fraction of a percent.
check_nsim <- function(nsim, call) {
  check_number(nsim, "nsim", call, min = 1, max = 1e5, whole = TRUE,
    what = "a single whole number between 1 and 100,000 (each path is simulated in turn; 100,000 take from about ten seconds to minutes)"
  )
}

# The `seed` of simulate() and predict(): NULL or a whole number R's
# set.seed() takes.
check_seed_arg <- function(seed, call) {
  if (!is.null(seed)) check_seed(seed, call)
  invisible()
}

# Requested times: increasing, from `from` on; numbers in the fit's time
# unit, or of the class the fit's times had (dates, date-times).
check_pp_times <- function(times, arg, call, fit, from, what_from) {
  tc <- fit$data$time_class
  if (!is.null(tc) && tc$class %in% c("Date", "POSIXct") && is_clock_time(times) &&
    inherits(times, if (tc$class == "Date") "Date" else "POSIXt")) {
    times <- as_time_numbers(times, tc$unit, arg, call)$time
  }
  ordered <- is.numeric(times) && is.null(dim(times)) && length(times) >= 1 && all(is.finite(times)) &&
    all(diff(times) > 0)
  if (ordered && times[1] < from) {
    abort_arg(arg, sprintf(
      "`%s` must not start before %s (%s); its first time is %s.", arg, what_from,
      format(restore_time(from, fit$data$time_class)), format(restore_time(times[1], fit$data$time_class))
    ), call)
  }
  if (!ordered) {
    abort_argument(arg, sprintf(
      "an increasing vector of times from %s (%s) on", what_from,
      format(restore_time(from, fit$data$time_class))
    ), times, call)
  }
  as.double(times)
}

# Evaluates `expr` on R's current stream (`seed` NULL) or after
# set.seed(seed), restoring R's stream afterwards; the value carries the
# generator state it started from as attribute "seed", as stats::simulate()
# does.
with_seed_arg <- function(seed, expr) {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = env)
  } else {
    old <- get(".Random.seed", envir = env)
    on.exit(assign(".Random.seed", old, envir = env), add = TRUE)
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  out <- expr
  attr(out, "seed") <- state
  out
}

# `nsim` posterior draws picked at random with replacement from all chains
# (one sample.int() call): their chain, iteration index and parameters.
pick_draws <- function(fit, nsim) {
  d <- dim(fit$draws)
  k <- sample.int(d[1] * d[2], nsim, replace = TRUE)
  iteration <- (k - 1L) %% d[1] + 1L
  chain <- (k - 1L) %/% d[1] + 1L
  params <- t(vapply(seq_len(nsim), function(i) fit$draws[iteration[i], chain[i], ], numeric(d[3])))
  colnames(params) <- dimnames(fit$draws)[[3]]
  list(iteration = iteration, chain = chain, params = params)
}

# The series of a fit: label, position, rows in the stacked observations and
# times (numbers in the fit's time unit).
fit_series <- function(fit) {
  d <- fit$data
  labels <- d$series %||% rep("1", nrow(d$obs))
  lapply(seq_along(unique(labels)), function(pos) {
    label <- unique(labels)[pos]
    rows <- which(labels == label)
    list(label = label, pos = pos, rows = rows, time = d$time[rows])
  })
}

# The state of series `s` at its `j`-th observation time in picked draw `i`:
# each coordinate as observed, or as drawn when it was not (or was observed
# with error: the draw of its true state).
state_at <- function(fit, picks, i, s, j) {
  obs <- fit$data$obs
  row <- s$rows[j]
  several <- length(unique(fit$data$series %||% "1")) > 1
  noisy <- fit$settings$noise$noisy %||% c(FALSE, FALSE)
  vapply(1:2, function(k) {
    v <- if (k <= ncol(obs)) obs[row, k] else NA_real_
    if (!is.na(v) && !noisy[k]) {
      return(unname(v))
    }
    name <- paste0("x", k, if (several) sprintf("[%d,%d]", s$pos, j) else sprintf("[%d]", j))
    unname(fit$latent[picks$iteration[i], picks$chain[i], name])
  }, numeric(1))
}

# The Euler step of replicated paths: the fit's `max_step`, or the spacing of
# its imputation grid over a typical interval.
fit_step <- function(fit) {
  s <- fit$settings
  if (!is.null(s$max_step)) {
    return(s$max_step)
  }
  gaps <- unlist(lapply(fit_series(fit), function(x) diff(x$time)))
  (fit$data$dt %||% stats::median(gaps)) / (s$points_per_interval - 1)
}

# The path of picked draw `i` from `start` at time `from` through `times`
# (from `from` on), one row per time: one call of the simulator at the given
# times, with exact transitions for "OU" and otherwise Euler steps no longer
# than fit_step().
simulate_from <- function(fit, picks, i, start, from, times, call) {
  s <- fit$settings
  p <- s$p
  theta <- picks$params[i, seq_len(p)]
  factor <- draw_diffusion_factor(picks$params[i, ], p)
  model <- s$model
  user <- is_user_model(model)
  exact <- !user && model == "OU" && full_rank_drift(theta) && diagonalizable_drift(theta)
  if (!user && model == "OU" && !exact) model <- "OUa"
  grid <- unique(c(from, times))
  x <- matrix(start, 1, 2)
  if (length(grid) > 1) {
    steps <- if (exact) rep(1, length(grid) - 1) else pmax(1, ceiling(diff(grid) / fit_step(fit) - 1e-9))
    args <- list(
      matrix(grid, ncol = 1), matrix(as.double(steps), ncol = 1), matrix(start, 1, 2),
      matrix(theta, 1, p), factor
    )
    x <- tryCatch(
      if (user) {
        do.call(native_simulate_drift_times, c(list(model$program), args))
      } else {
        do.call(native_simulate_times, c(args, list(model)))
      },
      `C++Error` = function(e) nonfinite_or_fail(e, start, length(grid), call)
    )
  }
  x[match(times, grid), , drop = FALSE]
}

# A failure of the library while one replicated path is simulated: a
# factorisation or an eigen decomposition that fails (the exact transition
# of a drift draw that grows without bound overflows at a far horizon) makes
# the path one that left the numbers, counted by the warnings below; any
# other failure is an error in the user's terms.
nonfinite_or_fail <- function(e, start, n, call) {
  if (is_numerical_failure(conditionMessage(e), class(e)[1]) ||
    grepl("eig_gen|index out of bounds", conditionMessage(e))) {
    return(rbind(start, matrix(NaN, n - 1, 2), deparse.level = 0))
  }
  abort_engine(e, "simulation", call)
}

# Named arguments that a method takes through `...` but does not use are
# refused: they would be ignored without a word.
check_dots_unused <- function(dots, call, method) {
  if (length(dots) == 0) {
    return(invisible())
  }
  nms <- names(dots) %||% rep("", length(dots))
  arg <- if (nzchar(nms[1])) nms[1] else "..."
  why <- if (identical(arg, "newdata")) {
    " A fit's predictions start from the last observation of each series it was fitted to; give the future times as `times`, or fit the new data with estimate_diffusion() and predict from that fit."
  } else if (arg %in% c("ndraws", "nsamples", "draws")) {
    " The number of replicated paths, each from a posterior draw picked at random, is `nsim`."
  } else if (arg %in% c("cores", "parallel")) {
    " Its paths are simulated in this session, one after another."
  } else {
    ""
  }
  abort_arg(arg, sprintf(
    "`%s()` of a diffusion fit does not use %s.%s",
    method, if (arg == "...") "unnamed extra arguments" else sprintf("`%s`", arg), why
  ), call)
}

# A progress bar over `total` steps (cli), or one that does nothing.
replication_bar <- function(show, total, label) {
  if (!show) {
    return(list(tick = function() invisible(), done = function() invisible()))
  }
  id <- cli::cli_progress_bar(label, total = total, clear = TRUE, .envir = parent.frame())
  list(
    tick = function() cli::cli_progress_update(id = id),
    done = function() cli::cli_progress_done(id = id)
  )
}

# The warning for replicated paths that left the finite numbers: how many,
# from when on.
warn_nonfinite_replications <- function(out, n_paths, fit, call) {
  bad <- !is.finite(out$x1) | !is.finite(out$x2)
  if (!any(bad)) {
    return(invisible())
  }
  key <- paste(out$sim, out$series)
  hit <- unique(key[bad])
  first <- min(out$time[bad])
  warning_kesol(sprintf(
    "%d of %d replicated path%s left the finite numbers (the first from time %s on); their values from then on are NaN.\n%s",
    length(hit), n_paths, plural(n_paths), format(restore_time(first, fit$data$time_class)),
    nonfinite_hint(fit)
  ), call = call, class = "kesol_warning_nonfinite", count = length(hit), total = n_paths)
}

# The warning for predicted paths that left the finite numbers: how many by
# the last time, and how many the summaries then use.
warn_nonfinite_predictions <- function(paths, layout, times, fit, call) {
  nsim <- dim(paths[[1]])[1]
  counts <- vapply(paths, function(x) {
    sum(!is.finite(x[, length(times), 1]) | !is.finite(x[, length(times), 2]))
  }, numeric(1))
  if (all(counts == 0)) {
    return(invisible())
  }
  j <- which.max(counts)
  at <- format(restore_time(times[length(times)], fit$data$time_class))
  series <- if (length(layout) > 1) sprintf(" of series \"%s\"", layout[[j]]$label) else ""
  warning_kesol(sprintf(
    "%d of %d predicted paths%s left the finite numbers by time %s; the summaries at each time use the finite ones (%d at time %s).\n%s",
    counts[j], nsim, series, at, nsim - counts[j], at, nonfinite_hint(fit)
  ), call = call, class = "kesol_warning_nonfinite", count = counts[j], total = nsim)
}

nonfinite_hint <- function(fit) {
  cir <- if (identical(fit$settings$model, "CIR")) " or takes \"CIR\" below 0" else ""
  sprintf(
    "Such paths come from draws whose drift pushes the path away without bound%s - a sign of a fit that has not converged or of a prior that allows such draws.",
    cir
  )
}
