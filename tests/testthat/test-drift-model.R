# Drifts of one's own: drift_model()'s checks and compiled program, the
# built-in models written out with it, and its use by the R functions.

fhn_user <- function() drift_model(x1 = ~ a * (x1 - x1^3 - x2) + b, x2 = ~ -x2 + c * x1 + d)
written_out <- function() {
  list(
    OU = drift_model(x1 = ~ -a * x1 - b * x2 + e, x2 = ~ -c * x1 - d * x2 + f,
                     parameters = letters[1:6]),
    FHN = fhn_user(),
    FHN5 = drift_model(x1 = ~ -a * x1^3 + b * (x1 - x2) + c, x2 = ~ -x2 + d * x1 + e)
  )
}

test_that("the compiled drift and basis are the formulas' values", {
  models <- list(
    drift_model(v = ~ eps * (v - v^3 / 3 - w) + I,
                w = ~ g * v - w + k * beta * exp(-v^2) + sqrt(abs(w)) / (1 + v^2) * eps,
                constants = list(k = 2)),
    drift_model(x1 = ~ a * sin(x1) * x2^2 + b * log(2 + cos(x2)) - 3, x2 = ~ a * tanh(x1 - x2) + (x1 + x2)^3),
    drift_model(x1 = ~ a * x1 + a * x1 + 2 * b * x2^2 / 4, x2 = ~ b * x1^-2 + pi)
  )
  set.seed(1)
  x <- matrix(rnorm(16, 1, 0.5), 8)
  for (m in models) {
    th <- seq_along(m$params) / 3
    got <- kernel("drift_eval", m$program, x, matrix(th, 1))
    env <- function(i) {
      c(stats::setNames(as.list(x[i, ]), m$coords), m$constants, stats::setNames(as.list(th), m$params))
    }
    value <- function(e, i, zero = NULL) {
      v <- env(i)
      v[zero] <- 0
      eval(e, v, baseenv())
    }
    for (i in seq_len(nrow(x))) {
      ref <- vapply(m$equations, value, 0, i = i)
      expect_equal(got$drift[i, ], unname(ref), tolerance = 1e-13)
      # basis row 0: the drift with every parameter 0; row k: d drift / d theta_k
      for (d in 1:2) {
        B <- got$basis[i, (d - 1) * (length(th) + 1) + seq_len(length(th) + 1)]
        expect_equal(B[1], value(m$equations[[d]], i, m$params), tolerance = 1e-13)
        for (k in seq_along(th)) {
          # linear in theta: the coefficient is the drift at theta_k = 1, others 0, minus row 0
          v <- env(i)
          v[m$params] <- as.list(as.numeric(seq_along(th) == k))
          expect_equal(B[k + 1], eval(m$equations[[d]], v, baseenv()) - B[1], tolerance = 1e-13)
        }
      }
    }
  }
})

test_that("the built-in models written out give their drift and basis to the bit", {
  set.seed(2)
  x <- matrix(rnorm(20), 10)
  for (name in names(written_out())) {
    m <- written_out()[[name]]
    th <- matrix(runif(length(m$params), -2, 2), 1)
    got <- kernel("drift_eval", m$program, x, th)
    for (i in 1:10) {
      expect_identical(got$drift[i, ], as.vector(kernel("driftfun", x[i, 1], x[i, 2], th, name)))
      expect_identical(got$basis[i, ], as.vector(kernel("basis", name, x[i, 1], x[i, 2])))
    }
    path <- matrix(cumsum(rnorm(80, sd = 0.1)), 40)
    for (rows in list(c(0, 40), c(3, 9), c(5, 35))) {
      expect_identical(
        kernel("drift_radon_rows", path, rows[1], rows[2], th, m$program, 0.7, 1.3, 2),
        kernel("radon_rows", path, rows[1], rows[2], th, name, 0.7, 1.3, 2)
      )
    }
    expect_identical(kernel("drift_post_dist", path, 0.05, 0.7, 1.3, m$program),
                     kernel("post_dist_drift", path, 0.05, 0.7, 1.3, length(m$params), name))
  }
})

