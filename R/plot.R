#' Plot a diffusion fit
#'
#' Draws, for every parameter, the trace of each chain and the posterior
#' density; when something was not observed, the posterior median and 95%
#' band of those values against time; and, on request, a posterior
#' predictive check.
#'
#' The predictive check (`which = "check"`, or its older name
#' `"predictive"`) simulates `nsim` replicated data sets with
#' [simulate.kesol_fit()] and draws the observed `x1` over the replicated
#' paths (of the first series) and, for each statistic of
#' [predictive_check()] (by default the spread, the lag-1 and lag-`lag`
#' autocorrelations of each observed coordinate, their cross-correlation
#' and, for oscillating models, the period), its distribution over the
#' replications against its value in the data, with the posterior
#' predictive p-value. A p-value near 0 or 1 says that the model does not
#' reproduce that feature of the data. When `x1` was never observed, `x2`
#' takes its place. The check takes its random numbers from R's generator,
#' so it is not drawn unless asked for.
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param which Panels to draw: any of `"trace"`, `"density"`, `"latent"` and
#'   `"check"` (`"predictive"` is the same); by default the first three.
#'   Asking for `"latent"` of a fit that has no latent values to draw is a
#'   warning of class `kesol_warning_plot`.
#' @param pars Parameters to show; by default those that were not fixed.
#' @param truth Optional numeric vector of true parameter values named by
#'   parameters of the fit, drawn as reference lines.
#' @param latent_truth Optional true values of what was not observed, one per
#'   row of [latent_summary()], drawn over the band.
#' @param col Colours of the chains.
#' @param nsim Number of replicated paths of the predictive check.
#' @param stat Statistics of the predictive check instead of the default
#'   ones: a function of the observed values of `x1` that returns one
#'   number, or a named list of such functions (see [predictive_check()]).
#' @param lag The second lag of the default autocorrelations.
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
#' plot(fit, which = "check", nsim = 50)
#' # another statistic: the mean absolute increment
#' plot(fit, which = "check", nsim = 50, stat = function(x) mean(abs(diff(x))))
#' @export
plot.kesol_fit <- function(x, which = c("trace", "density", "latent"), pars = NULL,
                           truth = NULL, latent_truth = NULL, col = NULL,
                           nsim = 100, stat = NULL, lag = 5, ...) {
  call <- caller_call(0)
  panels <- c("trace", "density", "latent", "check", "predictive")
  if (!(is.character(which) && length(which) >= 1 && all(which %in% panels))) {
    abort_argument("which", "a subset of \"trace\", \"density\", \"latent\", \"check\"", which, call)
  }
  which <- unique(sub("^predictive$", "check", which))
  check <- NULL
  if ("check" %in% which) {
    nsim <- check_number(nsim, "nsim", call, min = 2, max = 1e5, whole = TRUE)
    lag <- check_number(lag, "lag", call, min = 1, max = 1e4, whole = TRUE)
    check <- check_statistics(stat, x, lag, call)
  }
  x <- warmup_view(x)  # a run stopped in its burn-in shows its warm-up
  pars <- check_plot_pars(x, pars, call)
  truth <- check_truth(x, truth, call)
  show_latent <- "latent" %in% which && has_latent_values(x, warn = !missing(which), call = call)
  n_latent <- if (!is.null(x$latent)) dim(x$latent)[3] else length(x$latent_summary$names)
  if (!is.null(latent_truth) && !(is.numeric(latent_truth) && length(latent_truth) == n_latent)) {
    abort_argument("latent_truth", sprintf("a numeric vector of length %d (one value per row of `latent_summary()`)", n_latent), latent_truth, call)
  }
  panels <- intersect(c("trace", "density"), which)
  if (length(pars) == 0) panels <- character(0)
  chains <- dim(x$draws)[2]
  if (is.null(col)) col <- chain_colours(chains)
  cells <- plot_cells(length(pars), panels, show_latent, length(check))
  if (is.null(cells)) {
    return(invisible(x))
  }
  old <- graphics::par(mar = c(3, 4, 1.5, 1), mgp = c(2, 0.7, 0), cex = 0.8)
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  }, add = TRUE)
  graphics::layout(cells)
  for (v in pars) plot_parameter(x, v, panels, truth, col, chains, ...)
  if (show_latent) plot_latent(x, latent_truth, col = col[1], ...)
  if (!is.null(check)) plot_predictive(x, nsim, check, col = col[1], call = call, ...)
  invisible(x)
}

check_plot_pars <- function(x, pars, call) {
  all_pars <- dimnames(x$draws)[[3]]
  if (is.null(pars)) pars <- fit_free_pars(x)
  if (!(is.character(pars) && all(pars %in% all_pars))) {
    abort_argument("pars", sprintf("parameter names among %s", paste(all_pars, collapse = ", ")), pars, call)
  }
  pars
}

