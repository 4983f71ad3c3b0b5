# The R functions against the raw entry points they wrap: same set.seed(),
# same settings, same numbers.

test_that("simulate_diffusion() returns DiffSim's path: the start and every thin-th point through the last", {
  cases <- list(
    list(model = "OU", theta = c(1, 0, 0, 2, 0.5, -1), sigma = c(0.3, 0.2), n = 50, dt = 0.1, thin = 1,
      method = NULL, engine = "OU"),
    list(model = "OU", theta = c(1, 0.5, 0.2, 2, 0.5, -1), sigma = matrix(c(0.3, 0.1, 0, 0.2), 2), n = 61,
      dt = 0.05, thin = 5, method = NULL, engine = "OU"),
    list(model = "OU", theta = c(1, 0, 0, 2, 0.5, -1), sigma = c(0.3, 0.2), n = 40, dt = 0.1, thin = 3,
      method = "euler", engine = "OUa"),
    list(model = "CIR", theta = c(1, 0, 0, 1, 1, 1.5), sigma = c(0.2, 0.3), n = 45, dt = 0.01, thin = 4,
      method = NULL, engine = "CIR"),
    list(model = "FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3), n = 100, dt = 0.01, thin = 10,
      method = NULL, engine = "FHN"),
    list(model = "FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3), n = 101, dt = 0.01, thin = 10,
      method = NULL, engine = "FHN"),
    list(model = "FHN5", theta = c(3, 2, 0.1, 1.2, 0.5), sigma = c(0.4, 0.4), n = 33, dt = 0.02, thin = 1,
      method = "euler", engine = "FHN5")
  )
  for (cs in cases) {
    start <- if (cs$model == "CIR") c(1, 2) else c(0.5, -0.5)
    set.seed(21)
    got <- simulate_diffusion(cs$model, cs$theta, cs$sigma,
      start = start, n = cs$n, dt = cs$dt,
      keep_every = cs$thin, method = cs$method
    )
    after_got <- rng_state()
    factor <- if (is.matrix(cs$sigma)) cs$sigma else diag(cs$sigma)
    set.seed(21)
    raw <- kcall(
      "DiffSim", cs$n, matrix(start, 1), cs$dt, matrix(cs$theta, 1), factor, 1L, 1, cs$engine
    )
    expect_identical(rng_state(), after_got)
    keep <- seq(1, cs$n, by = cs$thin)
    expect_s3_class(got, "kesol_path")
    expect_identical(names(got), c("time", "x1", "x2"))
    expect_identical(unname(as.matrix(got[c("x1", "x2")])), raw[keep, , drop = FALSE], label = cs$model)
    expect_equal(got$time, (keep - 1) * cs$dt)
    if (cs$engine != "OU") {
      # DiffSim's own thinning stops at row floor(n / thin); the rows it has agree
      set.seed(21)
      thinned <- kcall(
        "DiffSim", cs$n, matrix(start, 1), cs$dt, matrix(cs$theta, 1), factor, 1L, cs$thin, cs$engine
      )
      expect_identical(raw[keep[seq_len(nrow(thinned))], , drop = FALSE], thinned)
    }
  }
  set.seed(1)
  p <- simulate_diffusion("FHN", c(10, 0, 1.5, 0.8), c(0.5, 0.3), n = 101, dt = 0.01, keep_every = 10)
  expect_equal(p$time, seq(0, 1, by = 0.1))
  expect_match(capture.output(print(p))[2], "the start and every 10th point of 101 grid points spaced 0.01")
})

