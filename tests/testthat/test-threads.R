# Threads inside a chain: the draws do not depend on the number of threads,
# a continued fit keeps its streams, and `threads` is checked.

# Designs whose units differ in kind: several series with gaps in either
# coordinate, one series longer than a unit with x2 hidden (the units of one
# colour then run together, and the sums are taken in pieces), under each
# kernel (interweave and collapse with their block moves).
thread_designs <- function() {
  long <- withr_seed(4, simulate_diffusion("FHN", theta = c(5, 0.1, 1.2, 0.5), sigma = c(0.4, 0.3),
    times = seq(0, by = 0.1, length.out = 700), max_step = 0.02))
  gappy <- function(seed, n) {
    p <- withr_seed(seed, simulate_diffusion("OU", theta = c(1, 0.2, -0.3, 1.5, 0.5, -0.5),
      sigma = c(0.4, 0.4), times = cumsum(c(0, withr_seed(seed, runif(n - 1, 0.05, 0.2)))),
      max_step = 0.02))
    d <- as.data.frame(p)[c("time", "x1", "x2")]
    d$x1[seq(3, n, by = 7)] <- NA
    d$x2[seq(2, n, by = 3)] <- NA
    d
  }
  several <- list(a = gappy(1, 90), b = gappy(2, 40), c = gappy(3, 5))
  ou_long <- withr_seed(6, simulate_diffusion("OU", theta = c(1, 0.5, -0.5, 1, 0, 0),
    sigma = c(0.5, 0.5), times = seq(0, by = 0.1, length.out = 3001), max_step = 0.02))
  noisy <- long[c("time", "x1")]
  noisy$x1 <- noisy$x1 + withr_seed(5, rnorm(nrow(noisy), 0, 0.05))
  list(
    list(label = "several series, collapse", obs = several, model = "OU", kernel = "collapse"),
    list(label = "several series, classic", obs = several, model = "OU", kernel = "classic"),
    list(label = "long series x2 hidden, collapse", obs = long[c("time", "x1")], model = "FHN",
      kernel = "collapse"),
    list(label = "long series x2 hidden, interweave, short blocks", obs = long[c("time", "x1")],
      model = "FHN", kernel = "interweave", proposal = list(block_size = 4)),
    list(label = "long series x2 hidden, classic", obs = long[c("time", "x1")], model = "FHN",
      kernel = "classic"),
    # measurement noise: its moves of the noise sd run on the iteration's
    # stream, the measured states inside their units
    list(label = "long series x2 hidden, x1 with its noise estimated", obs = noisy,
      model = "FHN", kernel = "collapse", noise = "estimate"),
    list(label = "several series, known noise", obs = several, model = "OU", kernel = "collapse",
      noise = c(x1 = 0.05)),
    # a series of more grid rows than a Kalman block (9000 at 3 steps per
    # interval): the OU ridge move's filter and draw run in blocks on the workers
    list(label = "series of Kalman blocks, OU x2 hidden, collapse", obs = ou_long[c("time", "x1")],
      model = "OU", kernel = "collapse"),
    # rho free: the hidden moves' statistics in their three channels over the
    # sum units, from the family's coefficients (x2 hidden) and in full at
    # every point (x1 hidden, in which the drift is not linear)
    list(label = "long series x2 hidden, rho, collapse", obs = long[c("time", "x1")],
      model = "FHN", kernel = "collapse", diffusion = "correlated"),
    list(label = "long series x1 hidden, rho, collapse", obs = long[c("time", "x2")],
      model = "FHN", kernel = "collapse", diffusion = "correlated")
  )
}

# The designs are small: without a lower work threshold a run would take one
# thread (see the test of the threads taken) and the workers would not run.
thread_fit <- function(design, threads, iter = 30, ...) {
  op <- options(KESOL.thread_min_rows = 0L)
  on.exit(options(op))
  estimate_diffusion(design$obs,
    model = design$model, kernel = design$kernel, proposal = design$proposal %||% list(),
    iter = iter, burnin = 10, chains = 1, tune = 20, seed = 11, progress = FALSE,
    steps_per_interval = 3, threads = threads, noise = design$noise,
    diffusion = design$diffusion %||% "diagonal", ...
  )
}

