# The sampler against its step-by-step re-derivation, its invariants, shapes,
# refusals and interruption.

expect_same_chains <- function(got, ref) {
  # A drift that is not updated is reported as the 1 x 1 placeholder.
  if (identical(dim(got$Drift), c(1L, 1L))) {
    expect_equal(got$Drift, matrix(0))
    expect_true(all(t(ref$Drift) == ref$Drift[1, ]))
  } else {
      expect_equal(got$Drift, ref$Drift, tolerance = 1e-8)
  }
  expect_equal(got$Diff, ref$Diff, tolerance = 1e-8)
  expect_identical(unname(got$PathAcc), ref$PathAcc)
}

test_that("the first iterations follow the re-derived draws", {
  cases <- list(
    list(obs = small_obs(5, 2), model = "OU"),
    list(obs = small_obs(5, 1), model = "OU"),
    list(obs = small_obs(4, 1), model = "FHN"),
    list(obs = small_obs(3, 1) + 1, model = "CIR"),
    list(obs = small_obs(4, 2) + 1, model = "CIR", pathCorr = 0),
    list(obs = small_obs(6, 1), model = "OU", driftMethod = 1L),
    list(obs = small_obs(5, 2), model = "FHN", driftMethod = 0L),
    list(obs = small_obs(4, 1) + 1, model = "CIR", driftMethod = 1L)
  )
  for (cs in cases) {
    args <- do.call(estfun_args, cs)
    set.seed(3)
    got <- run_estfun(args)
    after_got <- runif(1)
    set.seed(3)
    ref <- run_reference(args)
    after_ref <- runif(1)
    expect_same_chains(got, ref)
    expect_identical(after_got, after_ref)
    expect_identical(as.vector(got$DiffAcc), ref$DiffAcc)
    expect_identical(as.vector(got$DriftAcc), ref$DriftAcc)
    if (ncol(cs$obs) == 1) {
      expect_equal(got$LatentPath, ref$LatentPath, tolerance = 1e-10)
      expect_identical(unname(got$PathAccPoints), ref$PathAccPoints)
    }
  }
})

test_that("fixed parameters are held and draw what the order says", {
  p <- 6
  all_drift_last <- rbind(c(1:6, 7), c(rep(0.2, 6), 0.9), c(rep(1, 6), 2))
  theta1_sigma2 <- rbind(c(1, 8), c(0.3, 1.1), c(1, 2))
  for (fixed in list(all_drift_last, theta1_sigma2)) {
    args <- estfun_args(small_obs(4, 1), fixedParams = fixed, numIter = 6L)
    set.seed(5)
    got <- run_estfun(args)
    set.seed(5)
    ref <- run_reference(args)
    expect_same_chains(got, ref)
  }
})

test_that("proposals equal to the current state are always accepted", {
  # pathCorr = 1 keeps the noise; every drift parameter fixed but not listed
  # first; both coefficients fixed but not listed last.
  drift_not_first <- rbind(c(1:5, 0, 6), c(rep(0.3, 5), 0, 0.3), c(rep(1, 5), 0, 1))
  diff_not_last <- rbind(c(7, 8, 1, 2), c(0.9, 1.1, 0.5, 0.5), c(2, 2, 1, 1))
  args <- estfun_args(small_obs(5, 1), pathCorr = 1, numIter = 30L,
                      fixedParams = drift_not_first)
  r <- run_estfun(args)
  expect_true(all(r$PathAcc == 1))
  expect_true(all(r$DriftAcc == 1))
  expect_true(all(r$Drift == 0.3))
  args <- estfun_args(small_obs(5, 2), numIter = 30L, fixedParams = diff_not_last)
  r <- run_estfun(args)
  expect_true(all(r$DiffAcc == 1))
  expect_true(all(r$Diff[, 1] == 0.9) && all(r$Diff[, 2] == 1.1))
  expect_true(all(r$Drift[, 1:2] == 0.5))
})

