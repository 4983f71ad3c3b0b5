# Path log likelihood ratio: Radon and radon_rows (the in-place form the
# sampler calls), called as kernels.

radon <- function(path, theta, s1, s2, span, model) {
  if (!is.matrix(theta)) theta <- matrix(theta, 1)
  kernel("radon", path, theta, s1, s2, span, model)
}
radon_rows <- function(path, first, n, theta, model, s1, s2, span) {
  kernel("radon_rows", path, as.integer(first), as.integer(n), matrix(theta, 1), model, s1, s2, span)
}
drift <- function(x, theta, model) {
  drop(kernel("driftfun", x[1], x[2], matrix(theta, 1), model))
}

# The likelihood ratio step by step, left-end drift, in the kernel's order of
# operations (x = F y and h = F^-1 b, or the "CIR" transform).
radon_ref <- function(path, theta, s1, s2, span, model) {
  N <- nrow(path)
  if (N <= 1) return(0)
  dt <- span / (N - 1)
  s <- c(s1, s2)
  I <- 0
  E <- 0
  for (j in 2:N) {
    y <- path[j - 1, ]
    if (model == "CIR") {
      b <- drift(((s * y) * (s * y)) * 0.25, theta, model)
      h <- 0.5 * ((1 / y) * ((b * 4 - s * s) / (s * s)))
    } else {
      h <- drift(s * y, theta, model) / s
    }
    dY <- path[j, ] - y
    I <- I + (dY[1] * h[1] + dY[2] * h[2])
    E <- E + dt * (h[1] * h[1] + h[2] * h[2])
  }
  I - E * 0.5
}

test_that("constant drift gives the worked values and the telescoped form", {
  path <- rbind(c(0, 0), c(1, 0), c(1, 1))
  th <- c(0, 0, 0, 0, 1, 2)
  expect_identical(radon(path, th, 1, 1, 2, "OU"), matrix(-2))
  expect_identical(radon(path, th, 2, 1, 2, "OU"), matrix(-1.75))

  set.seed(3)
  y <- random_path("OU", 200, shrink = 4)
  h <- c(1, 2) / c(0.7, 1.3)
  expect_equal(radon(y, th, 0.7, 1.3, 5, "OU")[1, 1],
               sum(h * (y[200, ] - y[1, ])) - 0.5 * 5 * sum(h^2), tolerance = 1e-12)
})

test_that("every model gives the step-by-step sum, and radon_rows the same value in place", {
  set.seed(5)
  for (m in names(n_par)) {
    y <- random_path(m, 60, shrink = 4)
    th <- rnorm(n_par[[m]])
    s <- exp(rnorm(2, sd = 0.5))
    v <- radon(y, th, s[1], s[2], 2.3, m)[1, 1]
    expect_identical(v, radon_ref(y, th, s[1], s[2], 2.3, m), info = m)
    expect_identical(radon_rows(y, 0, 60, th, m, s[1], s[2], 2.3), v, info = m)
    # A block of rows read in place equals the block copied out.
    expect_identical(radon_rows(y, 17, 12, th, m, s[1], s[2], 0.4),
                     radon(y[18:29, ], th, s[1], s[2], 0.4, m)[1, 1], info = m)
  }
})

test_that("\"CIR\" with a drift that vanishes has h_k = -1 / (2 y_k)", {
  set.seed(8)
  y <- random_path("CIR", 40, shrink = 4)
  dt <- 1.5 / 39
  y0 <- y[-40, ]
  dY <- y[-1, ] - y0
  expected <- sum(-(dY[, 1] / (2 * y0[, 1]) + dY[, 2] / (2 * y0[, 2]))) -
    0.5 * dt * sum(1 / (4 * y0[, 1]^2) + 1 / (4 * y0[, 2]^2))
  expect_equal(radon(y, rep(0, 6), 0.6, 1.7, 1.5, "CIR")[1, 1], expected, tolerance = 1e-12)
})

test_that("fewer than two rows give exactly 0 without evaluating drift or solve", {
  # A parameter row of the wrong length and zero coefficients would fail at
  # the first step; without a step nothing fails.
  for (y in list(matrix(0, 0, 2), matrix(c(0.3, 0.4), 1), matrix(1, 1, 1), matrix(0, 0, 0))) {
    for (m in names(n_par)) {
      expect_identical(radon(y, c(1, 2), 0, 0, 1, m), matrix(0))
    }
  }
  expect_identical(radon_rows(matrix(1, 5, 2), 2, 1, rep(1, 4), "FHN", 0, 0, 1), 0)
})

test_that("failures follow the first step's order of operations", {
  y <- rbind(c(0.5, 1), c(1, 1.5), c(1.5, 2))
  th6 <- rep(0.1, 6)
  cases <- list(
    list(y, th6, 0, 1, "OU", "std::runtime_error", "solve(): solution not found"),
    list(y, th6, 1, 0, "CIR", "std::runtime_error", "solve(): solution not found"),
    # For "CIR" the system is F F, whose diagonal underflows to zero here.
    list(y, th6, 1e-200, 1, "CIR", "std::runtime_error", "solve(): solution not found"),
    list(y[, 1, drop = FALSE], th6, 1, 1, "OU", "std::out_of_range",
         "Mat::operator(): index out of bounds"),
    list(y[, 1, drop = FALSE], th6, 0, 1, "OU", "std::out_of_range",
         "Mat::operator(): index out of bounds"),
    list(cbind(y, 0), th6, 1, 1, "FHN5", "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 1x7 and 6x2"),
    list(cbind(y, 0), rep(0.1, 5), 1, 1, "FHN5", "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x1"),
    list(y, rep(0.1, 5), 0, 1, "OU", "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 1x6 and 7x2")
  )
  for (cs in cases) {
    expect_kesol_error(radon(cs[[1]], cs[[2]], cs[[3]], cs[[4]], 1, cs[[5]]), cs[[7]], cs[[6]])
  }
  expect_kesol_error(radon(y, th6, 1, 1, 1, "cir"),
                     'unknown model "cir": expected "OU", "CIR", "FHN" or "FHN5"',
                     "std::invalid_argument", echo = FALSE)
  # Zero coordinates of a "CIR" path are not guarded: the value is not finite.
  expect_false(is.finite(radon(rbind(c(0, 1), c(1, 1)), th6, 1, 1, 1, "CIR")[1, 1]))
})
