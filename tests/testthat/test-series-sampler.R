# The general sampler: the single-series sampler's draws on its own data, and
# what it does with irregular times, missing values and several series.

run_series <- function(pb) .Call("kesol_sample", pb, PACKAGE = "KESOL")

test_that("on the single-series sampler's data the draws are its own", {
  cases <- list(
    list(obs = small_obs(6, 2), model = "OU"),
    list(obs = small_obs(6, 1), model = "OU", driftMethod = 1L),
    list(obs = small_obs(5, 1), model = "FHN"),
    list(obs = small_obs(5, 2), model = "FHN5", driftMethod = 0L),
    list(obs = small_obs(4, 2) + 1, model = "CIR", driftMethod = 1L),
    list(obs = small_obs(4, 1) + 1, model = "CIR", driftMethod = 0L),
    list(obs = small_obs(2, 1), model = "OU"),
    list(obs = small_obs(5, 1), model = "OU", fixedParams = rbind(c(1, 8), c(0.3, 1.1), c(1, 2)))
  )
  for (cs in cases) {
    args <- do.call(estfun_args, c(cs, list(numIter = 12L)))
    set.seed(7)
    ref <- run_estfun(args)
    after_ref <- runif(1)
    set.seed(7)
    got <- run_series(problem_from_estfun(args))
    after_got <- runif(1)
    expect_identical(after_got, after_ref)
    fixed_all_drift <- identical(dim(ref$Drift), c(1L, 1L))
    if (!fixed_all_drift) expect_identical(got$theta, ref$Drift[-1, , drop = FALSE])
    expect_identical(got$sigma, ref$Diff[-1, , drop = FALSE])
    expect_identical(got$path_acc, as.integer(rowSums(ref$PathAcc)))
    expect_identical(got$diff_acc, as.vector(ref$DiffAcc))
    if (identical(args$driftMethod, 2L)) expect_identical(got$drift_acc, as.vector(ref$DriftAcc))
    if (ncol(cs$obs) == 1) {
      expect_identical(got$latent, t(ref$LatentPath[, -1, drop = FALSE]))
      expect_identical(got$point_acc, as.integer(rowSums(ref$PathAccPoints)))
    }
  }
})

test_that("irregular times, gaps in either coordinate and several series", {
  set.seed(2)
  make <- function(n, miss) {
    time <- cumsum(c(0, runif(n - 1, 0.05, 0.3)))
    values <- cbind(cumsum(rnorm(n, 0, 0.3)), cumsum(rnorm(n, 0, 0.3)))
    observed <- matrix(TRUE, n, 2)
    observed[miss] <- FALSE
    values[!observed] <- NA
    list(time = time, values = values, observed = observed,
         points = sample(2:6, n - 1, replace = TRUE), init = matrix(0, n, 2))
  }
  s1 <- make(7, cbind(c(1, 3, 3, 7), c(2, 1, 2, 1)))   # x2 at the start, both at time 3
  s2 <- make(4, cbind(c(2, 4), c(1, 2)))               # x1 hidden with x2 observed
  s3 <- make(3, matrix(0, 0, 2))                       # complete
  pb <- list(
    series = list(s1, s2, s3), model = "OU", theta = c(1, 0, 0, 1, 0, 0), sigma = c(0.5, 0.5),
    fixed = list(index = 2L, value = 0), drift_method = 1L,
    drift_prior_mean = matrix(0, 1, 6), drift_prior_cov = diag(6) * 4,
    drift_prop_cov = diag(6) * 0.01, diff_prior_mean = matrix(0, 1, 2),
    diff_prior_cov = diag(2), diff_prop_cov = diag(2) * 0.05, path_corr = 0.5,
    point_corr = 0.5, start_mean = c(0, 0), start_var = c(4, 4),
    iter = 60L, thin = 3L, burnin = 30L
  )
  set.seed(1)
  res <- run_series(pb)
  expect_identical(dim(res$theta), c(10L, 6L))
  expect_true(all(res$theta[, 2] == 0))
  expect_identical(dim(res$latent), c(10L, 6L))   # 4 + 2 missing values
  expect_true(all(is.finite(res$latent)))
  expect_length(res$path_acc, 6 + 3 + 2)
  expect_length(res$point_acc, 3 + 2)             # times 1, 3, 7 and 2, 4
  expect_identical(res$counted_iter, 30L)
  expect_true(all(res$path_acc <= 30L) && all(res$point_acc <= 30L))
  expect_gt(sum(res$point_acc), 0)
  expect_identical(res$final$latent, res$latent[10, ])
  # The same seed gives the same run; another burn-in keeps the same states.
  set.seed(1)
  expect_identical(run_series(pb), res)
  pb$burnin <- 0L
  set.seed(1)
  expect_identical(run_series(pb)$theta[11:20, ], res$theta)
})

test_that("bad problems are refused before any draw", {
  a <- estfun_args(small_obs(4, 2))
  good <- problem_from_estfun(a)
  bad <- list(
    list(path = c("series", 1, "points"), value = c(4L, 1L, 4L), msg = "at least 2 grid points"),
    list(path = c("series", 1, "delta"), value = c(0.1, 0, 0.1), msg = "positive"),
    list(path = "model", value = "XY", msg = "XY"),
    list(path = "start_var", value = c(1, 0), msg = "start_var")
  )
  for (b in bad) {
    pb <- good
    if (length(b$path) == 1) pb[[b$path]] <- b$value else pb$series[[1]][[b$path[3]]] <- b$value
    set.seed(1)
    expect_error(run_series(pb), b$msg, fixed = TRUE)
    expect_identical(runif(1), {set.seed(1); runif(1)})
  }
})