test_that("result shapes and placeholders follow the run length and settings", {
  shape <- function(r) lapply(r[c("Drift", "Diff", "PathAcc", "PathAccPoints",
                                  "LatentPath", "DiffAcc", "DriftAcc")], dim)
  o1 <- small_obs(3, 1)
  o2 <- small_obs(3, 2)
  r <- run_estfun(estfun_args(o1, numIter = 0L))
  expect_equal(shape(r), list(Drift = c(1L, 6L), Diff = c(1L, 2L), PathAcc = c(2L, 0L),
                              PathAccPoints = c(3L, 0L), LatentPath = c(3L, 1L),
                              DiffAcc = c(0L, 1L), DriftAcc = c(0L, 1L)))
  r <- run_estfun(estfun_args(o2, numIter = 3L, driftMethod = 0L,
                              fixedParams = rbind(c(1:6, 7, 8), c(rep(0.1, 6), 1, 1),
                                                  c(rep(1, 6), 2, 2))))
  expect_identical(r$flag, TRUE)
  expect_equal(shape(r), list(Drift = c(1L, 1L), Diff = c(1L, 1L), PathAcc = c(2L, 3L),
                              PathAccPoints = c(1L, 1L), LatentPath = c(1L, 1L),
                              DiffAcc = c(1L, 1L), DriftAcc = c(0L, 0L)))
  expect_true(is.integer(r$PathAcc) && is.integer(r$DiffAcc))
  expect_equal(r$Drift, matrix(0))
  expect_equal(r$PathAccPoints, matrix(0L))

  small <- estfun_args(small_obs(2, 2), pointsPerInterval = 2L)
  set.seed(1)
  full <- run_estfun(modifyList(small, list(numIter = 10000L)))
  expect_equal(nrow(full$Drift), 10001)
  set.seed(1)
  thinned <- run_estfun(modifyList(small, list(numIter = 10001L)))
  expect_equal(nrow(thinned$Drift), 999)
  expect_equal(ncol(thinned$PathAcc), 999)
  expect_identical(thinned$Drift, full$Drift[seq(1, 9981, by = 10), ])
  expect_identical(thinned$PathAcc, full$PathAcc[, seq(1, 9981, by = 10), drop = FALSE])
})

test_that("the interface's entry returns Estfun's chains, every k-th entry without a cap", {
  fixed_cases <- list(
    none = matrix(0, 1, 1),
    theta1_sigma2 = rbind(c(1, 8), c(0.3, 1.1), c(1, 2)),
    all = rbind(c(1:6, 7, 8), c(rep(0.1, 6), 1, 1), c(rep(1, 6), 2, 2))
  )
  for (name in names(fixed_cases)) {
    fx <- fixed_cases[[name]]
    args <- estfun_args(small_obs(3, 1), numIter = 25L, fixedParams = fx)
    set.seed(9)
    all <- run_estfun(args)
    # a block that is not updated keeps its starting values with the fixed ones
    start <- args$initValues[1, ]
    if (nrow(fx) == 3) start[fx[1, ]] <- fx[2, ]
    states <- cbind(
      if (length(all$Drift) == 1) matrix(start[1:6], 26, 6, byrow = TRUE) else all$Drift,
      if (length(all$Diff) == 1) matrix(start[7:8], 26, 2, byrow = TRUE) else all$Diff
    )
    for (k in c(1L, 4L)) {
      set.seed(9)
      got <- run_native(args, keep = k)
      kept <- seq(1, 26, by = k)
      recs <- seq(1, 25, by = k)
      expect_identical(got$states, states[kept, ], info = name)
      expect_identical(got$latent, t(all$LatentPath[, kept]), info = name)
      expect_identical(got$path_acc, t(all$PathAcc[, recs, drop = FALSE]), info = name)
      expect_identical(got$latent_acc, t(all$PathAccPoints[, recs]), info = name)
      expect_identical(got$diffusion_acc, if (length(all$Diff) > 1) all$DiffAcc[recs, 1], info = name)
      expect_identical(got$drift_acc, if (length(all$DriftAcc) > 0) all$DriftAcc[recs, 1], info = name)
    }
  }
})