test_that("brownian_bridge() returns BBSim's bridge with the Cholesky factor of `cov`", {
  cases <- list(
    list(start = 0, end = 1, n = 11, t0 = 0, t1 = 1, cov = NULL, factor = diag(1)),
    list(start = c(0, 1), end = c(1, 0), n = 30, t0 = 2, t1 = 5,
      cov = matrix(c(1, 0.5, 0.5, 2), 2), factor = chol(matrix(c(1, 0.5, 0.5, 2), 2))),
    list(start = c(1, 2, 3), end = c(0, 0, 0), n = 8, t0 = 0, t1 = 0.5, cov = c(1, 4, 9),
      factor = diag(c(1, 2, 3)))
  )
  for (cs in cases) {
    d <- length(cs$start)
    set.seed(8)
    got <- brownian_bridge(cs$start, cs$end, n = cs$n, start_time = cs$t0, end_time = cs$t1, cov = cs$cov)
    set.seed(8)
    raw <- kcall("BBSim", matrix(cs$start, 1), matrix(cs$end, 1), cs$n, cs$factor, cs$t1, cs$t0, 1L, d)
    expect_identical(unname(as.matrix(got[-1])), raw)
    expect_identical(names(got), c("time", paste0("x", seq_len(d))))
    expect_equal(range(got$time), c(cs$t0, cs$t1))
  }
})

# Every setting given explicitly, so that the raw arguments below are built
# from the same numbers and not from the interface's defaults.
explicit_settings <- list(
  prior = list(drift_mean = 0.5, drift_cov = 50, diff_mean = c(0.1, -0.1), diff_cov = 5),
  proposal = list(diff_cov = 0.02, drift_cov = 0.005, path_corr = 0.3, point_corr = 0.6),
  latent = list(init = 0.2, mean = 0.1, var = 20)
)

raw_estimation <- function(obs, dt, model, m, iter, init, fixed_matrix, method) {
  p <- length(init) - 2
  s <- explicit_settings
  args <- list(
    dt, obs, as.integer(m), as.integer(iter), 1L, matrix(init, 1), fixed_matrix,
    matrix(s$prior$diff_mean, 1), diag(s$prior$diff_cov, 2), diag(s$proposal$diff_cov, 2),
    matrix(s$latent$init, 1, 1), model, matrix(s$prior$drift_mean, 1, p),
    diag(s$prior$drift_cov, p), diag(s$proposal$drift_cov, p), method,
    s$latent$mean, s$latent$var, s$proposal$path_corr, s$proposal$point_corr
  )
  do.call(kcall, c(list("Estfun"), args))
}

