# Stopping keeps what was done, and runs keep only what they are asked to:
# the general sampler's records when a run is cut short, its three ways of
# keeping the latent values, and interrupts and time limits in the
# simulation and bridge entries.

# One series of n times with x2 never observed; OU with most of the drift
# fixed, so that the latent values mix well.
latent_problem <- function(n = 40, iter = 3000L, burnin = 1000L, thin = 1L, keep = "all") {
  set.seed(11)
  x1 <- cumsum(rnorm(n, 0, 0.2))
  list(
    series = list(list(
      time = seq(0, by = 0.1, length.out = n), values = cbind(x1, 0),
      observed = cbind(rep(TRUE, n), rep(FALSE, n)), points = rep(4, n - 1),
      init = matrix(0, n, 2)
    )),
    model = "OU", theta = c(1, 0.5, 0, 1, 0, 0), sigma = c(0.3, 0.3),
    fixed = list(index = 1:6, value = c(1, 0.5, 0, 1, 0, 0)),
    drift_method = 1L, drift_prior_mean = matrix(0, 1, 6), drift_prior_cov = diag(100, 6),
    drift_prop_cov = diag(0.01, 6), diff_prior_mean = matrix(0, 1, 2),
    diff_prior_cov = diag(10, 2), diff_prop_cov = diag(0.01, 2),
    path_corr = 0.5, point_corr = 0.3, start_mean = c(0, 0), start_var = c(100, 1),
    iter = as.integer(iter), thin = as.integer(thin), burnin = as.integer(burnin),
    keep_latent = keep, summary_probs = c(0.025, 0.5, 0.975)
  )
}

sample_run <- function(pb, seed = 4) {
  force(pb)
  set.seed(seed)
  .Call("kesol_sample", pb, PACKAGE = "KESOL")
}

test_that("the latent values are kept in full, summarized or not at all, with the same draws", {
  all <- sample_run(latent_problem(keep = "all"))
  summ <- sample_run(latent_problem(keep = "summary"))
  none <- sample_run(latent_problem(keep = "none"))
  for (r in list(summ, none)) {
    expect_identical(r$sigma, all$sigma)
    expect_identical(r$path_acc, all$path_acc)
    expect_identical(r$final, all$final)
    expect_null(r$latent)
  }
  expect_null(none$latent_summary)
  expect_null(all$latent_summary)
  s <- summ$latent_summary
  expect_identical(s$count, nrow(all$latent))
  expect_equal(s$mean, colMeans(all$latent), tolerance = 1e-12)
  expect_equal(s$sd, apply(all$latent, 2, sd), tolerance = 1e-10)
  # markers per probability: min, p/2, p, (1+p)/2, max; the middle one estimates the quantile
  probs <- c(0.025, 0.5, 0.975)
  exact <- apply(all$latent, 2, quantile, probs = probs)
  err <- abs(t(s$markers[, c(3, 8, 13)]) - exact) / rbind(s$sd, s$sd, s$sd)
  expect_lt(max(rowMeans(err)), 0.1)
  expect_identical(s$markers[, 1], apply(all$latent, 2, min))
  expect_identical(s$markers[, 5], apply(all$latent, 2, max))
})

test_that("a run stopped by its progress handler returns the states it kept, and why", {
  full <- sample_run(latent_problem(iter = 20000L, burnin = 100L, thin = 3L))
  pb <- latent_problem(iter = 20000L, burnin = 100L, thin = 3L)
  pb$progress <- TRUE
  pb$progress_handler <- function(done) if (done > 2000) stop("enough for now")
  cut <- sample_run(pb)
  expect_s3_class(cut$stopped, "simpleError")
  expect_identical(conditionMessage(cut$stopped), "enough for now")
  expect_identical(cut$stop_move, "")
  done <- cut$done_iter
  expect_true(done > 2000 && done < 20000)
  kept <- done %/% 3 - 100 %/% 3
  expect_identical(cut$sigma, full$sigma[seq_len(kept), , drop = FALSE])
  expect_identical(cut$latent, full$latent[seq_len(kept), , drop = FALSE])
  expect_identical(cut$diff_acc, full$diff_acc[seq_len(kept)])
  expect_identical(cut$counted_iter, done - 100L)
  expect_null(full$stopped)
  expect_identical(full$done_iter, 20000L)
})

test_that("time limits reach tryCatch(error = ) as R raised them, within a second", {
  limited <- function(expr) {
    t0 <- proc.time()[["elapsed"]]
    res <- tryCatch(
      {
        setTimeLimit(elapsed = 0.5, transient = TRUE)
        expr
      },
      error = function(e) e
    )
    setTimeLimit()
    list(res = res, secs = proc.time()[["elapsed"]] - t0)
  }
  # the sampler hands back its records with R's condition
  run <- limited(sample_run(latent_problem(iter = 1e8L, thin = 1000L, keep = "summary")))
  expect_s3_class(run$res$stopped, "error")
  expect_match(conditionMessage(run$res$stopped), "time limit")
  expect_gt(run$res$latent_summary$count, 0)
  expect_lt(run$secs, 1.5)
  # the bridge and the simulation end with R's error
  bridge <- limited(brownian_bridge(rep(0, 3000), rep(1, 3000), n = 3000))
  expect_match(conditionMessage(bridge$res), "time limit")
  expect_false(inherits(bridge$res, "kesol_error"))
  expect_lt(bridge$secs, 1.5)
  sim <- limited(simulate_diffusion("FHN", c(1, 0, 1, 0), c(0.3, 0.3), n = 2e8, dt = 1e-4))
  expect_match(conditionMessage(sim$res), "time limit")
  expect_lt(sim$secs, 1.5)
  expect_silent(brownian_bridge(0, 1, n = 5))
})