test_that("the draws are the same for 1, 2, 3 threads and for more threads than units", {
  for (design in thread_designs()) {
    ref <- thread_fit(design, 1)
    for (threads in c(2, 3, 6)) {
      got <- thread_fit(design, threads)
      label <- paste(design$label, "threads", threads)
      expect_identical(got$draws, ref$draws, label = label)
      expect_identical(got$latent, ref$latent, label = label)
      expect_identical(got$acceptance, ref$acceptance, label = label)
      expect_identical(got$proposal, ref$proposal, label = label)
    }
    # the run is a chain of its own: other seeds give other draws
    expect_false(identical(ref$draws, estimate_diffusion(design$obs,
      model = design$model, kernel = design$kernel, proposal = design$proposal %||% list(),
      iter = 30, burnin = 10, chains = 1, tune = 20, seed = 12, progress = FALSE,
      steps_per_interval = 3, noise = design$noise, diffusion = design$diffusion %||% "diagonal"
    )$draws), label = design$label)
  }
})

test_that("a fit continued with threads has the draws of one longer run on any threads", {
  design <- thread_designs()[[3]]
  whole <- thread_fit(design, 1, iter = 50)
  part <- update(thread_fit(design, 3, iter = 22), more = 28)
  expect_identical(part$draws, whole$draws)
  expect_identical(part$latent, whole$latent)
  expect_identical(part$acceptance, whole$acceptance)
  # update() keeps the fit's threads
  expect_identical(part$job$threads, 3L)
})

test_that("threads is a whole number >= 1, and more threads than cores warn", {
  obs <- ui_path("OU", n = 12)
  for (bad in list(0, 1.5, "2", c(1, 2), NA)) {
    expect_error(estimate_diffusion(obs, model = "OU", iter = 20, chains = 1, threads = bad),
      class = "kesol_error_argument", label = format(bad)
    )
  }
  old <- options(KESOL.cores = 1)
  on.exit(options(old))
  expect_warning(
    estimate_diffusion(obs, model = "OU", iter = 20, chains = 1, tune = FALSE, threads = 2,
      progress = FALSE),
    class = "kesol_warning_threads"
  )
  # chains run one after another (no future plan of several workers): one at a time counts
  options(KESOL.cores = 2, KESOL.use_future = FALSE)
  expect_no_warning(estimate_diffusion(obs, model = "OU", iter = 20, chains = 3, tune = FALSE,
    threads = 2, progress = FALSE))
})

test_that("the sampler takes more than one thread only on streams of its own", {
  pb <- problem_from_estfun(estfun_args(small_obs(40, 1)), iter = 20L)
  pb$threads <- 2L
  set.seed(3)
  expect_error(kcall("kesol_sample", pb), "own streams")
  # on streams the draws leave R's generator alone and repeat from the seed
  pb$seed <- c(7, 123456789)
  before <- rng_state()
  a <- kcall("kesol_sample", pb)
  expect_identical(rng_state(), before)
  pb$threads <- 1L
  expect_identical(kcall("kesol_sample", pb), a)
  for (bad in list(c(1, 2^32), c(-1, 0), 1, c(0.5, 1))) {
    pb$seed <- bad
    expect_error(kcall("kesol_sample", pb), "seed must be two whole numbers", label = format(bad))
  }
})

test_that("a run takes no more threads than its units and its work can use, with the same draws", {
  # x1 observed, x2 hidden; pointsPerInterval 4: 3 grid rows per interval
  one <- function(n, seed) problem_from_estfun(estfun_args(small_obs(n, 1, seed), model = "FHN"),
                                               iter = 15L)$series[[1]]
  base <- problem_from_estfun(estfun_args(small_obs(8, 1), model = "FHN"), iter = 15L)
  base$seed <- c(3, 99)
  cases <- list(
    # two series of 8 times: one path unit each, 2 x 22 grid rows
    list(series = list(one(8, 1), one(8, 2)), threads = 3L, min_rows = NULL, used = 1L),
    list(series = list(one(8, 1), one(8, 2)), threads = 3L, min_rows = 0L, used = 2L),
    # one series of 200 times: 7 units, 4 of the even colour, 598 grid rows
    list(series = list(one(200, 3)), threads = 3L, min_rows = NULL, used = 1L),
    list(series = list(one(200, 3)), threads = 3L, min_rows = 100L, used = 3L),
    list(series = list(one(200, 3)), threads = 3L, min_rows = 299L, used = 2L),
    list(series = list(one(200, 3)), threads = 6L, min_rows = 0L, used = 4L)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    pb <- base
    pb$series <- cs$series
    pb$thread_min_rows <- cs$min_rows
    pb$threads <- 1L
    ref <- kcall("kesol_sample", pb)
    pb$threads <- cs$threads
    got <- kcall("kesol_sample", pb)
    expect_identical(got$threads_used, cs$used, label = paste("case", k))
    expect_identical(ref$threads_used, 1L, label = paste("case", k))
    same <- setdiff(names(ref), "threads_used")
    expect_identical(got[same], ref[same], label = paste("case", k))
    }
  })

