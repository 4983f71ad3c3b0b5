# Observations with measurement error: the `noise` argument, the states at
# the noisy values, the noise sds, replicated data with the fitted noise and
# continued runs.

noisy_obs <- function(n = 21, sd = c(0.05, 0.05), seed = 3) {
  path <- ui_path("OU", n = n)
  withr_seed(seed, {
    path$x1 <- path$x1 + sd[1] * stats::rnorm(n)
    path$x2 <- path$x2 + sd[2] * stats::rnorm(n)
  })
  path
}

noise_fit <- function(obs, noise, iter = 300, ...) {
  estimate_diffusion(obs, model = "OU", iter = iter, burnin = 100, chains = 1, seed = 4,
    progress = FALSE, steps_per_interval = 3, noise = noise, ...)
}

test_that("noise and its prior are checked before anything is drawn", {
  obs <- ui_path("OU", n = 15)
  hidden <- obs[c("time", "x1")]
  bad <- list(
    misspelt = list(obs, "estimated"),
    unnamed = list(obs, 0.05),
    unknown_name = list(obs, c(x3 = 0.1)),
    twice = list(obs, c(x1 = 0.1, x1 = 0.2)),
    negative = list(obs, c(x1 = -1)),
    missing = list(obs, c(x1 = NA_real_)),
    infinite = list(obs, c(x2 = Inf)),
    logical = list(obs, TRUE),
    too_long = list(obs, c(x1 = 0.1, x2 = 0.1, x1 = 0.1)),
    never_observed = list(hidden, c(x2 = 0.1))
  )
  for (label in names(bad)) {
    expect_argument_error(estimate_diffusion, list(obs = bad[[label]][[1]], model = "OU",
      iter = 10, noise = bad[[label]][[2]]), "noise", label)
  }
  expect_argument_error(estimate_diffusion, list(obs = ui_path("CIR", n = 15), model = "CIR",
    iter = 10, noise = "estimate"), "noise", "CIR")
  bad_prior <- list(negative = -1, unknown = c(tau3 = 1), two_unnamed = c(1, 2), text = "wide")
  for (label in names(bad_prior)) {
    expect_argument_error(estimate_diffusion, list(obs = obs, model = "OU", iter = 10,
      noise = "estimate", prior = list(tau = bad_prior[[label]])), "prior", label)
  }
  # a known sd for x1 leaves no tau2 to give a prior for
  expect_argument_error(estimate_diffusion, list(obs = hidden, model = "OU", iter = 10,
    noise = "estimate", prior = list(tau = c(tau2 = 1))), "prior", "tau of a hidden coordinate")
})

test_that("noise = NULL and zero noise sds fit exact data, draw for draw", {
  obs <- ui_path("OU", n = 15)
  for (data in list(obs, obs[c("time", "x1")])) {
    exact <- noise_fit(data, NULL, iter = 150)
    expect_null(exact$settings$noise)
    expect_identical(noise_fit(data, c(x1 = 0), iter = 150)$draws, exact$draws)
    expect_identical(noise_fit(data, c(x1 = 0, x2 = 0), iter = 150)$latent, exact$latent)
  }
})

test_that("a fit with noise keeps the states at the noisy values, the estimated sds and their prior", {
  obs <- noisy_obs()
  n <- nrow(obs)
  est <- noise_fit(obs, "estimate", keep_latent = "summary")
  expect_identical(dimnames(est$draws)[[3]][9:10], c("tau1", "tau2"))
  expect_true(all(est$draws[, , c("tau1", "tau2")] > 0))
  band <- latent_summary(est)
  expect_identical(nrow(band), 2L * n)
  expect_true(all(band$measured))
  expect_identical(band$coordinate, rep(c("x1", "x2"), n))
  pri <- prior_summary(est)
  tau <- pri[pri$parameter %in% c("tau1", "tau2"), ]
  expect_identical(tau$prior, c("half-normal", "half-normal"))
  expect_equal(tau$sd, c(sqrt(mean(diff(obs$x1)^2)), sqrt(mean(diff(obs$x2)^2))))
  expect_identical(tau$source, c("default", "default"))
  given <- prior_summary(noise_fit(obs, "estimate", iter = 120, prior = list(tau = c(tau2 = 0.3))))
  expect_identical(given$sd[given$parameter == "tau2"], 0.3)
  expect_identical(given$source[given$parameter == "tau2"], "given")
  out <- capture.output(print(est))
  expect_true(any(grepl("Observations with error: x1 with noise sd tau1 (estimated), x2", out, fixed = TRUE)))
  expect_true(any(grepl("tau1 ~ half-normal(0,", out, fixed = TRUE)))

  # known noise on x1, x2 hidden: x1's states are measured, x2's hidden
  known <- noise_fit(obs[c("time", "x1")], c(x1 = 0.05))
  expect_false(any(grepl("tau", dimnames(known$draws)[[3]])))
  band <- latent_summary(known)
  expect_identical(band$measured, rep(c(TRUE, FALSE), n))
  expect_identical(dimnames(known$latent)[[3]][1:2], c("x1[1]", "x2[1]"))
  expect_true(any(grepl("x1 with noise sd 0.05 (known)", capture.output(print(known)), fixed = TRUE)))
})

