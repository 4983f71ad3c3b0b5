# Brownian bridges: the algorithm, the two forms, edge cases, failures and law.

test_that("BBSim follows the re-derived algorithm in any dimension", {
  cases <- list(
    list(start = c(0, 1), end = c(2, -1), np = 4, f = matrix(c(1, 0.5, 0, 2), 2), t1 = 2, t0 = 0.5),
    list(start = c(1, 2, 3), end = c(0, 0, 0), np = 6, f = diag(3) * 0.3, t1 = 1, t0 = 0),
    list(start = 5, end = -5, np = 7, f = matrix(2), t1 = 3, t0 = 1)
  )
  for (cs in cases) {
    d <- length(cs$start)
    set.seed(21)
    got <- kcall("BBSim", matrix(cs$start, 1), matrix(cs$end, 1), cs$np, cs$f, cs$t1, cs$t0,
                 1L, as.integer(d))
    after <- runif(1)
    set.seed(21)
    ref <- r_bridge(cs$start, cs$end, cs$np, cs$f, cs$t1 - cs$t0)
    expect_equal(got, ref, tolerance = 1e-15)
    expect_identical(got[1, ], cs$start)
    expect_identical(after, runif(1))
  }
})

test_that("the sampler's bridge equals BBSim with the unit factor", {
  set.seed(5)
  a <- kernel("bbsimint", matrix(0, 1, 2), matrix(0, 1, 2), 7, 1, 1, 0.4, 0)
  set.seed(5)
  b <- kcall("BBSim", matrix(0, 1, 2), matrix(0, 1, 2), 7, diag(2), 0.4, 0, 1L, 2L)
  expect_identical(a, b)
  expect_identical(a[7, ], c(0, 0))
})

test_that("short and degenerate bridges", {
  set.seed(1)
  before <- .Random.seed
  one <- kcall("BBSim", matrix(c(3, 4), 1), matrix(0, 1, 2), 1, diag(2), 1, 0, 1L, 2L)
  expect_identical(one, matrix(c(3, 4), 1))
  expect_identical(.Random.seed, before)
  two <- kcall("BBSim", matrix(c(3, 4), 1), matrix(c(1, 1), 1), 2, diag(2), 1, 0, 1L, 2L)
  expect_identical(two, rbind(c(3, 4), (c(1, 1) - c(3, 4)) + c(3, 4)))
  line <- kcall("BBSim", matrix(0, 1, 1), matrix(1, 1, 1), 5, diag(1), 2, 2, 1L, 1L)
  expect_equal(drop(line), seq(0, 1, by = 0.25), tolerance = 1e-15)
})

test_that("bad bridges fail with the library's messages, before drawing where they can", {
  s <- matrix(0, 1, 2)
  cases <- list(
    list(np = 0.5, msg = "Mat::row(): index out of bounds", drawn = FALSE),
    list(np = NaN, msg = "Mat::row(): index out of bounds", drawn = FALSE),
    list(np = -1, msg = "Mat::init(): requested size is too large", drawn = FALSE),
    list(np = 3.5, msg = "Mat::row(): index out of bounds", drawn = FALSE),
    list(np = 1e12, msg = "Mat::init(): requested size is too large", drawn = FALSE),
    list(np = Inf, msg = "Mat::init(): requested size is too large", drawn = FALSE),
    list(dim = 100000L, msg = "Mat::init(): requested size is too large", drawn = FALSE),
    list(dim = -1L, msg = "Mat::init(): requested size is too large", drawn = FALSE),
    list(start = matrix(0, 2, 2), msg = "copy into submatrix: incompatible matrix dimensions: 1x2 and 2x2", drawn = FALSE),
    list(end = matrix(0, 1, 3), msg = "subtraction: incompatible matrix dimensions: 1x3 and 1x2", drawn = TRUE),
    list(f = matrix(1, 3, 2), msg = "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x2", drawn = TRUE),
    list(f = matrix(1, 2, 3), msg = "addition: incompatible matrix dimensions", drawn = TRUE)
  )
  for (cs in cases) {
    a <- list(start = s, end = s, np = 4, f = diag(2), dim = 2L)
    a[names(cs)] <- cs
    set.seed(3)
    before <- .Random.seed
    expect_output(expect_error(
      kcall("BBSim", a$start, a$end, a$np, a$f, 1, 0, 1L, a$dim), cs$msg, fixed = TRUE,
      class = "C++Error"), "error: ")
    expect_identical(identical(.Random.seed, before), !cs$drawn)
  }
})

test_that("bridges have the Brownian bridge law", {
  # 4000 independent coordinates of one call; point k of a bridge over T with
  # N points has mean start + (end - start) t / T and variance t (T - t) / T.
  set.seed(99)
  d <- 4000L
  x <- kcall("BBSim", matrix(1, 1, d), matrix(3, 1, d), 5, diag(d), 2, 0, 1L, d)
  t <- c(0.5, 1, 1.5)
  for (k in 1:3) {
    v <- x[k + 1, ]
    expect_lt(abs(mean(v) - (1 + 2 * t[k] / 2)) / sqrt(t[k] * (2 - t[k]) / 2 / d), 4)
    expect_lt(abs(var(v) / (t[k] * (2 - t[k]) / 2) - 1), 4 * sqrt(2 / d))
  }
  expect_lt(abs(cor(x[2, ], x[4, ]) - sqrt((0.5 * 0.5) / (1.5 * 1.5))), 0.06)
})

test_that("a general factor gives the increment covariance t(F) %*% F", {
  set.seed(7)
  f <- matrix(c(1, 0.8, 0, 0.6), 2)
  mid <- t(replicate(3000, kcall("BBSim", matrix(0, 1, 2), matrix(0, 1, 2), 3, f, 2, 0,
                                 1L, 2L)[2, ]))
  # The middle of a bridge over [0, 2] has covariance (1 * 1 / 2) t(F) F.
  expect_equal(cov(mid), 0.5 * crossprod(f), tolerance = 0.1)
  expect_lt(max(abs(colMeans(mid))), 0.05)
})
