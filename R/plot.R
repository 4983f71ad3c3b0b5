#' Plot a diffusion fit
#'
#' Draws, for every parameter, the trace of each chain and the posterior
#' density; when only the first coordinate was observed, the posterior
#' median and 95% band of the latent coordinate against time; and, on
#' request, a posterior predictive check.
#'
#' The predictive check (`which = "predictive"`) simulates `nsim` replicated
#' data sets with [simulate.kesol_fit()] and draws two panels: the observed
#' `x1` over the replicated paths (of the first series), and the
#' distribution of the statistic `stat` of the observed values of `x1` (of
#' all series, in order) over the replications against its value in the
#' data, with the share of replications at or above that value (the
#' posterior predictive p-value). A p-value near 0 or 1 says that the model
#' does not reproduce that feature of the data. When `x1` was never
#' observed, `x2` takes its place. The check takes its random numbers from
#' R's generator, so it is not drawn unless asked for.
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param which Panels to draw: any of `"trace"`, `"density"`, `"latent"` and
#'   `"predictive"`; by default the first three.
#' @param pars Parameters to show; by default those that were not fixed.
#' @param truth Optional named numeric vector of true parameter values, drawn
#'   as reference lines.
#' @param latent_truth Optional true values of what was not observed, one per
#'   row of [latent_summary()], drawn over the band.
#' @param col Colours of the chains.
#' @param nsim Number of replicated paths of the predictive check.
#' @param stat Statistic of the predictive check: a function of the observed
#'   values of `x1` that returns one number; by default their standard
#'   deviation.
#' @param ... Passed to the plotting functions.
#' @return `x`, invisibly.
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path[, c("time", "x1")], model = "OU", iter = 2000,
#'                           chains = 2,
#'                           fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                     theta5 = 0, theta6 = 0, sigma2 = 0.5))
#' plot(fit, latent_truth = path$x2)
#' plot(fit, which = "predictive", nsim = 50)
#' # another statistic: the mean absolute increment
#' plot(fit, which = "predictive", nsim = 50, stat = function(x) mean(abs(diff(x))))
#' @export
plot.kesol_fit <- function(x, which = c("trace", "density", "latent"), pars = NULL,
                           truth = NULL, latent_truth = NULL, col = NULL,
                           nsim = 100, stat = stats::sd, ...) {
  call <- caller_call(0)
  if (!(is.character(which) && length(which) >= 1 &&
    all(which %in% c("trace", "density", "latent", "predictive")))) {
    abort_argument("which", "a subset of \"trace\", \"density\", \"latent\", \"predictive\"", which, call)
  }
  show_predictive <- "predictive" %in% which
  if (show_predictive) {
    nsim <- check_number(nsim, "nsim", call, min = 2, max = 1e5, whole = TRUE,
      what = "a single whole number >= 2"
    )
    if (!is.function(stat)) abort_argument("stat", "a function", stat, call)
  }
  x <- warmup_view(x)  # a run stopped in its burn-in shows its warm-up
  all_pars <- dimnames(x$draws)[[3]]
  if (is.null(pars)) pars <- fit_free_pars(x)
  if (!(is.character(pars) && all(pars %in% all_pars))) {
    abort_argument("pars", sprintf("parameter names among %s", paste(all_pars, collapse = ", ")), pars, call)
  }
  if (!is.null(truth) && !(is.numeric(truth) && !is.null(names(truth)))) {
    abort_argument("truth", "a named numeric vector", truth, call)
  }
  show_latent <- "latent" %in% which && (!is.null(x$latent) || !is.null(x$latent_summary))
  n_latent <- if (!is.null(x$latent)) dim(x$latent)[3] else length(x$latent_summary$names)
  if (!is.null(latent_truth) && !(is.numeric(latent_truth) && length(latent_truth) == n_latent)) {
    abort_argument("latent_truth", sprintf("a numeric vector of length %d (one value per row of `latent_summary()`)", n_latent), latent_truth, call)
  }
  panels <- intersect(c("trace", "density"), which)
  if (length(pars) == 0) panels <- character(0)
  chains <- dim(x$draws)[2]
  if (is.null(col)) col <- chain_colours(chains)

  n_rows <- if (length(panels) > 0) length(pars) else 0
  n_cols <- max(1, length(panels))
  cells <- if (n_rows > 0) matrix(seq_len(n_rows * n_cols), n_rows, n_cols, byrow = TRUE)
  if (show_latent) {
    cells <- rbind(cells, rep(n_rows * n_cols + 1, n_cols))
    if (n_rows > 0) cells <- rbind(cells, rep(n_rows * n_cols + 1, n_cols))
  }
  if (show_predictive) {
    # two panels: side by side in a grid of two columns, stacked otherwise
    first <- max(0, cells) + 1
    block <- matrix(c(first, first + 1), nrow = if (n_cols == 2) 1 else 2)
    cells <- rbind(cells, block)
    if (n_rows > 0 || show_latent) cells <- rbind(cells, block)
  }
  if (is.null(cells)) {
    return(invisible(x))
  }
  old <- graphics::par(mar = c(3, 4, 1.5, 1), mgp = c(2, 0.7, 0), cex = 0.8)
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  }, add = TRUE)
  graphics::layout(cells)
  for (v in pars) {
    d <- matrix(x$draws[, , v], ncol = chains)
    ref <- if (!is.null(truth) && v %in% names(truth)) truth[[v]]
    if ("trace" %in% panels) {
      graphics::matplot(x$iterations, d,
        type = "l", lty = 1, col = col,
        xlab = "iteration", ylab = v, main = paste("Trace of", v, if (isTRUE(x$warmup_only)) "(warm-up)"), ...
      )
      if (!is.null(ref)) graphics::abline(h = ref, lty = 2, lwd = 2)
    }
    if ("density" %in% panels) {
      dens <- if (stats::sd(as.vector(d)) > 0) stats::density(as.vector(d))
      if (is.null(dens)) {
        graphics::plot.new()
      } else {
        graphics::plot(dens, main = paste("Posterior of", v), xlab = v, ...)
        graphics::polygon(dens, col = grDevices::adjustcolor(col[1], 0.2), border = col[1])
        if (!is.null(ref)) graphics::abline(v = ref, lty = 2, lwd = 2)
      }
    }
  }
  if (show_latent) plot_latent(x, latent_truth, col = col[1], ...)
  if (show_predictive) plot_predictive(x, nsim, stat, col = col[1], call = call, ...)
  invisible(x)
}

