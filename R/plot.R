#' Plot a diffusion fit
#'
#' Draws, for every parameter, the trace of each chain, a rank plot of the
#' chains and the posterior density; when something was not observed, the
#' posterior median and 95% band of those values against time; and, on
#' request, a posterior predictive check. Panels that do not fit on one page
#' of the device go on to further pages.
#'
#' Each chain has its own colour, named in the legend at the top of the
#' page. The rank plot ranks all draws of a parameter together and shows,
#' per chain, how many of its draws fall in each of 20 bins of rank (with
#' the dashed line at the count that chains of the same distribution share
#' alike). A chain that drifts, or stays on one side of the others, shows
#' as a line above the dashed one at one end and below it at the other, even
#' where the overlaid traces hide it. A fit of one chain draws no rank plot.
#'
#' The predictive check (`which = "check"`, or its older name
#' `"predictive"`) simulates `nsim` replicated data sets with
#' [simulate.kesol_fit()] and draws the observed `x1` over the replicated
#' paths (of the first series) and, for each statistic of
#' [predictive_check()] (by default the spread and autocorrelations of each
#' observed coordinate and of its increments, the kurtosis of the
#' increments, the coordinates' correlations and, for oscillating models,
#' the period), its distribution over the replications against its value in
#' the data, with the posterior predictive p-value: the share of
#' replications whose statistic is at or above the data's. A p-value near 0
#' or 1 says that the model does not reproduce that feature of the data.
#' When `x1` was never observed, `x2` takes its place. The check takes its
#' random numbers from R's generator (or from `seed`), so it is not drawn
#' unless asked for.
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param which Panels to draw: any of `"trace"`, `"rank"`, `"density"`,
#'   `"latent"` and `"check"` (`"predictive"` is the same); by default the
#'   first four. The default draws the latent band only when the fit has
#'   values that were not observed. Asking for `"latent"` of a fit that has
#'   no latent values to draw, or for `"rank"` of a fit of one chain, is a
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
#' @param seed Seed of the predictive check's replications, as in
#'   [simulate.kesol_fit()]: `NULL` continues R's stream; a number gives the
#'   same replications each time and leaves R's stream as it was.
#' @param rows The most rows of panels on one page (a parameter's panels
#'   make one row, the latent band two). By default as many as fit the
#'   device's height at about 1.4 inches each (5 on a 7-inch device).
#' @param ask Whether to wait for a key or click before each new page; by
#'   default when the device is interactive and there is more than one page,
#'   as [plot.lm()][stats::plot.lm] does.
#' @param ... Passed to the plotting functions.
#' @return `x`, invisibly.
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 101, dt = 0.2)
#' fit <- estimate_diffusion(path[, c("time", "x1")], model = "OU", iter = 8000,
#'                           thin = 4, chains = 2,
#'                           fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                     theta5 = 0, theta6 = 0, sigma2 = 0.5))
#' plot(fit, latent_truth = path$x2)
#' plot(fit, which = "check", nsim = 50, seed = 1)
#' # another statistic: the mean absolute increment
#' plot(fit, which = "check", nsim = 50, seed = 1,
#'      stat = function(x) mean(abs(diff(x))))
#' @export
plot.kesol_fit <- function(x, which = c("trace", "rank", "density", "latent"), pars = NULL,
                           truth = NULL, latent_truth = NULL, col = NULL,
                           nsim = 100, stat = NULL, lag = 5, seed = NULL, rows = NULL,
                           ask = NULL, ...) {
  call <- caller_call(0)
  asked <- !missing(which)
  panels <- c("trace", "rank", "density", "latent", "check", "predictive")
  if (!(is.character(which) && length(which) >= 1 && all(which %in% panels))) {
    abort_argument("which", "a subset of \"trace\", \"rank\", \"density\", \"latent\", \"check\"", which, call)
  }
  which <- unique(sub("^predictive$", "check", which))
  check <- NULL
  if ("check" %in% which) {
    nsim <- check_number(nsim, "nsim", call, min = 2, max = 1e5, whole = TRUE)
    lag <- check_number(lag, "lag", call, min = 1, max = 1e4, whole = TRUE)
    check <- check_statistics(stat, x, lag, call)
  }
  if (!is.null(rows)) rows <- check_number(rows, "rows", call, min = 1, max = 100, whole = TRUE)
  if (!is.null(ask)) ask <- check_flag(ask, "ask", call)
  x <- warmup_view(x) # a run stopped in its burn-in shows its warm-up
  pars <- check_plot_pars(x, pars, call)
  truth <- check_truth(x, truth, call)
  show_latent <- "latent" %in% which && has_latent_values(x, warn = asked, call = call)
  n_latent <- if (!is.null(x$latent)) dim(x$latent)[3] else length(x$latent_summary$names)
  if (!is.null(latent_truth) && !(is.numeric(latent_truth) && length(latent_truth) == n_latent)) {
    abort_argument("latent_truth", sprintf("a numeric vector of length %d (one value per row of `latent_summary()`)", n_latent), latent_truth, call)
  }
  chains <- dim(x$draws)[2]
  if ("rank" %in% which && chains == 1 && asked) {
    warning_kesol("No rank panel is drawn: a rank plot compares the chains, and this fit has one chain.",
      call = call, class = "kesol_warning_plot"
    )
  }
  panels <- intersect(c("trace", if (chains > 1) "rank", "density"), which)
  if (length(pars) == 0) panels <- character(0)
  if (is.null(col)) col <- chain_colours(chains)
  if (length(col) == 0 || anyNA(col)) abort_argument("col", "colours of the chains", col, call)
  col <- rep_len(col, chains)

  plot_rows <- list()
  for (v in pars) {
    if (length(panels) > 0) plot_rows[[length(plot_rows) + 1]] <- parameter_row(x, v, panels, truth, col, ...)
  }
  if (show_latent) plot_rows[[length(plot_rows) + 1]] <- plot_row(list(function() plot_latent(x, latent_truth, ...)), 2)
  if (!is.null(check)) {
    # the replications, the only random numbers of a plot, are simulated
    # before any panel is drawn
    plot_rows <- c(plot_rows, predictive_rows(x, nsim, check, seed, call, ...))
  }
  if (length(plot_rows) == 0) {
    return(invisible(x))
  }
  draw_pages(plot_rows, rows, ask, legend = if (chains > 1 && length(panels) > 0) col)
  invisible(x)
}