test_that("no two units of work draw from the same stream: path units, first noise and the iteration's own", {
  old <- options(KESOL.use_future = FALSE)
  on.exit(options(old))
  designs <- thread_designs()[c(1, 3, 7, 8)]
  for (design in designs) {
    label <- design$label
    kernel("stream_log_start")
    fit <- estimate_diffusion(design$obs,
      model = design$model, kernel = design$kernel, iter = 20, burnin = 5, chains = 2,
      tune = 10, seed = 11, progress = FALSE, steps_per_interval = 3, threads = 2,
      noise = design$noise
    )
    fit <- update(fit, more = 10)
    log <- kernel("stream_log_stop")
    # every kind of unit was made: path units of both colours (none where
    # "OU"'s ridge move draws the path in place of the path moves), the
    # first bridge noise, the moves of the whole state, and the Kalman
    # blocks of a long series
    ridge <- design$model == "OU" && design$kernel == "collapse" && is.null(design$noise)
    blocks <- if (grepl("Kalman blocks", label)) 4 else integer()
    expect_setequal(unique(log$kind), c(if (!ridge) 1, 2:3, blocks))
    if (!ridge) expect_setequal(unique(log$colour[log$kind == 1]), 0:1)
    # the streams themselves (their first state word) and their keys are all
    # distinct, over chains, pilot runs, main runs and the continued run
    expect_identical(anyDuplicated(log$word), 0L, label = label)
    expect_identical(anyDuplicated(log[c("seed", "iter", "unit")]), 0L, label = label)
    # one stream of the whole state per iteration of a run, and path units
    # in every one (in none where the ridge move draws the path)
    per_iter <- split(log$kind, paste(log$seed, log$iter))
    expect_true(all(vapply(per_iter, function(k) sum(k == 3) == 1 && any(k == 1) != ridge,
      logical(1))), label = label)
  }
})

test_that("the ridge move of \"OU\" in place of the path moves, which it would undo, changes no draw", {
  old <- options(KESOL.use_future = FALSE)
  on.exit(options(old))
  # several series with gaps in both coordinates; one long series of
  # Kalman blocks with x2 hidden, on 2 threads; x2 hidden in a short one
  designs <- thread_designs()[c(1, 8)]
  short <- withr_seed(7, simulate_diffusion("OU", theta = c(1, 1, -1, 1, 0, 0), sigma = c(0.3, 0.3),
    times = seq(0, 4, by = 0.1), max_step = 0.02))
  designs[[3]] <- list(label = "x2 hidden", obs = short[c("time", "x1")], model = "OU",
    kernel = "collapse")
  for (design in designs) {
    fit_it <- function(before) {
      op <- options(KESOL.path_before_ridge = before)
      on.exit(options(op))
      fit <- estimate_diffusion(design$obs, model = design$model, kernel = design$kernel,
        iter = 30, burnin = 10, chains = 2, tune = 10, seed = 3, progress = FALSE,
        steps_per_interval = 3, threads = 2)
      update(fit, more = 10)
    }
    ref <- fit_it(TRUE)
    got <- fit_it(FALSE)
    label <- design$label
    expect_identical(got$draws, ref$draws, label = label)
    expect_identical(got$latent, ref$latent, label = label)
    # the path moves ran in the reference only: there their rates, here none
    # (no row of the acceptance table, the proposals left as they were)
    expect_true(all(ref$acceptance$path > 0), label = label)
    expect_true(all(is.na(got$acceptance$path)), label = label)
    expect_false("path (per interval)" %in% rownames(summary(got)$acceptance), label = label)
    expect_true("path (per interval)" %in% rownames(summary(ref)$acceptance), label = label)
    expect_true(all(vapply(got$proposal, function(p) p$path_corr, numeric(1)) ==
      ref$settings$proposal$path_corr), label = label)
    expect_true(all(is.na(got$tuning[[1]]$rate[got$tuning[[1]]$update == "path"])), label = label)
  }
})
