# The collapsing kernel: translation, scaling and sign flip of a hidden
# coordinate with the drift integrated out; and the drift's conditional from
# the data's information plus the prior's precision.

fhn_path <- function(n, seed) {
  set.seed(seed)
  simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3), n = n * 100,
                     dt = 0.001, thin = 100)
}

draws_of <- function(obs, model, kernel, seed = 11, ...) {
  set.seed(seed)
  fit <- estimate_diffusion(obs, model = model, kernel = kernel, ...)
  list(draws = fit$draws, latent = fit$latent)
}

test_that("where no hidden move runs, the collapsing kernel draws as the interweaving one", {
  path <- fhn_path(30, 1)
  gappy <- path[c("time", "x1", "x2")]
  gappy$x2[c(4, 9, 20)] <- NA
  set.seed(4)
  ou <- simulate_diffusion("OU", theta = c(1, 0.5, -0.5, 1, 0, 0), sigma = c(0.4, 0.4), n = 30,
                           dt = 0.1)
  set.seed(6)
  cir <- simulate_diffusion("CIR", theta = c(1, 0, 0, 1, 1, 1), sigma = c(0.3, 0.3),
                            start = c(1, 1), n = 30, dt = 0.1)
  cases <- list(
    both = list(obs = path[c("time", "x1", "x2")], model = "FHN"),
    sparse_gaps = list(obs = gappy, model = "FHN"),
    # a shift would leave the positive values: no moves for "CIR"
    cir_hidden = list(obs = cir[c("time", "x1")], model = "CIR"),
    # a drift parameter fixed: its conditional is not the one integrated out
    ou_fixed = list(obs = ou[c("time", "x1")], model = "OU", fixed = c(theta2 = 0.5))
  )
  for (cs in cases) {
    args <- c(list(obs = cs$obs, model = cs$model, iter = 200, chains = 2, fixed = cs$fixed))
    new <- do.call(draws_of, c(args, kernel = "collapse"))
    old <- do.call(draws_of, c(args, kernel = "interweave"))
    expect_identical(new, old)
  }
})

test_that("with x2 hidden the chain moves along the shift that theta2 and theta4 absorb", {
  obs <- fhn_path(60, 3)[c("time", "x1")]
  lag1 <- function(kernel) {
    x <- draws_of(obs, "FHN", kernel, seed = 5, iter = 1000, chains = 1, tune = FALSE)$draws[, 1, ]
    apply(x[, c("theta2", "theta4")], 2, function(v) stats::acf(v, plot = FALSE, lag.max = 1)$acf[2])
  }
  new <- lag1("collapse")
  old <- lag1("interweave")
  expect_true(all(new < 0.5), info = paste(round(new, 3), collapse = " "))
  expect_gt(old[["theta2"]], 0.9)
  # the moves draw from R's stream: the same seed, the same chain
  expect_identical(
    draws_of(obs, "FHN", "collapse", seed = 8, iter = 60, chains = 1, tune = FALSE),
    draws_of(obs, "FHN", "collapse", seed = 8, iter = 60, chains = 1, tune = FALSE)
  )
})

test_that("a drift direction the data do not identify is held by a proper prior, refused under a flat one", {
  set.seed(1)
  path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0), sigma = c(0.5, 0.5), n = 200,
                             dt = 0.05)
  obs <- path[c("time", "x1", "x2")]
  m <- drift_model(x1 = ~ -a * x1 - b * x1, x2 = ~ -c * x2)
  for (kernel in c("collapse", "interweave", "classic")) {
    x <- draws_of(obs, m, kernel, iter = 600, chains = 1, tune = FALSE)$draws[, 1, ]
    # a + b is identified; a - b keeps the prior's spread, sd sqrt(2 * 100) / 2
    expect_lt(stats::sd(x[, "a"] + x[, "b"]), 0.6)
    expect_gt(stats::sd(x[, "a"]), 3)
  }
  expect_error(
    estimate_diffusion(obs, model = m, iter = 50, chains = 1, tune = FALSE, drift_method = "flat"),
    "do not identify the drift along a direction of theta1, theta2"
  )
})

test_that("with rho the moves run: the shift moves theta2 and theta4, and the flip crosses a hidden x1's sign", {
  # x2 hidden, rho free and rho held at 0.5 (where the flip, which would
  # turn rho's sign, does not run): the shift moves as without rho
  obs <- fhn_path(60, 3)[c("time", "x1")]
  lag1 <- function(kernel, ...) {
    x <- draws_of(obs, "FHN", kernel, seed = 5, iter = 1000, chains = 1, tune = FALSE,
                  diffusion = "correlated", ...)$draws[, 1, ]
    apply(x[, c("theta2", "theta4")], 2, function(v) stats::acf(v, plot = FALSE, lag.max = 1)$acf[2])
  }
  for (fixed in list(NULL, c(rho = 0.5))) {
    new <- lag1("collapse", fixed = fixed)
    expect_true(all(new < 0.5), info = paste(names(fixed), round(new, 3), collapse = " "))
  }
  expect_gt(lag1("interweave", fixed = c(rho = 0.5))[["theta2"]], 0.5)
  # x1 hidden: a posterior of two modes (theta3 of either sign, the sign of
  # x1 and rho's with it); the flip crosses them, each chain of the
  # interweaving kernel stays in the mode it starts in
  m <- agreement_models()$FHN_rho
  data <- withr_seed(13, agreement_data(m, "x2_only", n = 100, seed = 13))
  switches <- function(kernel) {
    x <- draws_of(data$obs, "FHN", kernel, seed = 5, iter = 1000, chains = 2,
                  diffusion = "correlated", prior = m$hidden_prior)$draws[, , "theta3"]
    apply(x, 2, function(v) sum(diff(v < 0) != 0))
  }
  expect_true(all(switches("collapse") >= 5))
  expect_true(all(switches("interweave") == 0))
})
