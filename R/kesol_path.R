#' Simulated paths and Brownian bridges
#'
#' [simulate_diffusion()] and [brownian_bridge()] return a data frame of class
#' `kesol_path`: a column `time` and one column per coordinate (`x1`, `x2`,
#' ...), with the settings of the simulation as attributes (`model`, `theta`,
#' `sigma`, `dt`, `method`). It works wherever a data frame does; its
#' `print()` method names what was simulated and shows the first rows, its
#' `plot()` method draws every coordinate against time.
#'
#' @section Noisy paths:
#' A path simulated with `noise` (see [simulate_diffusion()]) holds the noisy
#' observations in its coordinate columns and carries two more attributes:
#' `noise`, the noise sds by coordinate (such as `c(x1 = 0.05)`), and
#' `true_path`, a `kesol_path` of the same rows with the true states. Its
#' `print()` says which coordinates are noisy and where the truth is; its
#' `plot()` draws the true states as lines and the observations as points.
#'
#' Subsets made with `[` keep both: a subset of columns, such as
#' `path[c("time", "x1")]` or `path[, c("time", "x1")]`, keeps the noise of
#' the coordinates it keeps and the whole true path (so the true `x2` of a fit
#' of `x1` alone is still at hand); a subset of rows, such as
#' `path[path$time <= 5, ]`, keeps the true states of those rows. A subset
#' without any noisy coordinate is exact and carries neither. `head()` and
#' `subset()` subset with `[` and so do the same. Values set to `NA`
#' afterwards (`path$x1[3] <- NA`) leave the true path as it was. Other ways
#' of making a new data frame may drop the attributes (`as.data.frame()`,
#' `merge()`, `dplyr` verbs) or keep those of one input that no longer match
#' the rows (`rbind()`): keep `attr(path, "true_path")` aside first when it
#' is needed.
#'
#' @param x A `kesol_path`.
#' @param n Number of rows printed.
#' @param xlab,ylab,main Axis labels and title.
#' @param col,lty Colours and line types of the coordinates.
#' @param truth For a path simulated with `noise`: `TRUE` (the default) draws
#'   the true states as lines and the noisy observations as points, `FALSE`
#'   the observations as lines, as for any path.
#' @param ... `print()`: passed to [print.data.frame()]; `plot()`: passed to
#'   [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 2, 0.5, -1),
#'                            sigma = c(0.3, 0.3), n = 200, dt = 0.1)
#' path
#' print(path, n = 3)
#' plot(path, main = "Ornstein-Uhlenbeck path")
#' bb <- brownian_bridge(start = 0, end = 1, n = 101)
#' plot(bb, col = "steelblue")
#' @name kesol_path
NULL

new_path <- function(time, x, ..., dt, series = NULL) {
  out <- data.frame(time = time, x, check.names = FALSE)
  names(out) <- c("time", paste0("x", seq_len(ncol(x))))
  if (!is.null(series)) out <- cbind(series = series, out)
  attrs <- list(..., dt = dt)
  for (a in names(attrs)) attr(out, a) <- attrs[[a]]
  class(out) <- c("kesol_path", "data.frame")
  out
}

#' @rdname kesol_path
#' @export
print.kesol_path <- function(x, n = 6, ...) {
  coords <- setdiff(names(x), c("time", "series"))
  model <- attr(x, "model")
  what <- if (identical(attr(x, "method"), "bridge")) {
    "Brownian bridge"
  } else if (!is.null(model)) {
    sprintf("Path of %s (%s)", model_label(model), attr(x, "method"))
  } else {
    "Path"
  }
  n_series <- if ("series" %in% names(x)) length(unique(x$series)) else 1L
  if (n_series > 1) {
    what <- sprintf("%d paths%s", n_series, sub("^Path", "", what))
  }
  points <- if (n_series > 1) {
    sprintf("%d points (%s per path)", nrow(x), format(nrow(x) / n_series))
  } else {
    sprintf("%d point%s", nrow(x), plural(nrow(x)))
  }
  cat(sprintf("<kesol_path> %s: %s of %s", what, points, paste(coords, collapse = ", ")))
  if (nrow(x) > 1 && "time" %in% names(x)) {
    cat(sprintf(" from time %s to %s", format(min(x$time)), format(max(x$time))))
  }
  cat("\n")
  note <- path_note(x)
  if (!is.null(note)) cat("# ", note, "\n", sep = "")
  if (!is.null(attr(x, "noise"))) cat("# ", noise_note(attr(x, "noise")), "\n", sep = "")
  print(utils::head(as.data.frame(unclass(x)), n), ...)
  if (nrow(x) > n) cat(sprintf("# ... %d more rows\n", nrow(x) - n))
  invisible(x)
}

