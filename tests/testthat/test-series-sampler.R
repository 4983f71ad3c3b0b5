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
