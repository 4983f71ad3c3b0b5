# plot() of a fit: chains told apart, pages that fit the device, the
# predictive check's labels and seed; bayesplot's generics on a fit.

# What `expr` draws on a png device of `size` x `size` inches: the number of
# pages (one file each) and of panels (plot.new() starts each), every string
# drawn (read from the display list of each page) and the warnings.
plot_record <- function(expr, size = 7) {
  dir <- tempfile("plots")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  grDevices::png(file.path(dir, "page%03d.png"), width = size, height = size, units = "in", res = 30)
  grDevices::dev.control("enable")
  panels <- 0L
  text <- character(0)
  strings <- function(x) if (is.character(x)) x else if (is.list(x)) unlist(lapply(x, strings))
  page_text <- function() unique(c(text, strings(grDevices::recordPlot()[[1]])))
  old <- getHook("before.plot.new")
  setHook("before.plot.new", function() {
    panels <<- panels + 1L
    text <<- page_text()
  })
  warnings <- character(0)
  value <- tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    finally = {
      setHook("before.plot.new", old, "replace")
      text <- page_text()
      grDevices::dev.off()
    }
  )
  list(value = value, pages = length(list.files(dir)), panels = panels, text = text, warnings = warnings)
}

# Both coordinates observed, three chains.
full_plot_fit <- local({
  path <- ui_path("OU", n = 30)
  withr_seed(31, estimate_diffusion(path, model = "OU", iter = 120, chains = 3, progress = FALSE,
    steps_per_interval = 2))
})

# x1 measured with error of a free sd, x2 with error of a free sd: ten
# parameters and the true states of both coordinates not observed.
noise_plot_fit <- local({
  path <- ui_path("OU", n = 30)
  path$x1 <- path$x1 + withr_seed(32, rnorm(30, 0, 0.05))
  withr_seed(33, estimate_diffusion(path, model = "OU", iter = 60, chains = 2, progress = FALSE,
    steps_per_interval = 2, noise = "estimate"))
})

test_that("plot() pages many panels on a 7-inch device, each chain in its colour with a legend and rank plots", {
  fit <- noise_plot_fit
  expect_length(dimnames(fit$draws)[[3]], 10)
  # a row of trace, ranks and density per parameter, five rows to a page of
  # 7 inches; the latent band (two rows) on the third page
  out <- plot_record(plot(fit))
  expect_identical(out$warnings, character(0))
  expect_identical(out$pages, 3L)
  expect_identical(out$panels, 3L * 10L + 1L)
  expect_true(all(c("Trace of tau1", "Ranks of tau1", "Posterior of tau1", "chain 1", "chain 2") %in% out$text))
  # fewer rows a page, more pages; a small device still draws
  expect_identical(plot_record(plot(fit, rows = 2))$pages, 6L)
  small <- plot_record(plot(fit, which = c("trace", "rank")), size = 3)
  expect_identical(small$pages, 5L)
  expect_identical(small$panels, 20L)
  expect_error(plot(fit, rows = 0), class = "kesol_error_argument")
  expect_error(plot(fit, ask = NA), class = "kesol_error_argument")

  # one chain: no rank plot and no legend; asked for, the rank plot is a
  # warning
  one <- fit
  one$draws <- fit$draws[, 1, , drop = FALSE]
  one$latent <- NULL
  one$latent_summary <- NULL
  single <- plot_record(plot(one, pars = c("theta1", "sigma1")))
  expect_identical(single$panels, 4L)
  expect_false("chain 1" %in% single$text)
  expect_warning(plot(one, which = "rank"), "a rank plot compares the chains", class = "kesol_warning_plot")
})

