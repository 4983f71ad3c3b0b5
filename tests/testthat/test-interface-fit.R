# The fit object, its methods and the run-length, fixing and tuning settings.

latent_fit <- local({
  path <- ui_path("FHN", n = 15)
  withr_seed(31, estimate_diffusion(path[c("time", "x1")],
    model = "FHN", iter = 300, burnin = 100, thin = 2, chains = 2,
    fixed = c(theta2 = 0.1, sigma2 = 0.25), progress = FALSE,
    steps_per_interval = 3
  ))
})

test_that("draws come as [iteration, chain, variable] with every parameter named", {
  fit <- latent_fit
  pars <- c("theta1", "theta2", "theta3", "theta4", "sigma1", "sigma2")
  expect_s3_class(fit, "kesol_fit")
  expect_identical(dim(fit$draws), c(100L, 2L, 6L))
  expect_identical(dimnames(fit$draws)[[3]], pars)
  expect_identical(fit$iterations, seq(102L, 300L, by = 2L))
  expect_identical(dim(fit$latent), c(100L, 2L, 15L))
  expect_identical(dim(fit$acceptance$path), c(1L, 2L, 14L))
  expect_identical(dim(fit$acceptance$latent), c(1L, 2L, 15L))
  expect_identical(dim(fit$acceptance$diffusion), c(100L, 2L))
  expect_identical(dim(fit$acceptance$diffusion_nc), c(100L, 2L))
  expect_identical(dim(fit$acceptance$drift), c(100L, 2L))
  expect_length(fit$acceptance$block, 2L)
  rates <- unlist(fit$acceptance[c("path", "latent", "block")])
  expect_true(all(rates >= 0 & rates <= 1))
  expect_true(all(unlist(fit$acceptance[c("diffusion", "diffusion_nc", "diffusion_ind", "drift")]) %in% 0:1))
  # fixed values in every draw; chains on their own streams
  expect_true(all(fit$draws[, , "theta2"] == 0.1) && all(fit$draws[, , "sigma2"] == 0.25))
  expect_false(isTRUE(all.equal(fit$draws[, 1, "theta1"], fit$draws[, 2, "theta1"])))
  expect_identical(fit$call[[1]], quote(estimate_diffusion))
})

test_that("the ecosystem's formats hold the same draws", {
  fit <- latent_fit
  m <- as.matrix(fit)
  expect_identical(dim(m), c(200L, 6L))
  expect_identical(m[101:200, "theta3"], fit$draws[, 2, "theta3"])
  expect_equal(coef(fit), colMeans(m))
  df <- as.data.frame(fit)
  expect_identical(names(df)[1:2], c(".chain", ".iteration"))
  expect_identical(df$.iteration[1:3], c(102L, 104L, 106L))
  mc <- coda::as.mcmc.list(fit)
  expect_s3_class(mc, "mcmc.list")
  expect_identical(coda::nchain(mc), 2L)
  expect_identical(stats::start(mc), 102)
  expect_identical(coda::thin(mc), 2)
  expect_identical(unname(as.matrix(mc[[2]])), unname(fit$draws[, 2, ]))
  expect_s3_class(coda::as.mcmc(fit), "mcmc.list")
  expect_s3_class(coda::as.mcmc(fit, combine_chains = TRUE), "mcmc")

  da <- posterior::as_draws_array(fit)
  expect_identical(posterior::variables(da), dimnames(fit$draws)[[3]])
  expect_identical(posterior::nchains(da), 2L)
  dd <- posterior::as_draws_df(fit)
  expect_identical(dd$theta1, as.vector(fit$draws[, , "theta1"]))
  expect_identical(posterior::ndraws(posterior::as_draws(fit)), 200L)
  # posterior's accessors on the fit itself, and the hidden values on request
  expect_identical(posterior::variables(fit), dimnames(fit$draws)[[3]])
  expect_identical(c(posterior::ndraws(fit), posterior::nchains(fit), posterior::niterations(fit)),
                   c(200L, 2L, 100L))
  vars <- c(dimnames(fit$draws)[[3]], paste0("x2[", 1:15, "]"))
  formats <- list(posterior::as_draws_array, posterior::as_draws_df, posterior::as_draws_matrix,
                  posterior::as_draws_list, posterior::as_draws)
  for (f in formats) {
    d <- f(fit, latent = TRUE)
    expect_identical(posterior::variables(d), vars)
    expect_identical(posterior::ndraws(d), 200L)
  }
  rv <- posterior::as_draws_rvars(fit, latent = TRUE)
  expect_identical(posterior::variables(rv), c(dimnames(fit$draws)[[3]], "x2"))
  expect_length(rv$x2, 15)
  dl <- posterior::as_draws_df(fit, latent = TRUE)
  expect_identical(dl[["x2[15]"]], as.vector(fit$latent[, , 15]))
  expect_error(posterior::as_draws_df(fit, latent = NA), class = "kesol_error_argument")
  both <- estimate_diffusion(ui_path("OU", n = 6), model = "OU", chains = 1, iter = 10, tune = FALSE, progress = FALSE)
  expect_error(posterior::as_draws_array(both, latent = TRUE), "both coordinates were observed",
               class = "kesol_error_argument")

  expect_identical(nobs(fit), 15L)
  expect_error(fitted(fit), "latent_summary()", fixed = TRUE, class = "kesol_error_unsupported")
  expect_error(residuals(fit), "simulate()", fixed = TRUE, class = "kesol_error_unsupported")
})