# A row of panels: the functions that draw them (each one panel, left to
# right) and the row's height in rows; `note`, a line under the page.
plot_row <- function(cells, height = 1, kind = "other", note = NULL) {
  list(cells = cells, height = height, kind = kind, note = note)
}

# The rows of panels per page that fit the current device: about 1.4 inches
# each.
page_rows <- function() {
  max(1L, as.integer(floor(graphics::par("din")[2] / 1.4)))
}

# Draws `plot_rows` on as many pages as they need, at most `rows` rows of
# panels on each: a page is a layout of 6 columns, in which the panels of
# a row share the width; on a page that has chain panels the chains'
# legend is drawn above the panels, and a row's note under the page.
draw_pages <- function(plot_rows, rows, ask, legend) {
  if (is.null(rows)) rows <- page_rows()
  pages <- split_pages(vapply(plot_rows, function(r) r$height, numeric(1)), rows)
  if (is.null(ask)) ask <- length(pages) > 1 && grDevices::dev.interactive()
  old <- graphics::par(no.readonly = TRUE)[c("mar", "mgp", "cex", "oma", "tcl")]
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  on.exit({
    graphics::layout(1)
    graphics::par(old)
  }, add = TRUE, after = FALSE)
  for (page in pages) {
    here <- plot_rows[page]
    chains_here <- !is.null(legend) && any(vapply(here, function(r) r$kind == "parameter", logical(1)))
    notes <- unique(unlist(lapply(here, function(r) r$note)))
    heights <- pmin(vapply(here, function(r) r$height, numeric(1)), rows)
    cells <- do.call(rbind, lapply(seq_along(here), function(i) row_cells(length(here[[i]]$cells))))
    offset <- 0
    for (i in seq_along(here)) {
      n <- length(here[[i]]$cells)
      cells[i, ] <- cells[i, ] + offset
      offset <- offset + n
    }
    # a page that is not the only one keeps the rows at their height
    if (length(pages) > 1 && sum(heights) < rows) {
      cells <- rbind(cells, 0)
      heights <- c(heights, rows - sum(heights))
    }
    graphics::par(
      oma = c(if (length(notes) > 0) 1.1 * length(notes) + 0.3 else 0, 0, if (chains_here) 1.5 else 0, 0),
      mar = c(3, 4, 2, 1), mgp = c(2, 0.7, 0), tcl = -0.3
    )
    graphics::layout(cells, heights = heights)
    first <- TRUE
    for (r in here) {
      for (draw in r$cells) {
        draw()
        if (first && chains_here) chain_legend(legend)
        first <- FALSE
      }
    }
    for (j in seq_along(notes)) {
      graphics::mtext(notes[j], side = 1, line = 1.1 * (j - 1) + 0.1, outer = TRUE, cex = 0.75)
    }
  }
}