test_that("drifts that are not linear in their parameters, or unclear, are refused", {
  cases <- list(
    list(quote(drift_model(x1 = ~ a^2 * x1, x2 = ~ -x2)), "`a\\^2`.*raises parameter `a`"),
    list(quote(drift_model(x1 = ~ exp(a * x1), x2 = ~ b * x2)), "`exp\\(a \\* x1\\)`.*inside exp"),
    list(quote(drift_model(x1 = ~ a * b * x1, x2 = ~ x2)), "multiplies parameter `a` by parameter `b`"),
    list(quote(drift_model(x1 = ~ x1^a, x2 = ~ b)), "parameter `a` in an exponent"),
    list(quote(drift_model(x1 = ~ x1 / a, x2 = ~ b)), "divides by parameter `a`"),
    list(quote(drift_model(x1 = ~ a * x1, x2 = ~ b * x3)), "unknown symbol `x3`"),
    list(quote(drift_model(x1 = ~ a * x1, x2 = ~ b * k, parameters = c("a", "b"))), "unknown symbol `k`"),
    list(quote(drift_model(x1 = ~ a * foo(x1), x2 = ~ b)), "`foo\\(x1\\)`, which is not supported"),
    list(quote(drift_model(x1 = ~ -x1, x2 = ~ -x2^3)), "no parameter"),
    list(quote(drift_model(x1 = ~ a * x1 - a * x1 + b, x2 = ~ b)), "`a` has no effect"),
    list(quote(drift_model(x1 = ~ a * x1, x2 = ~ b, parameters = c("a", "b", "z"))), "`z` does not appear"),
    list(quote(drift_model(x1 = ~ a * x1, x2 = ~ b, parameters = c("a", "x1"))), "`x1` is a coordinate"),
    list(quote(drift_model(x1 = ~ a * x1, x2 = ~ b, constants = list(x2 = 1))), "`x2` is a coordinate"),
    list(quote(drift_model(x1 = ~ sigma1 * x1, x2 = ~ b)), "unknown symbol `sigma1`"),
    list(quote(drift_model(u = ~ a * u, u = ~ b)), "two different names"),
    list(quote(drift_model(x1 = a ~ x1, x2 = ~ b)), "one-sided formula"),
    list(quote(drift_model(x1 = ~ a * x1)), "two drift formulas")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], class = "kesol_error")
  }
})

test_that("printing a model shows its drift with its parameter names", {
  expect_snapshot_lines <- function(x, pattern) expect_match(paste(format(x), collapse = "\n"), pattern)
  expect_snapshot_lines(drift_model("FHN"), "dx1 = \\(theta1 \\* \\(x1 - x1\\^3 - x2\\) \\+ theta2\\) dt \\+ sigma1 dW1")
  expect_snapshot_lines(drift_model("CIR"), "sigma2 \\* sqrt\\(x2\\) dW2")
  expect_snapshot_lines(fhn_user(), "of your own, 4 drift parameters: a, b, c, d")
  expect_output(print(drift_model("OU")), "theta6")
  expect_error(drift_model("fhn"), "must be one of")
})

test_that("through the general sampler a written-out model draws what its built-in does", {
  set.seed(3)
  layouts <- list(
    uniform_gaps = list(list(n = 8, gaps = cbind(c(2, 5), 2), regular = TRUE)),
    irregular_series = list(list(n = 6, gaps = cbind(3, 1), regular = FALSE),
                            list(n = 5, gaps = matrix(0, 0, 2), regular = FALSE))
  )
  make_series <- function(l) {
    time <- if (l$regular) seq(0, by = 0.2, length.out = l$n) else cumsum(c(0, runif(l$n - 1, 0.1, 0.3)))
    observed <- matrix(TRUE, l$n, 2)
    observed[l$gaps] <- FALSE
    list(time = time, values = cbind(cumsum(rnorm(l$n, 0, 0.3)), cumsum(rnorm(l$n, 0, 0.3))),
         observed = observed, points = rep(4, l$n - 1), init = matrix(0, l$n, 2))
  }
  for (name in names(written_out())) {
    p <- length(written_out()[[name]]$params)
    for (layout in layouts) for (method in 0:2) {
      pb <- list(
        series = lapply(layout, make_series), model = name, theta = rep(0.5, p), sigma = c(0.5, 0.5),
        fixed = list(index = integer(), value = numeric()), drift_method = method,
        drift_prior_mean = matrix(0, 1, p), drift_prior_cov = diag(p) * 4,
        drift_prop_cov = diag(p) * 0.01, diff_prior_mean = matrix(0, 1, 2),
        diff_prior_cov = diag(2), diff_prop_cov = diag(2) * 0.05, path_corr = 0.5,
        point_corr = 0.5, start_mean = c(0, 0), start_var = c(4, 4), iter = 40L, thin = 1L,
        burnin = 0L
      )
      set.seed(1)
      ref <- KESOL:::native_sample(pb)
      pb$model <- NULL
      pb$drift <- written_out()[[name]]$program
      set.seed(1)
      expect_identical(KESOL:::native_sample(pb), ref)
    }
  }
})