test_that("summary() reports every free parameter, every update's acceptance and the proposals", {
  fit <- latent_fit
  s <- summary(fit, sampler = TRUE)
  expect_identical(rownames(s$parameters), c("theta1", "theta3", "theta4", "sigma1"))
  expect_identical(names(s$parameters), c("mean", "sd", "2.5%", "50%", "97.5%", "ess_bulk", "ess_tail", "rhat"))
  d <- fit$draws[, , "theta3"]
  expect_equal(s$parameters["theta3", "mean"], mean(d))
  expect_equal(s$parameters["theta3", "97.5%"], unname(quantile(d, 0.975)))
  expect_true(all(s$parameters$ess_bulk > 0 & s$parameters$ess_tail > 0))
  expect_identical(
    rownames(s$acceptance),
    c("path (per interval)", "hidden values (per time)", "diffusion", "diffusion (standardized)",
      "diffusion (independence)", "blocks of hidden values", "drift")
  )
  expect_equal(s$proposals["block_corr", "chain2"], fit$proposal[[2]]$block_corr)
  expect_equal(s$acceptance["drift", "chain2"], mean(fit$acceptance$drift[, 2]))
  expect_equal(s$acceptance["path (per interval)", "rate"], mean(fit$acceptance$path))
  expect_identical(names(s$proposals), c("chain1", "chain2"))
  expect_equal(s$proposals["path_corr", "chain1"], fit$proposal[[1]]$path_corr)
  out <- capture.output(print(s))
  expect_true(any(grepl("Fixed: theta2 = 0.1", out)))
  expect_true(any(grepl("Proposals (tuned)", out, fixed = TRUE)))
  # by default the sampler's internals are left out
  short <- capture.output(print(summary(fit)))
  expect_false(any(grepl("Proposals|Acceptance", short)))
  expect_true(any(grepl("summary(fit, sampler = TRUE)", short, fixed = TRUE)))
  expect_lt(length(short), length(out))
  expect_output(print(fit), "2 chains of 300 iterations \\(burn-in 100, thin 2\\): 100 draws per chain")
})

test_that("plot() draws a trace, a rank plot and a density per parameter shown, and the latent band", {
  fit <- latent_fit
  # The number of panels drawn: plot.new() starts each one.
  panels <- function(...) {
    n <- 0L
    old <- getHook("plot.new")
    setHook("plot.new", function() n <<- n + 1L)
    grDevices::pdf(NULL)
    on.exit({
      grDevices::dev.off()
      setHook("plot.new", old, "replace")
    })
    expect_invisible(plot(fit, ...))
    n
  }
  free <- 4L # theta1, theta3, theta4, sigma1
  expect_identical(panels(), 3L * free + 1L)
  expect_identical(panels(truth = c(theta1 = 5), latent_truth = rep(0, 15)), 3L * free + 1L)
  expect_identical(panels(which = c("rank", "latent")), free + 1L)
  expect_identical(panels(which = "latent"), 1L)
  expect_identical(panels(which = "density"), free)
  expect_identical(panels(which = "trace", pars = "sigma1"), 1L)
  expect_identical(panels(which = c("trace", "density"), pars = c("theta1", "theta2")), 4L)
  band <- latent_summary(fit)
  expect_identical(names(band), c("time", "coordinate", "mean", "2.5%", "50%", "97.5%"))
  expect_identical(band$coordinate, rep("x2", 15))
  expect_true(all(band[["2.5%"]] <= band[["50%"]] & band[["50%"]] <= band[["97.5%"]]))
  expect_equal(band$time, (0:14) * 0.1)
  expect_error(plot(fit, pars = "theta9"), class = "kesol_error_argument")
})