# The pages of rows of the given heights: rows in order, a new page when
# the next row would go past `rows`; a row taller than a page has one of its
# own.
split_pages <- function(heights, rows) {
  pages <- list()
  current <- integer(0)
  used <- 0
  for (i in seq_along(heights)) {
    h <- min(heights[i], rows)
    if (length(current) > 0 && used + h > rows) {
      pages[[length(pages) + 1]] <- current
      current <- integer(0)
      used <- 0
    }
    current <- c(current, i)
    used <- used + h
  }
  if (length(current) > 0) pages[[length(pages) + 1]] <- current
  pages
}

# The layout cells (of 6 columns) of a row of n panels (1, 2, 3 or 6), each
# panel numbered from 1 in its row.
row_cells <- function(n) {
  matrix(rep(seq_len(n), each = 6 / n), nrow = 1)
}

# The chains' legend across the top of the page, in its outer margin.
chain_legend <- function(col) {
  graphics::legend(
    x = graphics::grconvertX(0.5, "ndc", "user"), y = graphics::grconvertY(1, "ndc", "user"),
    xjust = 0.5, yjust = 1, horiz = TRUE, xpd = NA, bty = "n",
    legend = paste("chain", seq_along(col)), col = col, lwd = 2, cex = 0.9
  )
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

# The colour of what is not a chain: the density, the latent band and the
# predictive check.
pooled_colour <- "grey35"

# The panels of parameter `v`, one row: its trace, rank plot and density, as
# asked.
parameter_row <- function(x, v, panels, truth, col, ...) {
  d <- matrix(x$draws[, , v], ncol = length(col))
  ref <- if (!is.null(truth) && v %in% names(truth)) truth[[v]]
  draw <- list(
    trace = function() plot_trace(x$iterations, d, v, ref, col, isTRUE(x$warmup_only), ...),
    rank = function() plot_rank(d, v, col, ...),
    density = function() plot_density(d, v, ref, ...)
  )
  plot_row(draw[panels], kind = "parameter")
}

# The chains' traces, each in its colour, drawn half see-through so that a
# chain drawn first still shows under the others.
plot_trace <- function(iterations, d, v, ref, col, warmup, ...) {
  graphics::matplot(iterations, d,
    type = "l", lty = 1, col = grDevices::adjustcolor(col, 0.75),
    xlab = "iteration", ylab = v, main = paste0("Trace of ", v, if (warmup) " (warm-up)"), ...
  )
  if (!is.null(ref)) graphics::abline(h = ref, lty = 2, lwd = 2)
}

# Counts of each chain's draws (columns of `d`) per bin of the ranks of all
# draws together: `bins` bins of equal width over the ranks 1 to the number
# of draws. Chains of one distribution share each bin alike.
rank_counts <- function(d, bins) {
  r <- rank(d, ties.method = "average")
  bin <- pmin(bins, pmax(1L, as.integer(ceiling(r / length(d) * bins))))
  bin <- matrix(bin, nrow(d))
  vapply(seq_len(ncol(d)), function(k) tabulate(bin[, k], bins), numeric(bins))
}

# The rank plot: per chain, its draws per bin of the pooled ranks, as a step
# line; dashed, the count of every bin when the chains agree.
plot_rank <- function(d, v, col, ...) {
  bins <- max(2L, min(20L, nrow(d) %/% 5L))
  counts <- rank_counts(d, bins)
  edges <- seq(0, length(d), length.out = bins + 1)
  graphics::plot(range(edges), c(0, max(counts, nrow(d) / bins) * 1.05),
    type = "n", xlab = "rank (all chains)", ylab = "draws per bin", main = paste("Ranks of", v), ...
  )
  graphics::abline(h = nrow(d) / bins, lty = 2, col = "grey50")
  for (k in seq_len(ncol(d))) {
    graphics::lines(edges, c(counts[, k], counts[bins, k]), type = "s", col = col[k], lwd = 1.5)
  }
}

# The posterior density of all chains together; an empty panel for draws
# that did not move.
plot_density <- function(d, v, ref, ...) {
  dens <- if (isTRUE(stats::sd(as.vector(d)) > 0)) stats::density(as.vector(d))
  if (is.null(dens)) {
    graphics::plot.new()
    graphics::title(main = paste("Posterior of", v))
    graphics::text(0.5, 0.5, "the draws do not vary")
    return(invisible())
  }
  graphics::plot(dens, main = paste("Posterior of", v), xlab = v, ...)
  graphics::polygon(dens, col = grDevices::adjustcolor(pooled_colour, 0.2), border = pooled_colour)
  if (!is.null(ref)) graphics::abline(v = ref, lty = 2, lwd = 2)
}

# The note under every page of the predictive check.
p_value_note <- c(
  "Bars: the statistic over the replications; line: its value in the data.",
  "p: the share of replications at or above the data's value; near 0 or 1, the model misses that feature."
)

# The predictive check on the first coordinate that was observed (x1, or x2
# when x1 was never observed): its observed values in the first series over
# the replicated ones (a row of its own), then one histogram per statistic
# of the replications against its value in the data, three to a row. The
# replications are simulated here, when the rows are made.
predictive_rows <- function(x, nsim, stats, seed, call, ...) {
  k <- checked_coordinate(x)
  coord <- paste0("x", k)
  label <- coordinate_labels(x)[k]
  observed <- x$data$obs[, k]
  reps <- simulate.kesol_fit(x, nsim = nsim, seed = seed, progress = FALSE)
  y <- matrix(reps[[coord]], ncol = nsim)
  first <- fit_series(x)[[1]]$rows
  time <- x$data$time[first]
  table <- run_check(x, reps, stats, nsim, call)
  t_rep <- attr(table, "replications")
  paths <- function() {
    lim <- range(y[first, ], observed[first], finite = TRUE)
    graphics::matplot(time, y[first, , drop = FALSE],
      type = "l", lty = 1, col = grDevices::adjustcolor(pooled_colour, 0.25),
      ylim = lim, xlab = "time", ylab = label,
      main = sprintf("%s: data (black) and %d replicated paths", label, nsim), ...
    )
    graphics::lines(time, observed[first], lwd = 2)
  }
  out <- list(plot_row(list(paths), note = p_value_note))
  panels <- lapply(seq_len(nrow(table)), function(j) {
    force(j)
    function() plot_statistic(t_rep[, j], table[j, ], ...)
  })
  per_row <- if (length(panels) <= 2) 2L else 3L
  for (i in seq(1, length(panels), by = per_row)) {
    cells <- panels[i:min(length(panels), i + per_row - 1)]
    # a short last row keeps the width of the others' panels
    while (length(cells) < per_row) cells <- c(cells, list(function() graphics::plot.new()))
    out[[length(out) + 1]] <- plot_row(cells, note = p_value_note)
  }
  out
}

# One statistic: the histogram of its finite replicated values and the data's
# value, with its p-value; a panel that says so when no replication gave a
# finite value.
plot_statistic <- function(t_rep, row, ...) {
  t_rep <- t_rep[is.finite(t_rep)]
  if (length(t_rep) == 0 || !is.finite(row$observed)) {
    graphics::plot.new()
    graphics::title(main = row$statistic)
    graphics::text(0.5, 0.5, "no finite value to compare")
    return(invisible())
  }
  graphics::hist(t_rep,
    breaks = 20, col = grDevices::adjustcolor(pooled_colour, 0.4), border = "white",
    xlim = range(t_rep, row$observed, finite = TRUE), xlab = "",
    main = sprintf("%s: p = %.2f", row$statistic, row$p_value), ...
  )
  graphics::abline(v = row$observed, lwd = 2)
}

chain_colours <- function(chains) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02", "#a6761d", "#666666")
  rep(base, length.out = chains)
}