# How the points of a simulated path were chosen, in one line.
path_note <- function(x) {
  grid <- attr(x, "grid")
  if (!is.null(grid)) {
    if (grid[["keep_every"]] == 1) {
      return(sprintf("every point of a grid spaced %s", format(grid[["dt"]])))
    }
    return(sprintf(
      "the start and every %s point of %d grid points spaced %s",
      ordinal(grid[["keep_every"]]), grid[["n"]], format(grid[["dt"]])
    ))
  }
  if (identical(attr(x, "method"), "bridge") || is.null(attr(x, "model"))) {
    return(NULL)
  }
  step <- attr(x, "max_step")
  sprintf(
    "at given times; %s",
    if (is.null(step)) "exact transitions over each interval" else sprintf("Euler steps of at most %s", format(step))
  )
}

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else switch(as.character(k %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(k, suffix)
}

#' @rdname kesol_path
#' @export
plot.kesol_path <- function(x, ..., xlab = "time", ylab = "state", main = NULL,
                            col = NULL, lty = 1, truth = TRUE) {
  coords <- setdiff(names(x), c("time", "series"))
  if (is.null(col)) col <- seq_along(coords)
  noisy <- intersect(names(attr(x, "noise")), coords)
  true_path <- attr(x, "true_path")
  show_truth <- isTRUE(truth) && length(noisy) > 0 && !is.null(true_path)
  lines_of <- function(p) {
    df <- as.data.frame(unclass(p))
    time <- if ("time" %in% names(df)) df$time else seq_len(nrow(df)) - 1
    y <- as.matrix(df[coords])
    if ("series" %in% names(df)) {
      # one line per series: a row of NA between series breaks the lines
      groups <- split(seq_len(nrow(df)), factor(df$series, levels = unique(df$series)))
      rows <- unlist(lapply(groups, function(g) c(g, NA)), use.names = FALSE)
      time <- time[rows]
      y <- y[rows, , drop = FALSE]
    }
    list(time = time, y = y)
  }
  if (!show_truth) {
    l <- lines_of(x)
    graphics::matplot(l$time, l$y,
      type = "l", lty = lty, col = col, xlab = xlab, ylab = ylab,
      main = main, ...
    )
    if (length(coords) > 1) {
      graphics::legend("topright", legend = coords, col = col, lty = lty, bty = "n")
    }
    return(invisible(x))
  }
  # a noisy path: the true states as lines, the noisy observations as points
  truth_lines <- lines_of(true_path)
  obs <- as.data.frame(unclass(x))
  obs_time <- if ("time" %in% names(obs)) obs$time else seq_len(nrow(obs)) - 1
  obs_y <- as.matrix(obs[noisy])
  graphics::matplot(truth_lines$time, truth_lines$y,
    type = "l", lty = lty, col = col, xlab = xlab, ylab = ylab, main = main,
    ylim = range(truth_lines$y, obs_y, finite = TRUE), ...
  )
  graphics::matpoints(obs_time, obs_y, pch = 20, cex = 0.6, col = col[match(noisy, coords)])
  graphics::legend("topright",
    legend = c(paste(coords, "(true)"), paste(noisy, "observed")),
    col = c(col, col[match(noisy, coords)]),
    lty = c(rep_len(lty, length(coords)), rep(NA, length(noisy))),
    pch = c(rep(NA, length(coords)), rep(20, length(noisy))), bty = "n"
  )
  invisible(x)
}

# A subset of a path keeps the unit of its dates, so that a fit of some of its
# columns reads them in the unit they were simulated in, and the noise and
# true states of a noisy path (see subset_noise()).
#' @export
`[.kesol_path` <- function(x, i, j, drop) {
  out <- NextMethod()
  if (!is.data.frame(out)) {
    return(out)
  }
  if (!is.null(attr(x, "time_unit"))) attr(out, "time_unit") <- attr(x, "time_unit")
  if (!is.null(attr(x, "noise"))) {
    # x[i, j] and x[i, ] choose rows; x[j] and x[, j] do not
    rows <- nargs() - (!missing(drop)) >= 3 && !missing(i)
    out <- subset_noise(out, x, rows, if (rows) i)
  }
  out
}
