# Several chains: their own streams, the same under every plan, and the
# progress machinery leaving the draws alone.

chain_obs <- ui_path("FHN", n = 12)

fit_chains <- function(chains = 3, iter = 200, ...) {
  estimate_diffusion(chain_obs,
    model = "FHN", iter = iter, chains = chains, progress = FALSE,
    steps_per_interval = 3, ...
  )
}

test_that("chains on multisession workers are reproducible, distinct and match the sequential runs", {
  skip_if_not_installed("future.apply")
  multi <- with_plan(future::multisession, workers = 2, {
    set.seed(77)
    first <- fit_chains()
    after_first <- rng_state()
    set.seed(77)
    second <- fit_chains()
    expect_identical(rng_state(), after_first)
    expect_identical(second$draws, first$draws)
    first
  })
  d <- multi$draws
  expect_false(isTRUE(all.equal(d[, 1, ], d[, 2, ])))
  expect_false(isTRUE(all.equal(d[, 2, ], d[, 3, ])))
  expect_false(identical(multi$proposal[[1]], multi$proposal[[2]]))

  sequential <- with_plan(future::sequential, {
    set.seed(77)
    fit_chains()
  })
  expect_identical(sequential$draws, multi$draws)
  expect_identical(sequential$latent, multi$latent)
  expect_identical(sequential$tuning, multi$tuning)

  old <- options(KESOL.use_future = FALSE)
  on.exit(options(old))
  set.seed(77)
  without_future <- fit_chains()
  expect_identical(without_future$draws, multi$draws)
  expect_identical(without_future$acceptance, multi$acceptance)
})

test_that("one chain continues R's stream and several chains leave it one draw further", {
  set.seed(5)
  one <- fit_chains(chains = 1, tune = FALSE)
  after_one <- runif(1)
  set.seed(5)
  again <- fit_chains(chains = 1, tune = FALSE)
  expect_identical(again$draws, one$draws)
  expect_identical(runif(1), after_one)

  old <- options(KESOL.use_future = FALSE)
  on.exit(options(old))
  set.seed(5)
  kind <- RNGkind()
  several <- fit_chains(chains = 2, tune = FALSE)
  expect_identical(RNGkind(), kind)
  next_draw <- runif(1)
  set.seed(5)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(runif(1), next_draw)
  # the first of several chains is not the single chain
  expect_false(isTRUE(all.equal(several$draws[, 1, ], one$draws[, 1, ])))
})

test_that("chain k runs on the k-th L'Ecuyer-CMRG stream from one draw of R's stream", {
  old <- options(KESOL.use_future = FALSE)
  kind <- RNGkind()
  on.exit({
    options(old)
    RNGkind(kind[1], kind[2], kind[3])
  })
  set.seed(41)
  several <- fit_chains(chains = 3, iter = 40, tune = FALSE)
  # The streams by hand: the base seed drawn from R's stream, then
  # parallel::nextRNGStream() once per chain from the generator seeded with it.
  set.seed(41)
  base <- sample.int(.Machine$integer.max, 1L)
  suppressWarnings(RNGkind("L'Ecuyer-CMRG"))
  set.seed(base)
  stream <- .Random.seed
  for (k in 1:3) {
    stream <- parallel::nextRNGStream(stream)
    assign(".Random.seed", stream, envir = globalenv())
    one <- fit_chains(chains = 1, iter = 40, tune = FALSE)
    expect_identical(one$draws[, 1, ], several$draws[, k, ], label = paste("chain", k))
  }
})

test_that("progress reporting does not change the draws and cleans up after itself", {
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  set.seed(9)
  quiet <- fit_chains(chains = 1, iter = 3000)
  set.seed(9)
  suppressMessages(
    shown <- estimate_diffusion(chain_obs,
      model = "FHN", chains = 1, iter = 3000, progress = TRUE, steps_per_interval = 3
    )
  )
  expect_identical(shown$draws, quiet$draws)
  expect_identical(KESOL:::native_progress_cleanup(), 0L)

  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  with_plan(future::sequential, {
    set.seed(9)
    quiet2 <- fit_chains(chains = 2, iter = 1000)
    set.seed(9)
    shown2 <- progressr::without_progress(estimate_diffusion(chain_obs,
      model = "FHN", iter = 1000, chains = 2, progress = TRUE, steps_per_interval = 3
    ))
  })
  expect_identical(shown2$draws, quiet2$draws)
})

test_that("a progress handler sees the iterations done, and stopping it ends the run cleanly", {
  settings <- function(n_iter) {
    estfun_args(as.matrix(chain_obs[c("x1", "x2")]), "FHN",
      pointsPerInterval = 4L, numIter = as.integer(n_iter),
      initValues = matrix(c(1, 0, 1, 0, 0.3, 0.3), 1), diffPriorCov = diag(10, 2),
      diffPropCov = diag(0.01, 2), driftPriorCov = diag(100, 4), driftMethod = 1L,
      latentStartVar = 100, pathCorr = 0.5, pointCorr = 0.5
    )
  }
  seen <- integer(0)
  set.seed(3)
  with_handler <- run_native(settings(40000), handler = function(done) seen <<- c(seen, done))
  set.seed(3)
  plain <- run_native(settings(40000))
  expect_identical(with_handler, plain)
  expect_gt(length(seen), 0)
  expect_true(all(diff(seen) > 0) && all(seen > 0 & seen <= 40000))

  t0 <- proc.time()[["elapsed"]]
  expect_error(
    run_native(settings(1e7), handler = function(done) stop("stopped by the handler")),
    "stopped by the handler"
  )
  expect_lt(proc.time()[["elapsed"]] - t0, 5)
  expect_identical(dim(run_native(settings(5))$states), c(6L, 6L))
})