# The band of the values not observed against time: the posterior median
# and 95% band, one per series and coordinate, each coordinate in its colour.
plot_latent <- function(x, latent_truth, ...) {
  band <- latent_summary(x, probs = c(0.025, 0.5, 0.975))
  ylim <- range(unlist(band[c("2.5%", "50%", "97.5%")]), latent_truth, finite = TRUE)
  time <- as.numeric(band$time)
  # one band per series and coordinate
  key <- paste(band$series, band$coordinate)
  groups <- split(seq_len(nrow(band)), factor(key, unique(key)))
  # latent_summary() names the coordinates as the fit does
  names_now <- coordinate_labels(x)
  coords <- intersect(names_now, band$coordinate)
  shown <- coords
  coord_col <- stats::setNames(c("#b2182b", "#2166ac"), names_now)
  main <- if (is.null(x$data$missing)) {
    sprintf("%s, not observed: posterior median and 95%% band", shown[1])
  } else {
    "Values not observed: posterior median and 95% band"
  }
  graphics::plot(range(time), ylim,
    type = "n", xlab = "time", ylab = paste(shown, collapse = ", "),
    main = main, ...
  )
  for (g in groups) {
    col <- coord_col[[band$coordinate[g[1]]]]
    graphics::polygon(c(time[g], rev(time[g])), c(band[["2.5%"]][g], rev(band[["97.5%"]][g])),
      col = grDevices::adjustcolor(col, 0.3), border = NA
    )
    graphics::lines(time[g], band[["50%"]][g], col = col, lwd = 2)
    if (!is.null(latent_truth)) graphics::lines(time[g], latent_truth[g], lty = 2, lwd = 1.5)
  }
  cols <- unname(coord_col[coords])
  labels <- c(paste0(if (length(coords) > 1) paste0(shown, ": "), "posterior median"), "95% band")
  lty <- c(rep(1, length(coords)), NA)
  pch <- c(rep(NA, length(coords)), 15)
  cols <- c(cols, grDevices::adjustcolor(if (length(coords) > 1) "grey40" else cols[1], 0.3))
  if (!is.null(latent_truth)) {
    labels <- c(labels, "true values")
    lty <- c(lty, 2)
    pch <- c(pch, NA)
    cols <- c(cols, "black")
  }
  graphics::legend("topright", legend = labels, lty = lty, pch = pch, col = cols, bty = "n", pt.cex = 2)
}
