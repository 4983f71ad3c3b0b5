# Drift posterior, called as a kernel. The result is p x (p + 1): column 1 the
# mean, columns 2..p+1 the covariance.

pdd <- function(path, dt, s1, s2, p, model) {
  kernel("post_dist_drift", path, dt, s1, s2, as.integer(p), model)
}
basis <- function(model, x1, x2) kernel("basis", model, x1, x2)

seqsum <- function(v) Reduce(`+`, v, 0)
# Two interleaved accumulators over linear (column-major) order.
sum2 <- function(v) seqsum(v[c(TRUE, FALSE)]) + seqsum(v[c(FALSE, TRUE)])

# Information matrix P and score g from the path, summed in the order the
# kernel sums: the products phi_k w phi_j (and phi_k w D) over the (n-1) x 2
# elements in column-major order. "CIR" sums a three-factor product with two
# accumulators; the other models sum a product of two stored matrices, which
# is a dot product: two accumulators up to 32 elements, the BLAS dot (left to
# right for the reference BLAS) above.
post_ref <- function(path, dt, s1, s2, model) {
  L <- nrow(path) - 1
  X <- path[seq_len(L), , drop = FALSE]
  Bs <- lapply(seq_len(L), function(i) basis(model, X[i, 1], X[i, 2]))
  K <- nrow(Bs[[1]])
  phi <- lapply(seq_len(K), function(k) cbind(vapply(Bs, `[`, 0, k, 1), vapply(Bs, `[`, 0, k, 2)))
  D <- path[-1, , drop = FALSE] - X
  w <- if (model == "CIR") {
    cbind(1 / ((s1 * s1) * X[, 1]), 1 / ((s2 * s2) * X[, 2]))
  } else {
    matrix(rep(c(1 / (s1 * s1), 1 / (s2 * s2)), each = L), L)
  }
  total <- if (model == "CIR" || 2 * L <= 32) sum2 else seqsum
  A <- matrix(0, K, K)
  Bv <- numeric(K)
  for (k in seq_len(K)) {
    G <- phi[[k]] * w
    for (j in seq_len(k)) A[k, j] <- dt * total(as.vector(G * phi[[j]]))
    Bv[k] <- total(as.vector(G * D))
  }
  P <- A[-1, -1]
  P[upper.tri(P)] <- t(P)[upper.tri(P)]
  list(P = P, g = Bv[-1] - A[-1, 1], Bv = Bv[-1], A0 = A[-1, 1])
}

# The mean is the covariance times g. For p > 4 both sides multiply with the
# same BLAS routine, so an exact match pins g down to the last bit.
check_against_ref <- function(res, ref, info) {
  expect_identical(dim(res), c(length(ref$g), length(ref$g) + 1L), info = info)
  V <- res[, -1]
  if (length(ref$g) > 4) {
    expect_identical(res[, 1], drop(V %*% ref$g), info = info)
  } else {
    expect_equal(res[, 1], drop(V %*% ref$g), tolerance = 1e-13, info = info)
  }
  expect_equal(V, solve(ref$P), tolerance = 1e-10, info = info)
  expect_identical(V, t(V), info = info)
}

test_that("\"OU\" with unit coefficients gives the plain sums of the path", {
  set.seed(21)
  y <- random_path("OU", 30)
  dt <- 0.05
  res <- pdd(y, dt, 1, 1, 6, "OU")
  P <- solve(res[, -1])
  g <- drop(P %*% res[, 1])
  x1 <- y[-30, 1]
  expect_equal(P[1, 1], dt * sum(x1^2), tolerance = 1e-9)
  expect_equal(P[5, 5], dt * 29, tolerance = 1e-9)
  expect_equal(P[5, 1], -dt * sum(x1), tolerance = 1e-9)
  expect_equal(g[5], sum(diff(y[, 1])), tolerance = 1e-9)
})

test_that("\"FHN\" takes its parameter-free row into g through -A(k, 0)", {
  set.seed(22)
  y <- random_path("FHN", 25)
  dt <- 0.1
  s2 <- 0.8
  res <- pdd(y, dt, 1.3, s2, 4, "FHN")
  g <- drop(solve(res[, -1], res[, 1]))
  x1 <- y[-25, 1]
  x2 <- y[-25, 2]
  expect_equal(g[3], sum(x1 * (diff(y[, 2]) + dt * x2)) / s2^2, tolerance = 1e-9)
})

test_that("every model matches the summed information and score, mean = covariance %*% g", {
  set.seed(23)
  # 17 rows: 32 products per sum, the longest two-accumulator dot.
  for (m in names(n_par)) {
    for (n in c(9, 17, if (m == "CIR") 300)) {
      y <- random_path(m, n)
      s <- exp(rnorm(2, sd = 0.3))
      res <- pdd(y, 0.02, s[1], s[2], n_par[[m]], m)
      check_against_ref(res, post_ref(y, 0.02, s[1], s[2], m), paste(m, n))
    }
  }
})