# True values named by parameters of the fit; a name that is none of them
# is an error rather than a line silently left out.
check_truth <- function(x, truth, call) {
  if (is.null(truth)) {
    return(NULL)
  }
  if (!(is.numeric(truth) && !is.null(names(truth)) && all(nzchar(names(truth))))) {
    abort_argument("truth", "a numeric vector named by parameters", truth, call)
  }
  all_pars <- dimnames(x$draws)[[3]]
  unknown <- setdiff(names(truth), all_pars)
  if (length(unknown) > 0) {
    abort_arg("truth", sprintf(
      "`truth` names %s, which %s not a parameter of this fit; the parameters are %s.",
      paste0("`", unknown, "`", collapse = ", "), if (length(unknown) == 1) "is" else "are",
      paste(all_pars, collapse = ", ")
    ), call)
  }
  truth
}

# Whether the fit has latent values to draw; with `warn`, a fit that has
# none says why.
has_latent_values <- function(x, warn, call) {
  if (!is.null(x$latent) || !is.null(x$latent_summary)) {
    return(TRUE)
  }
  if (warn) {
    warning_kesol(paste0("No latent panel is drawn: ", latent_absence(x), "."),
      call = call, class = "kesol_warning_plot"
    )
  }
  FALSE
}

# The layout of the panels: a row per parameter (trace and density side by
# side), the latent band over two rows, the predictive panels two to a row.
plot_cells <- function(n_pars, panels, show_latent, n_stats) {
  n_rows <- if (length(panels) > 0) n_pars else 0
  n_cols <- max(1, length(panels))
  cells <- if (n_rows > 0) matrix(seq_len(n_rows * n_cols), n_rows, n_cols, byrow = TRUE)
  if (show_latent) {
    cells <- rbind(cells, rep(n_rows * n_cols + 1, n_cols))
    if (n_rows > 0) cells <- rbind(cells, rep(n_rows * n_cols + 1, n_cols))
  }
  if (n_stats > 0) {
    first <- max(0, cells) + 1
    ids <- first + seq_len(n_stats + 1) - 1
    width <- if (n_cols == 2 || n_stats + 1 > 2) 2 else 1
    ids <- c(ids, rep(0, (width - length(ids) %% width) %% width))
    cells <- rbind(cells, matrix(ids, ncol = width, byrow = TRUE))
  }
  cells
}

# The trace and the density of parameter `v`.
plot_parameter <- function(x, v, panels, truth, col, chains, ...) {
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

# The predictive check on the first coordinate that was observed (x1, or x2
# when x1 was never observed): its observed values in the first series over
# the replicated ones, then one histogram per statistic of the replications
# against its value in the data.
plot_predictive <- function(x, nsim, stats, col, call, ...) {
  k <- checked_coordinate(x)
  coord <- paste0("x", k)
  observed <- x$data$obs[, k]
  reps <- simulate.kesol_fit(x, nsim = nsim, progress = FALSE)
  y <- matrix(reps[[coord]], ncol = nsim)
  first <- fit_series(x)[[1]]$rows
  time <- x$data$time[first]
  lim <- range(y[first, ], observed[first], finite = TRUE)
  graphics::matplot(time, y[first, , drop = FALSE],
    type = "l", lty = 1, col = grDevices::adjustcolor(col, 0.25),
    ylim = lim, xlab = "time", ylab = coord_names(x)[[k]],
    main = sprintf("%s: data (black) and %d replicated paths", coord_names(x)[[k]], nsim), ...
  )
  graphics::lines(time, observed[first], lwd = 2)
  table <- run_check(x, reps, stats, nsim, call)
  t_rep <- attr(table, "replications")
  for (j in seq_len(nrow(table))) {
    plot_statistic(t_rep[, j], table[j, ], col, ...)
  }
}

# One statistic: the histogram of its finite replicated values and the data's
# value; a panel that says so when no replication gave a finite value.
plot_statistic <- function(t_rep, row, col, ...) {
  t_rep <- t_rep[is.finite(t_rep)]
  if (length(t_rep) == 0 || !is.finite(row$observed)) {
    graphics::plot.new()
    graphics::title(main = row$statistic)
    graphics::text(0.5, 0.5, "no finite value to compare")
    return(invisible())
  }
  graphics::hist(t_rep,
    breaks = 20, col = grDevices::adjustcolor(col, 0.4), border = "white",
    xlim = range(t_rep, row$observed, finite = TRUE), xlab = row$statistic,
    main = sprintf("%s (p = %.2f)", row$statistic, row$p_value), ...
  )
  graphics::abline(v = row$observed, lwd = 2)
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
    sprintf("Hidden coordinate %s: posterior median and 95%% band", coord_names(x)[["x2"]])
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
