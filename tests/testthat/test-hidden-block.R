# The collapsing kernel's block move of a hidden coordinate: its grid path
# drawn in one block given the other coordinate's, sigma and theta moved with
# it integrated out.

block_fit <- function(obs, block, seed = 7, ...) {
  old <- options(KESOL.hidden_block = block)
  on.exit(options(old))
  set.seed(seed)
  estimate_diffusion(obs, model = "FHN", chains = 1, progress = FALSE, ...)
}

test_that("with x2 hidden the block move runs, follows the seed and breaks sigma2's tie to the path", {
  set.seed(3)
  obs <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                            times = seq(0, 5.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
  on <- block_fit(obs, TRUE, iter = 1500, tune = FALSE)
  off <- block_fit(obs, FALSE, iter = 1500, tune = FALSE)
  expect_false(identical(on$draws, off$draws))
  expect_identical(block_fit(obs, TRUE, iter = 40, tune = FALSE)$draws,
                   block_fit(obs, TRUE, iter = 40, tune = FALSE)$draws)
  # the hidden path's spread and sigma2 move together under point moves;
  # drawn in one block with sigma2 moved beside it, the chain of sigma2
  # forgets faster
  lag <- function(fit, k) {
    x <- fit$draws[, 1, "sigma2"]
    stats::acf(x, plot = FALSE, lag.max = k)$acf[k + 1]
  }
  expect_lt(lag(on, 10), lag(off, 10))
  expect_lt(lag(on, 10), 0.6)
})

test_that("both coordinates observed or only a few values missing: the block move draws nothing", {
  set.seed(4)
  path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                             times = seq(0, 2.9, by = 0.1), max_step = 0.01)
  gappy <- path[c("time", "x1", "x2")]
  gappy$x2[c(4, 9, 20)] <- NA
  for (obs in list(path[c("time", "x1", "x2")], gappy)) {
    expect_identical(block_fit(obs, TRUE, iter = 100, tune = FALSE)$draws,
                     block_fit(obs, FALSE, iter = 100, tune = FALSE)$draws)
  }
})

test_that("the block move is on by default and options(KESOL.hidden_block = FALSE) turns it off", {
  set.seed(5)
  obs <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                            times = seq(0, 2.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
  fit_default <- function() {
    old <- options(KESOL.hidden_block = NULL)
    on.exit(options(old))
    set.seed(7)
    estimate_diffusion(obs, model = "FHN", chains = 1, progress = FALSE, iter = 60, tune = FALSE)
  }
  default <- fit_default()
  expect_identical(default$draws, block_fit(obs, TRUE, iter = 60, tune = FALSE)$draws)
  expect_false(identical(default$draws, block_fit(obs, FALSE, iter = 60, tune = FALSE)$draws))
  # beyond 8192 grid rows (here 1000 times of 10 rows) it is off by default,
  # so that its filter on one thread does not hold back the threads; asked
  # for, it runs
  long <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                             times = seq(0, 99.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
  obs <- long
  default <- fit_default()$draws[1:20, , , drop = FALSE]
  expect_identical(default, block_fit(long, FALSE, iter = 60, tune = FALSE)$draws[1:20, , , drop = FALSE])
  expect_false(identical(default, block_fit(long, TRUE, iter = 60, tune = FALSE)$draws[1:20, , , drop = FALSE]))
})

test_that("with a noise sd estimated the block move is off unless asked for", {
  set.seed(6)
  obs <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                            times = seq(0, 2.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
  obs$x1 <- obs$x1 + stats::rnorm(nrow(obs), 0, 0.05)
  fit <- function(block) {
    old <- options(KESOL.hidden_block = block)
    on.exit(options(old))
    set.seed(7)
    estimate_diffusion(obs, model = "FHN", chains = 1, progress = FALSE, iter = 60, tune = FALSE,
                       noise = "estimate")$draws
  }
  expect_identical(fit(NULL), fit(FALSE))
  expect_false(identical(fit(NULL), fit(TRUE)))
})