test_that("the rank plot shows the chain that the overlaid traces hide", {
  d <- matrix(withr_seed(4, rnorm(3000)), 1000, 3)
  counts <- KESOL:::rank_counts(d, 20)
  expect_identical(dim(counts), c(20L, 3L))
  expect_equal(colSums(counts), rep(1000, 3))
  # chains of one distribution: every bin near its share, 50 draws
  expect_true(all(abs(counts - 50) < 30))
  # the third chain half an sd higher: it has few of the lowest ranks and
  # many of the highest, its line far from the others' at both ends
  d[, 3] <- d[, 3] + 0.5
  shifted <- KESOL:::rank_counts(d, 20)
  expect_lt(sum(shifted[1:2, 3]), 0.6 * 100)
  expect_gt(sum(shifted[19:20, 3]), 1.4 * 100)
  upper <- colSums(shifted[11:20, ]) / 1000
  expect_gt(upper[3], 0.6)
  expect_true(all(upper[1:2] < 0.45))
})

test_that("plot() of a fully observed fit draws no latent panel silently; the check takes `seed` and says what p is", {
  fit <- full_plot_fit
  out <- plot_record(plot(fit, pars = c("theta1", "sigma2")))
  expect_identical(out$warnings, character(0))
  expect_identical(out$panels, 6L)
  # asked for, the missing band is still a warning
  expect_warning(plot(fit, which = "latent"), "both coordinates were observed", class = "kesol_warning_plot")

  set.seed(5)
  before <- rng_state()
  check <- plot_record(plot(fit, which = "check", nsim = 12, seed = 1))
  expect_identical(check$warnings, character(0))
  # a seed leaves R's stream as it was, and gives the check of that seed:
  # each histogram is titled by its statistic and p-value
  expect_identical(rng_state(), before)
  table <- predictive_check(fit, nsim = 12, seed = 1)
  expect_true(all(sprintf("%s: p = %.2f", table$statistic, table$p_value) %in% check$text))
  expect_true(any(grepl("p: the share of replications at or above the data's value", check$text, fixed = TRUE)))
})

test_that("bayesplot's pp_check(), rhat() and neff_ratio() work on a fit", {
  skip_if_not_installed("bayesplot")
  fit <- full_plot_fit
  overlay <- bayesplot::pp_check(fit, seed = 1)
  expect_s3_class(overlay, "ggplot")
  expect_equal(overlay$data$value[overlay$data$is_y], unname(fit$data$obs[, 1]))
  expect_identical(sum(!overlay$data$is_y), 10L * 30L)
  # the replications are simulate()'s, at the observed values of x2
  stat <- bayesplot::pp_check(fit, type = "stat", stat = "sd", coordinate = "x2", nsim = 15, seed = 2)
  reps <- simulate(fit, nsim = 15, seed = 2)
  expect_equal(stat$data$value, as.vector(tapply(reps$x2, reps$sim, sd)))
  expect_s3_class(bayesplot::pp_check(fit, type = "intervals", nsim = 20, seed = 1), "ggplot")
  # brms's name of the number of replications
  expect_identical(sum(!bayesplot::pp_check(fit, ndraws = 3, seed = 1)$data$is_y), 3L * 30L)
  expect_error(bayesplot::pp_check(fit, type = "nonsense"), "ppc_nonsense", class = "kesol_error_argument")
  expect_error(bayesplot::pp_check(fit, coordinate = "x3"), class = "kesol_error_argument")

  r <- bayesplot::rhat(fit)
  n <- bayesplot::neff_ratio(fit)
  expect_identical(names(r), dimnames(fit$draws)[[3]])
  expect_equal(r[["theta1"]], posterior::rhat(fit$draws[, , "theta1"]))
  expect_equal(n[["sigma1"]], posterior::ess_bulk(fit$draws[, , "sigma1"]) / prod(dim(fit$draws)[1:2]))
  expect_identical(names(bayesplot::rhat(fit, pars = "sigma2")), "sigma2")
  expect_s3_class(bayesplot::mcmc_rhat(r), "ggplot")
  expect_s3_class(bayesplot::mcmc_neff(n), "ggplot")
})