test_that("every series enters the drift's Gaussian conditional", {
  # Both coordinates observed, sigma fixed and two grid points per interval:
  # the path is the data, and the drift draws are independent draws from its
  # Gaussian conditional. Given two series it is the prior times both
  # likelihoods, so its precision is P_a + P_b - P_prior and its mean the
  # precision-weighted means of the two one-series conditionals.
  set.seed(5)
  walk <- function(n) {
    list(delta = rep(0.1, n - 1), values = cbind(cumsum(rnorm(n, 0, 0.15)), cumsum(rnorm(n, 0, 0.15))),
         observed = matrix(TRUE, n, 2), points = rep(2L, n - 1), init = matrix(0, n, 2))
  }
  a <- walk(31)
  b <- walk(41)
  for (method in 0:1) {
    problem <- function(series) {
      list(series = series, model = "OU", theta = rep(0, 6), sigma = c(0.5, 0.5),
           fixed = list(index = 7:8, value = c(0.5, 0.5)), drift_method = method,
           drift_prior_mean = matrix(0, 1, 6), drift_prior_cov = diag(4, 6),
           drift_prop_cov = diag(0.01, 6), diff_prior_mean = matrix(0, 1, 2),
           diff_prior_cov = diag(2), diff_prop_cov = diag(0.01, 2), path_corr = 0.5,
           point_corr = 0.5, start_mean = c(0, 0), start_var = c(1, 1),
           iter = 4000L, thin = 1L, burnin = 0L)
    }
    set.seed(10 + method)
    th <- lapply(list(list(a), list(b), list(a, b)), function(s) run_series(problem(s))$theta)
    prec <- lapply(th[1:2], function(x) solve(cov(x)))
    prior_prec <- if (method == 1) diag(1 / 4, 6) else matrix(0, 6, 6)
    cov_ab <- solve(prec[[1]] + prec[[2]] - prior_prec)
    mean_ab <- cov_ab %*% (prec[[1]] %*% colMeans(th[[1]]) + prec[[2]] %*% colMeans(th[[2]]))
    sd_ab <- sqrt(diag(cov_ab))
    info <- paste("drift method", method)
    expect_true(all(abs(apply(th[[3]], 2, sd) / sd_ab - 1) < 0.1), info = info)
    expect_true(all(abs(colMeans(th[[3]]) - mean_ab) / sd_ab < 0.25), info = info)
  }
})

test_that("at irregular times the hidden values follow their Gaussian law without drift", {
  # Without drift (OU with theta = 0) the process is Brownian motion, so each
  # hidden value between observed neighbours has a known Gaussian law: at the
  # first time the start prior times the transition to the next time, inside
  # the Brownian bridge, at the last time the transition from the time
  # before. The intervals differ, so an interval length taken from the wrong
  # interval shows.
  delta <- c(0.1, 0.3, 0.05, 0.4)
  sigma <- c(0.5, 0.8)
  x <- cbind(c(0.2, 0.4, 0.1, 0.3, 0.5), c(0, 0.6, 0, -0.2, 0))
  observed <- cbind(rep(TRUE, 5), c(FALSE, TRUE, FALSE, TRUE, FALSE))
  start_mean <- 0.5
  start_var <- 2  # the start prior of the standardized x2
  y <- x[, 2] / sigma[2]
  first_prec <- 1 / start_var + 1 / delta[1]
  exact_mean <- sigma[2] * c(
    (start_mean / start_var + y[2] / delta[1]) / first_prec,
    (delta[3] * y[2] + delta[2] * y[4]) / (delta[2] + delta[3]),
    y[4]
  )
  exact_sd <- sigma[2] * sqrt(c(1 / first_prec, delta[2] * delta[3] / (delta[2] + delta[3]), delta[4]))
  kernels <- list(
    classic = NULL,
    blocks = list(centred_sigma = TRUE, noncentred_sigma = FALSE, block_size = 4L,
                  block_corr = 0.5, end_corr = 0.5)
  )
  for (k in names(kernels)) {
    pb <- list(
      series = list(list(delta = delta, values = ifelse(observed, x, NA), observed = observed,
                         points = rep(3L, 4), init = x)),
      model = "OU", theta = rep(0, 6), sigma = sigma,
      fixed = list(index = 1:8, value = c(rep(0, 6), sigma)), drift_method = 1L,
      drift_prior_mean = matrix(0, 1, 6), drift_prior_cov = diag(6), drift_prop_cov = diag(0.01, 6),
      diff_prior_mean = matrix(0, 1, 2), diff_prior_cov = diag(2), diff_prop_cov = diag(0.01, 2),
      path_corr = 0.5, point_corr = 0.5, start_mean = c(0, start_mean),
      start_var = c(1, start_var), iter = 20000L, thin = 1L, burnin = 0L, moves = kernels[[k]]
    )
    set.seed(3)
    lat <- run_series(pb)$latent
    expect_true(all(abs(colMeans(lat) - exact_mean) / exact_sd < 0.1), info = k)
    expect_true(all(abs(apply(lat, 2, sd) / exact_sd - 1) < 0.07), info = k)
  }
})