test_that("bad settings are refused before any draw", {
  base <- estfun_args(small_obs(4, 1))
  bad <- list(
    list(model = "ou", msg = "unknown model \"ou\""),
    list(observations = small_obs(1, 1), msg = "at least 2 rows"),
    list(observations = cbind(small_obs(3, 2), 1), msg = "one or two columns"),
    list(pointsPerInterval = 1L, msg = "pointsPerInterval"),
    list(driftMethod = 3L, msg = "driftMethod"),
    list(pathCorr = 1.5, msg = "pathCorr"),
    list(pathCorr = NaN, msg = "pathCorr"),
    list(pointCorr = -2, msg = "pointCorr"),
    list(latentStartVar = 0, msg = "latentStartVar"),
    list(fixedParams = rbind(7, 0, 2), msg = "must be positive"),
    list(numIter = -1L, msg = "numIter")
  )
  for (b in bad) {
    msg <- b$msg
    b$msg <- NULL
    set.seed(2)
    before <- .Random.seed
    expect_error(run_estfun(modifyList(base, b)), msg, fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
  # Unused settings are not checked: pointCorr when both coordinates are seen.
  expect_no_error(run_estfun(estfun_args(small_obs(3, 2), pointCorr = 5, numIter = 1L)))
})

test_that("a long run stops on a time limit and leaves R usable", {
  args <- estfun_args(small_obs(30, 1), numIter = 10000000L)
  started <- Sys.time()
  # R reports the time limit on the console when the sampler polls for it.
  capture.output(type = "message", res <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    run_estfun(args)
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e)))
  setTimeLimit()
  expect_true(identical(res, "interrupted") || grepl("time limit", res))
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 5)
  expect_equal(dim(run_estfun(estfun_args(small_obs(3, 1), numIter = 2L))$Drift), c(3L, 6L))
})

test_that("long chains recover the parameters of simulated data", {
  sim <- function(N, start, dt, theta, K, model) {
    kcall("DiffSim", N, matrix(start, 1), dt, matrix(theta, 1), K, 1L, 1, model)
  }
  fit <- function(obs, delta, model, init, N, m) {
    p <- length(init) - 2
    run_estfun(estfun_args(obs, model, obsSpacing = delta, initValues = matrix(init, 1),
                           numIter = as.integer(N), pointsPerInterval = m,
                           diffPriorCov = diag(2) * 4, diffPropCov = diag(2) * 0.005,
                           driftPriorCov = diag(p) * 100, driftMethod = 1L,
                           latentInit = matrix(0, 1, 1), latentStartVar = 4,
                           pathCorr = 0.5, pointCorr = 0.5))
  }
  check <- function(r, truth, burn) {
    d <- cbind(r$Drift, r$Diff)[-seq_len(burn), ]
    z <- (colMeans(d) - truth) / apply(d, 2, sd)
    expect_true(all(abs(z) < 4), info = paste(round(z, 2), collapse = " "))
    for (acc in list(r$PathAcc, r$DiffAcc)) expect_true(mean(acc) > 0.05 && mean(acc) < 0.95)
  }
  # "OU", both coordinates observed every 0.5 time units.
  set.seed(1)
  th <- c(2, 0.5, -0.5, 1.5, 1, -1)
  x <- sim(4001, c(0.5, -0.5), 0.025, th, diag(c(0.5, 0.7)), "OU")
  r <- fit(x[seq(1, 4001, by = 20), ], 0.5, "OU", c(rep(0.3, 6), 1, 1), 1500, 6L)
  check(r, c(th, 0.5, 0.7), 300)
  # "FHN", first coordinate only, every 0.1 time units; the hidden coordinate
  # is recovered too.
  set.seed(3)
  th <- c(10, 0, 1.5, 0.8)
  x <- sim(60001, c(0, 0), 0.0005, th, diag(c(0.3, 0.4)), "FHN")
  keep <- seq(1, 60001, by = 200)
  r <- fit(x[keep, 1, drop = FALSE], 0.1, "FHN", c(5, 0.5, 1, 0.5, 0.5, 0.5), 3000, 6L)
  check(r, c(th, 0.3, 0.4), 1000)
  expect_true(mean(r$PathAccPoints) > 0.05 && mean(r$PathAccPoints) < 0.95)
  expect_gt(cor(rowMeans(r$LatentPath[, -(1:1000)]), x[keep, 2]), 0.9)
})

test_that("with both coordinates observed and sigma fixed the chains are unchanged", {
  # Recorded before the path refresh after the point moves, the Jacobian of
  # the sigma move and the corrected "CIR" direct draws: none of them may
  # touch this pattern (the "CIR" case uses the random walk).
  cases <- readRDS(test_path("fixtures", "both-observed-sigma-fixed.rds"))
  for (cs in cases) {
    set.seed(cs$seed)
    expect_identical(run_estfun(cs$args), cs$result)
  }
})