test_that("the states at noisy values follow their measurement: pinned by a small sd, free under a large one", {
  obs <- noisy_obs()
  for (sd in c(1e-3, 0.3)) {
    fit <- noise_fit(obs, c(x1 = sd), iter = 600)
    band <- latent_summary(fit, probs = c(0.025, 0.975))
    x1 <- band[band$coordinate == "x1", ]
    draws <- matrix(fit$latent[, , band$coordinate == "x1"], ncol = nrow(x1))
    spread <- apply(draws, 2, stats::sd)
    if (sd < 0.01) {
      expect_lt(max(abs(x1$mean - obs$x1)), 5 * sd)
      expect_lt(max(spread), 3 * sd)
    } else {
      # the states are held by the path: far tighter than the noise, not at the data
      expect_gt(stats::median(spread), 0.02)
      expect_lt(stats::median(spread), sd)
    }
  }
})

test_that("a fit with noise continued by update(more =) has the draws of one longer run", {
  obs <- noisy_obs()
  for (data in list(obs, obs[c("time", "x1")])) {
    for (noise in list(c(x1 = 0.05), "estimate")) {
      fit <- function(iter) {
        estimate_diffusion(data, model = "OU", iter = iter, burnin = 100, thin = 3, chains = 2,
          seed = 5, progress = FALSE, steps_per_interval = 3, noise = noise)
      }
      label <- paste(ncol(data) - 1, "coordinates,", noise[[1]])
      whole <- fit(400)
      part <- update(fit(200), more = 200)
      expect_identical(part$draws, whole$draws, label = label)
      expect_identical(part$latent, whole$latent, label = label)
      expect_identical(part$acceptance, whole$acceptance, label = label)
    }
  }
})

test_that("simulate() and predict() of a fit with noise draw observations with the fitted noise", {
  obs <- noisy_obs()
  n <- nrow(obs)
  known <- noise_fit(obs, c(x1 = 0.5))
  reps <- simulate(known, nsim = 300, seed = 1)
  first <- reps[reps$time == obs$time[1], ]
  # x2 is exact: every replication starts from its observed value
  expect_true(all(first$x2 == obs$x2[1]))
  # x1 starts from a drawn state and carries noise of sd 0.5
  expect_gt(stats::sd(first$x1), 0.4)
  band <- predict(known, times = obs$time[n] + 0.01, nsim = 300, seed = 2)
  width <- band[["97.5%"]] - band[["2.5%"]]
  expect_gt(width[band$coordinate == "x1"], 2 * 1.6 * 0.5)
  expect_lt(width[band$coordinate == "x2"], 0.5)

  est <- noise_fit(obs, "estimate")
  reps <- simulate(est, nsim = 5, seed = 1)
  expect_true(all(c("tau1", "tau2") %in% names(attr(reps, "draws"))))
  # the same seed, the same replications; replications differ from the fit's states
  expect_identical(simulate(est, nsim = 5, seed = 1), reps)
  expect_false(any(reps$x2[reps$time == obs$time[1]] == obs$x2[1]))
})

test_that("noise works with irregular times, missing values, several series and drift_model()", {
  paths <- withr_seed(7, simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1),
    sigma = c(0.5, 0.4), nsim = 2, times = sort(stats::runif(25, 0, 5))))
  withr_seed(8, {
    paths$x1 <- paths$x1 + 0.05 * stats::rnorm(nrow(paths))
    paths$x2[stats::runif(nrow(paths)) < 0.3] <- NA
  })
  ou <- drift_model(x1 = ~ -a * x1 + b, x2 = ~ -c * x2 + d * x1)
  for (model in list("OU", ou)) {
    fit <- estimate_diffusion(paths, model = model, iter = 200, chains = 1, seed = 2,
      progress = FALSE, max_step = 0.1, noise = c(x1 = 0.05, x2 = 0.02))
    band <- latent_summary(fit)
    expect_identical(sum(band$measured), sum(!is.na(paths$x1)) + sum(!is.na(paths$x2)))
    expect_identical(nrow(band), 2L * nrow(paths))
    est <- estimate_diffusion(paths, model = model, iter = 200, chains = 1, seed = 2,
      progress = FALSE, max_step = 0.1, noise = "estimate")
    expect_true(all(is.finite(est$draws[, , "tau2"])))
  }
})

test_that("the collapsing kernel's hidden moves leave measured coordinates alone and still move a hidden one", {
  path <- ui_path("OU", n = 21)
  withr_seed(9, path$x1 <- path$x1 + 0.05 * stats::rnorm(nrow(path)))
  hidden_x2 <- path[c("time", "x1")]
  # x2 hidden in one series, measured with error in the other
  two <- rbind(cbind(series = "a", path), cbind(series = "b", path))
  two$x2[two$series == "a"] <- NA
  fit <- function(obs, kernel, noise) {
    f <- estimate_diffusion(obs, model = "FHN", iter = 200, chains = 1, seed = 3, progress = FALSE,
      steps_per_interval = 3, kernel = kernel, noise = noise)
    list(draws = f$draws, latent = f$latent)
  }
  # every coordinate measured somewhere: no hidden move, the interweaving draws
  expect_identical(fit(path, "collapse", "estimate"), fit(path, "interweave", "estimate"))
  expect_identical(fit(two, "collapse", c(x1 = 0.05, x2 = 0.05)), fit(two, "interweave", c(x1 = 0.05, x2 = 0.05)))
  # x2 hidden throughout and x1 measured: the moves of x2 run
  expect_false(identical(fit(hidden_x2, "collapse", "estimate")$draws, fit(hidden_x2, "interweave", "estimate")$draws))
})