test_that("the classic kernel without tuning returns Estfun's chains after burn-in and thinning", {
  # Estfun's chains are the sampler's moves in their serial order on R's
  # generator, which the sampler keeps under this option (by default each
  # unit of work has its own stream, see test-threads.R).
  old <- options(KESOL.serial_draws = TRUE)
  on.exit(options(old))
  cases <- list(
    list(model = "FHN", cols = 1:2, iter = 60, burnin = 0, thin = 1, method = "conjugate", code = 1L,
      fixed = NULL, fixed_matrix = matrix(0, 0, 0)),
    list(model = "OU", cols = 1, iter = 200, burnin = 50, thin = 5, method = "random_walk", code = 2L,
      fixed = c(sigma2 = 0.4, theta2 = 0),
      fixed_matrix = rbind(c(2, 8), c(0, 0.4), c(1, 2))),
    list(model = "FHN5", cols = 1, iter = 100, burnin = 21, thin = 4, method = "flat", code = 0L,
      fixed = c(sigma1 = 0.35, theta3 = 0.1, theta1 = 3, theta5 = 0.5, theta2 = 2, theta4 = 1.2),
      fixed_matrix = rbind(1:6, c(3, 2, 0.1, 1.2, 0.5, 0.35), c(1, 1, 1, 1, 1, 2))),
    list(model = "CIR", cols = 1:2, iter = 50, burnin = 10, thin = 2, method = "conjugate", code = 1L,
      fixed = c(sigma2 = 0.25, sigma1 = 0.3), fixed_matrix = rbind(7:8, c(0.3, 0.25), c(2, 2)))
  )
  for (cs in cases) {
    path <- ui_path(cs$model, n = 12)
    obs <- as.matrix(path[c("x1", "x2")])[, cs$cols, drop = FALSE]
    p <- n_par[[cs$model]]
    init <- c(seq(0.5, 1, length.out = p), 0.3, 0.3)
    names(init) <- c(paste0("theta", 1:p), "sigma1", "sigma2")
    set.seed(99)
    fit <- estimate_diffusion(obs,
      spacing = 0.1, model = cs$model, chains = 1, iter = cs$iter, burnin = cs$burnin,
      thin = cs$thin, tune = FALSE, progress = FALSE, steps_per_interval = 3,
      init = init, fixed = cs$fixed, drift_method = cs$method,
      prior = explicit_settings$prior, proposal = explicit_settings$proposal,
      hidden = if (length(cs$cols) == 1) explicit_settings$latent, kernel = "classic"
    )
    after_fit <- rng_state()
    set.seed(99)
    raw <- raw_estimation(obs, 0.1, cs$model, 4, cs$iter, unname(init), cs$fixed_matrix, cs$code)
    expect_identical(rng_state(), after_fit)

    # states after `kept` iterations, and the records of the moves that made them
    kept <- seq(cs$thin, cs$iter, by = cs$thin)
    kept <- kept[kept > cs$burnin]
    expect_identical(fit$iterations, as.integer(kept))
    draws <- fit$draws[, 1, ]
    fixed_values <- init
    fixed_values[names(cs$fixed)] <- cs$fixed
    if (identical(dim(raw$Drift), c(1L, 1L))) {
      expect_true(all(t(draws[, 1:p]) == fixed_values[1:p]))
    } else {
      expect_equal(unname(draws[, 1:p]), raw$Drift[kept + 1, ], tolerance = 0)
    }
    if (identical(dim(raw$Diff), c(1L, 1L))) {
      expect_true(all(t(draws[, p + 1:2]) == fixed_values[p + 1:2]))
    } else {
      expect_equal(unname(draws[, p + 1:2]), raw$Diff[kept + 1, ], tolerance = 0)
      expect_identical(as.vector(fit$acceptance$diffusion), as.vector(raw$DiffAcc[kept, ]))
    }
    # path and point moves: their rates over the iterations after the burn-in
    after <- (cs$burnin + 1):cs$iter
    expect_equal(unname(fit$acceptance$path[1, 1, ]), rowMeans(raw$PathAcc[, after, drop = FALSE]))
    if (length(cs$cols) == 1) {
      expect_equal(unname(fit$latent[, 1, ]), t(raw$LatentPath[, kept + 1]), tolerance = 0)
      expect_equal(unname(fit$acceptance$latent[1, 1, ]), rowMeans(raw$PathAccPoints[, after, drop = FALSE]))
    } else {
      expect_null(fit$latent)
    }
    if (cs$method == "random_walk") {
      expect_identical(as.vector(fit$acceptance$drift), as.vector(raw$DriftAcc[kept, ]))
    } else {
      expect_null(fit$acceptance$drift)
    }
  }
})

test_that("long runs keep every thinned iteration where Estfun keeps at most 9999", {
  old <- options(KESOL.serial_draws = TRUE)
  on.exit(options(old))
  path <- ui_path("OU", n = 4)
  obs <- as.matrix(path[c("x1", "x2")])
  init <- c(1, 0, 0, 1, 0, 0, 0.3, 0.3)
  set.seed(4)
  fit <- estimate_diffusion(obs,
    spacing = 0.1, model = "OU", chains = 1, iter = 10010, burnin = 0, thin = 10,
    tune = FALSE, progress = FALSE, steps_per_interval = 2, init = init,
    prior = explicit_settings$prior, proposal = explicit_settings$proposal, kernel = "classic"
  )
  set.seed(4)
  raw <- raw_estimation(obs, 0.1, "OU", 3, 10010, init, matrix(0, 0, 0), 1L)
  expect_identical(dim(fit$draws), c(1001L, 1L, 8L))
  expect_identical(nrow(raw$Drift), 1000L) # states 0, 10, ..., 9990
  expect_equal(unname(fit$draws[1:999, 1, 1:6]), raw$Drift[-1, ], tolerance = 0)
})

test_that("the first call in a session does not pass the seeding note on to users", {
  lib <- dirname(find.package("KESOL"))
  code <- paste(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(KESOL))",
    "set.seed(1)",
    "invisible(brownian_bridge(0, 1, n = 5))",
    "invisible(simulate_diffusion('FHN', c(1, 0, 1, 0), c(0.2, 0.2), n = 10))",
    "cat('done\\n')",
    sep = "; "
  )
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
    stdout = TRUE, stderr = TRUE
  )
  expect_identical(out, "done")
})