test_that("every requested iteration after burn-in and thinning is returned", {
  obs <- as.matrix(ui_path("OU", n = 6)[c("x1", "x2")])
  cases <- data.frame(
    iter = c(10, 11, 50, 7, 100),
    burnin = c(0, 3, 25, 6, 99),
    thin = c(1, 2, 5, 1, 1)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    fit <- estimate_diffusion(obs,
      spacing = 0.1, model = "OU", chains = 1, iter = cs$iter, burnin = cs$burnin,
      thin = cs$thin, tune = FALSE, progress = FALSE, steps_per_interval = 2
    )
    n_draws <- cs$iter %/% cs$thin - cs$burnin %/% cs$thin
    expect_identical(dim(fit$draws)[1], as.integer(n_draws))
    expect_true(all(fit$iterations > cs$burnin & fit$iterations %% cs$thin == 0))
    expect_identical(max(fit$iterations), as.integer(cs$iter - cs$iter %% cs$thin))
  }
})

test_that("fixing everything leaves only the path moving", {
  obs <- ui_path("OU", n = 6)
  fixed <- c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0, sigma1 = 0.3, sigma2 = 0.3)
  fit <- estimate_diffusion(rev(obs)[c("time", "x1", "x2")], model = "OU", chains = 1, iter = 20, fixed = rev(fixed), progress = FALSE)
  expect_true(all(t(fit$draws[, 1, ]) == fixed))
  expect_null(fit$acceptance$diffusion)
  expect_null(fit$acceptance$drift)
  expect_identical(nrow(summary(fit)$parameters), 0L)
  expect_output(print(fit), "Drift: fixed")
})

test_that("settings that cannot apply are pointed out", {
  obs <- ui_path("FHN", n = 6)
  expect_warning(
    estimate_diffusion(obs, model = "FHN", chains = 1, iter = 10, hidden = list(var = 5), tune = FALSE, progress = FALSE),
    "`hidden` is not used"
  )
})

test_that("a partly fixed drift is sampled by the random walk unless asked otherwise", {
  obs <- ui_path("FHN", n = 6)
  fit <- estimate_diffusion(obs, model = "FHN", chains = 1, iter = 10, fixed = c(theta2 = 0), tune = FALSE, progress = FALSE)
  expect_identical(fit$settings$drift_method, "random_walk")
  expect_warning(
    estimate_diffusion(obs, model = "FHN", chains = 1, iter = 10, fixed = c(theta2 = 0), drift_method = "conjugate",
      tune = FALSE, progress = FALSE),
    class = "kesol_warning"
  )
})

test_that("tuning moves a poor proposal toward the target acceptance, reproducibly", {
  obs <- ui_path("OU", n = 40)
  run <- function() {
    estimate_diffusion(obs,
      model = "OU", chains = 1, iter = 1000, progress = FALSE, drift_method = "random_walk",
      proposal = list(diff_cov = 4, drift_cov = 1e-6, path_corr = 0.99),
      fixed = c(theta2 = 0, theta3 = 0)
    )
  }
  set.seed(12)
  fit <- run()
  after <- rng_state()
  set.seed(12)
  again <- run()
  expect_identical(again$draws, fit$draws)
  expect_identical(again$proposal, fit$proposal)
  expect_identical(rng_state(), after)

  rates <- summary(fit)$acceptance$rate
  names(rates) <- rownames(summary(fit)$acceptance)
  expect_true(all(rates[c("diffusion", "drift")] > 0.15 & rates[c("diffusion", "drift")] < 0.6))
  expect_lt(fit$proposal[[1]]$diff_cov[1, 1], 0.5)
  expect_gt(mean(diag(fit$proposal[[1]]$drift_cov)), 1e-5)
  # the tuned proposals run the main run: without tuning they would not
  untuned <- estimate_diffusion(obs,
    model = "OU", chains = 1, iter = 1000, progress = FALSE, drift_method = "random_walk",
    proposal = list(diff_cov = 4, drift_cov = 1e-6, path_corr = 0.99),
    fixed = c(theta2 = 0, theta3 = 0), tune = FALSE
  )
  expect_lt(mean(untuned$acceptance$diffusion), 0.1)
  history <- fit$tuning[[1]]
  expect_true(all(c("path", "diffusion", "drift") %in% history$update))
  expect_gte(max(history$round), 3)
})