test_that("simulate_diffusion() takes a model of one's own, theta by name", {
  th <- c(10, 0, 1.5, 0.8)
  set.seed(4)
  ref <- simulate_diffusion("FHN", theta = th, sigma = c(0.5, 0.3), n = 300, dt = 0.005, keep_every = 3)
  set.seed(4)
  got <- simulate_diffusion(fhn_user(), theta = c(d = 0.8, c = 1.5, b = 0, a = 10),
                            sigma = c(0.5, 0.3), n = 300, dt = 0.005, keep_every = 3)
  expect_identical(got$x1, ref$x1)
  expect_identical(got$x2, ref$x2)
  expect_identical(names(attr(got, "theta")), c("a", "b", "c", "d"))
  expect_output(print(got), "your own drift \\(a, b, c, d\\)")
  times <- c(0, 0.13, 0.2, 0.45, 0.5)
  set.seed(5)
  ref <- simulate_diffusion("FHN", theta = th, sigma = c(0.5, 0.3), times = times, max_step = 0.01, nsim = 2)
  set.seed(5)
  got <- simulate_diffusion(fhn_user(), theta = th, sigma = c(0.5, 0.3), times = times, max_step = 0.01, nsim = 2)
  expect_identical(got[c("x1", "x2")], ref[c("x1", "x2")])
  expect_error(simulate_diffusion(fhn_user(), theta = th, sigma = c(0.5, 0.3), method = "exact"),
               "\"euler\" for your own drift", class = "kesol_error_argument")
  expect_error(simulate_diffusion(fhn_user(), theta = c(a = 1, b = 2, c = 3, z = 4), sigma = c(0.5, 0.3)),
               "named by the drift parameters a, b, c, d", class = "kesol_error_argument")
})

test_that("estimate_diffusion() fits a model of one's own under its names", {
  cubic <- drift_model(x1 = ~ a - b * x1 - c * x1^3, x2 = ~ -d * x2 + e * x1)
  set.seed(6)
  path <- simulate_diffusion(cubic, theta = c(0.5, 1, 0.5, 1, 0.3), sigma = c(0.5, 0.4),
                             n = 401, dt = 0.01, keep_every = 10)
  fit <- estimate_diffusion(path, model = cubic, chains = 1, iter = 200, tune = FALSE, progress = FALSE,
                            fixed = c(c = 0.5), drift_method = "random_walk",
                            prior = list(drift_mean = c(b = 1), drift_cov = c(b = 0.01)))
  expect_identical(dimnames(fit$draws)$variable, c("a", "b", "c", "d", "e", "sigma1", "sigma2"))
  expect_true(all(fit$draws[, , "c"] == 0.5))
  expect_identical(fit$settings$prior$drift_mean, matrix(c(0, 1, 0, 0, 0), 1))
  expect_identical(diag(fit$settings$prior$drift_cov), c(100, 0.01, 100, 100, 100))
  expect_output(print(fit), "Your own drift \\(a, b, c, d, e\\) fitted")
  expect_identical(names(coef(fit)), dimnames(fit$draws)$variable)
  expect_error(estimate_diffusion(path, model = cubic, chains = 1, iter = 10, fixed = c(theta1 = 1)),
               "`theta1`.*the parameters are a, b, c, d, e", class = "kesol_error_argument")
  expect_error(estimate_diffusion(path, model = cubic, chains = 1, iter = 10, prior = list(drift_mean = c(z = 1))),
               "named by drift parameters among a, b, c, d, e", class = "kesol_error_argument")
})

test_that("a written-out FHN has the posterior of the built-in one", {
  # The built-in name runs the equally spaced sampler, the written-out model
  # the general one: the same posterior, sampled two ways.
  set.seed(7)
  path <- simulate_diffusion("FHN", theta = c(2, 0, 1.5, 0.5), sigma = c(0.5, 0.4), n = 801,
                             dt = 0.01, keep_every = 20)
  args <- list(path, iter = 6000, burnin = 1000, progress = FALSE, steps_per_interval = 4,
               fixed = c(sigma1 = 0.5, sigma2 = 0.4))
  set.seed(8)
  ref <- do.call(estimate_diffusion, c(args, model = "FHN"))
  set.seed(9)
  got <- do.call(estimate_diffusion, c(args, list(model = fhn_user())))
  a <- ref$draws[, 1, 1:4]
  b <- got$draws[, 1, 1:4]
  ess <- function(x) apply(x, 2, function(v) {
    r <- stats::acf(v, lag.max = 50, plot = FALSE)$acf[-1]
    length(v) / (1 + 2 * sum(r[seq_len(max(1, which(r < 0.05)[1] - 1))]))
  })
  se <- sqrt(apply(a, 2, stats::var) / ess(a) + apply(b, 2, stats::var) / ess(b))
  expect_true(all(abs(colMeans(a) - colMeans(b)) < 4 * se))
})