test_that("long paths of the constant-diffusion models sum by the BLAS dot", {
  blas <- extSoftVersion()[["BLAS"]]
  skip_if_not(basename(dirname(blas)) == "blas", "R does not use the reference BLAS")
  set.seed(24)
  for (m in c("OU", "FHN5")) {
    y <- random_path(m, 400)
    res <- pdd(y, 0.01, 0.9, 1.4, n_par[[m]], m)
    check_against_ref(res, post_ref(y, 0.01, 0.9, 1.4, m), m)
  }
})

test_that("dt scales the information but not Bv", {
  set.seed(25)
  y <- random_path("FHN", 40)
  ref <- post_ref(y, 0.1, 1.1, 0.7, "FHN")
  one <- pdd(y, 0.1, 1.1, 0.7, 4, "FHN")
  two <- pdd(y, 0.2, 1.1, 0.7, 4, "FHN")
  expect_equal(two[, -1], one[, -1] / 2, tolerance = 1e-12)
  expect_equal(two[, 1], drop(solve(2 * ref$P, ref$Bv - 2 * ref$A0)), tolerance = 1e-10)
})

test_that("the last row changes g but not the information", {
  set.seed(26)
  for (m in names(n_par)) {
    y <- random_path(m, 30)
    z <- y
    z[30, ] <- z[30, ] + c(0.25, -0.5)
    a <- pdd(y, 0.05, 1, 1.2, n_par[[m]], m)
    b <- pdd(z, 0.05, 1, 1.2, n_par[[m]], m)
    expect_identical(b[, -1], a[, -1], info = m)
    expect_false(isTRUE(all.equal(b[, 1], a[, 1])), info = m)
  }
})

test_that("failures: parameter count, path shape, singular information, model name", {
  set.seed(27)
  y <- random_path("OU", 5)
  cases <- list(
    list(y, 0, "OU", "std::out_of_range",
         "Mat::submat(): indices out of bounds or incorrectly used"),
    list(y, 5, "OU", "std::logic_error", paste0(
      "copy into subcube: interpreting matrix as cube with dimensions: 2x7x1 or 2x1x7 or ",
      "1x2x7 is incompatible with cube dimensions: 1x2x6")),
    list(y, 6, "FHN", "std::logic_error", paste0(
      "copy into subcube: interpreting matrix as cube with dimensions: 2x5x1 or 2x1x5 or ",
      "1x2x5 is incompatible with cube dimensions: 1x2x7")),
    list(y[1, , drop = FALSE], 6, "OU", "std::out_of_range", "Cube::slice(): index out of bounds"),
    list(y[1, , drop = FALSE], 0, "FHN", "std::out_of_range", "Cube::slice(): index out of bounds"),
    list(y[, 1, drop = FALSE], 6, "OU", "std::out_of_range", "Mat::operator(): index out of bounds"),
    list(cbind(y, 1), 6, "OU", "std::logic_error",
         "element-wise multiplication: incompatible matrix dimensions: 4x2 and 4x3"),
    list(matrix(0, 10, 2), 6, "OU", "std::runtime_error", "inv(): matrix appears to be singular"),
    list(matrix(0, 10, 2), 4, "FHN", "std::runtime_error", "inv(): matrix appears to be singular")
  )
  for (cs in cases) {
    expect_kesol_error(pdd(cs[[1]], 0.1, 1, 1, cs[[2]], cs[[3]]), cs[[5]], cs[[4]])
  }
  expect_kesol_error(pdd(y, 0.1, 1, 1, 0, "Ou"),
                     'unknown model "Ou": expected "OU", "CIR", "FHN" or "FHN5"',
                     "std::invalid_argument", echo = FALSE)
})

test_that("the mean recovers the parameters of a simulated \"OU\" path", {
  # Euler steps of dX = (-M X + c) dt + diag(s) dW, the Euler likelihood the
  # posterior is built on.
  set.seed(28)
  theta <- c(1.0, 0.5, -0.3, 1.2, 0.5, -0.2)
  M <- matrix(theta[1:4], 2, byrow = TRUE)
  cc <- theta[5:6]
  s <- c(0.5, 0.8)
  dt <- 0.01
  n <- 20001
  z <- matrix(rnorm(2 * (n - 1)), 2) * (s * sqrt(dt))
  x <- matrix(0, 2, n)
  for (i in 2:n) x[, i] <- x[, i - 1] + (cc - M %*% x[, i - 1]) * dt + z[, i - 1]
  res <- pdd(t(x), dt, s[1], s[2], 6, "OU")
  sd <- sqrt(diag(res[, -1]))
  expect_true(all(abs(res[, 1] - theta) < 4 * sd))
  expect_true(all(sd < 0.2))
})