# The predictive check on the first coordinate that was observed (x1, or x2
# when x1 was never observed): its observed values in the first series over
# the replicated ones, and a statistic of all its observed values (every
# series, in order) against the same statistic of the replications at the
# same times.
plot_predictive <- function(x, nsim, stat, col, call, ...) {
  coord <- if (ncol(x$data$obs) == 1 || any(!is.na(x$data$obs[, 1]))) "x1" else "x2"
  k <- if (coord == "x1") 1L else 2L
  observed <- x$data$obs[, k]
  seen <- !is.na(observed)
  reps <- simulate.kesol_fit(x, nsim = nsim)
  y <- matrix(reps[[coord]], ncol = nsim)
  first <- fit_series(x)[[1]]$rows
  time <- x$data$time[first]
  graphics::matplot(time, y[first, , drop = FALSE],
    type = "l", lty = 1, col = grDevices::adjustcolor(col, 0.25),
    ylim = range(y[first, ], observed[first], finite = TRUE), xlab = "time", ylab = coord,
    main = sprintf("%s: data (black) and %d replicated paths", coord, nsim), ...
  )
  graphics::lines(time, observed[first], lwd = 2)
  value <- function(v) {
    out <- stat(v)
    if (!(is.numeric(out) && length(out) == 1)) {
      abort_argument("stat", "a function that returns one number", stat, call)
    }
    out
  }
  t_obs <- value(observed[seen])
  t_rep <- apply(y[seen, , drop = FALSE], 2, value)
  p <- mean(t_rep >= t_obs, na.rm = TRUE)
  graphics::hist(t_rep,
    breaks = 20, col = grDevices::adjustcolor(col, 0.4), border = "white",
    xlim = range(t_rep, t_obs, finite = TRUE), xlab = paste("statistic of", coord),
    main = sprintf("Statistic: replications and data (p = %.2f)", p), ...
  )
  graphics::abline(v = t_obs, lwd = 2)
}

chain_colours <- function(chains) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02", "#a6761d", "#666666")
  rep(base, length.out = chains)
}

plot_latent <- function(x, latent_truth, col, ...) {
  band <- latent_summary(x, probs = c(0.025, 0.5, 0.975))
  ylim <- range(unlist(band[c("2.5%", "50%", "97.5%")]), latent_truth, finite = TRUE)
  time <- as.numeric(band$time)
  # one band per series and coordinate
  key <- paste(band$series, band$coordinate)
  groups <- split(seq_len(nrow(band)), factor(key, unique(key)))
  main <- if (is.null(x$data$missing)) {
    "Latent coordinate x2: posterior median and 95% band"
  } else {
    "Values not observed: posterior median and 95% band"
  }
  graphics::plot(range(time), ylim,
    type = "n", xlab = "time", ylab = paste(unique(band$coordinate), collapse = ", "),
    main = main, ...
  )
  for (g in groups) {
    graphics::polygon(c(time[g], rev(time[g])), c(band[["2.5%"]][g], rev(band[["97.5%"]][g])),
      col = grDevices::adjustcolor(col, 0.3), border = NA
    )
    graphics::lines(time[g], band[["50%"]][g], col = col, lwd = 2)
    if (!is.null(latent_truth)) graphics::lines(time[g], latent_truth[g], lty = 2, lwd = 1.5)
  }
  labels <- c("posterior median", "95% band")
  lty <- c(1, NA)
  pch <- c(NA, 15)
  cols <- c(col, grDevices::adjustcolor(col, 0.3))
  if (!is.null(latent_truth)) {
    labels <- c(labels, "true values")
    lty <- c(lty, 2)
    pch <- c(pch, NA)
    cols <- c(cols, "black")
  }
  graphics::legend("topright", legend = labels, lty = lty, pch = pch, col = cols, bty = "n", pt.cex = 2)
}
