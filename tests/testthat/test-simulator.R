# DiffSim and invComp. The draws are re-derived in R from the same generator
# state: runif() continues exactly the stream the library reads.

ds <- function(N = 5, x0 = c(0.3, -0.2), dt = 0.1, th = c(1, 0.5, 1, 0.2),
               K = diag(2), thin = 1, model = "FHN") {
  if (!is.matrix(th)) th <- matrix(th, 1)
  .Call("DiffSim", N, matrix(x0, 1), dt, th, K, 1L, thin, model, PACKAGE = "KESOL")
}
inv_comp <- function(A) kernel("invcomp", A)

r_increments <- function(N, dt) {
  matrix(vapply(seq_len(2 * (N - 1)), function(i) r_randn() * sqrt(dt) + 0, 0), N - 1, 2)
}
# Euler path: W first, then X(i) = (X(i-1) + dt b) + W(i-1) Re(K) [* sqrt(X(i-1))].
r_euler <- function(N, x0, dt, th, K, model) {
  K <- Re(K); W <- r_increments(N, dt)
  X <- matrix(x0, N, 2, byrow = TRUE)
  for (i in seq_len(N)[-1]) {
    x <- X[i - 1, ]
    n <- c(W[i - 1, 1] * K[1, 1] + W[i - 1, 2] * K[2, 1],
           W[i - 1, 1] * K[1, 2] + W[i - 1, 2] * K[2, 2])
    if (model == "CIR") n <- n * sqrt(x)
    X[i, ] <- (x + dt * r_drift(x[1], x[2], th, model)) + n
  }
  X
}
expm_taylor <- function(A) {
  s <- max(0, ceiling(log2(max(1, norm(A, "1"))))) + 4
  A <- A / 2^s; E <- diag(nrow(A)); T <- E
  for (k in 1:20) { T <- T %*% A / k; E <- E + T }
  for (i in seq_len(s)) E <- E %*% E
  E
}
# Exact one-step law of dX = (a - B X) dt + noise with covariance rate
# Re(K K^H), independently of the library: Van Loan's block exponential.
one_step_law <- function(th, K, dt) {
  B <- matrix(th[1:4], 2, byrow = TRUE)
  C <- expm_taylor(rbind(cbind(B, Re(K %*% Conj(t(K)))), cbind(matrix(0, 2, 2), -t(B))) * dt)
  Phi <- t(C[3:4, 3:4])
  list(Phi = Phi, F = solve(B, (diag(2) - Phi) %*% th[5:6]), V = Phi %*% C[1:2, 3:4])
}
# Exact path: W drawn and ignored, then one pair per step.
r_exact <- function(N, x0, dt, th, K, law = one_step_law(th, K, dt)) {
  invisible(r_increments(N, dt))
  R <- chol(law$V)
  X <- matrix(x0, N, 2, byrow = TRUE)
  for (i in seq_len(N)[-1]) X[i, ] <- law$Phi %*% X[i - 1, ] + law$F + t(R) %*% r_pair()
  X
}
# Runs f twice from the same seed; returns both results and the states after.
from_seed <- function(seed, f, g) {
  set.seed(seed); a <- f(); sa <- .Random.seed
  set.seed(seed); b <- g(); sb <- .Random.seed
  list(a = a, b = b, sa = sa, sb = sb)
}

test_that("Euler models step from W alone, as re-derived in R", {
  K <- matrix(c(0.7, -0.2, 0.3, 0.5), 2)  # not symmetric: the row times K is checked
  cases <- list(
    list(model = "FHN",  th = c(1.2, 0.4, 0.8, -0.1), x0 = c(0.3, -0.2), K = K),
    list(model = "FHN",  th = c(1.2, 0.4, 0.8, -0.1), x0 = c(0.3, -0.2),
         K = K + 1i * diag(2)),  # only Re(K) enters
    list(model = "FHN5", th = c(0.5, 1, 0.2, 0.8, -0.3), x0 = c(-0.4, 0.6), K = K),
    list(model = "OUa",  th = c(1, 0, 0, 2, 0.5, -1), x0 = c(0.1, 0.2), K = K),
    list(model = "OU",   th = c(1, 1, 1, 1, 0.5, -1), x0 = c(0.1, 0.2), K = K),  # rank 1
    list(model = "CIR",  th = c(0.8, 0.1, 0.2, 1.1, 2, 3), x0 = c(2, 3), K = K)
  )
  for (cs in cases) {
    r <- from_seed(11, function() ds(8, cs$x0, 0.1, cs$th, cs$K, 1, cs$model),
                   function() r_euler(8, cs$x0, 0.1, cs$th, cs$K, cs$model))
    expect_identical(r$a, r$b, label = cs$model)
    expect_identical(r$sa, r$sb, label = cs$model)
  }
})

test_that("exact OU draws W first, then one pair per step, with the exact law", {
  diag_th <- c(1.5, 0, 0, 0.4, 0.3, -0.2)
  diag_K <- diag(c(0.6, 0.9))
  dt <- 0.3
  closed <- list(  # diagonal B and K in closed form
    Phi = diag(exp(-c(1.5, 0.4) * dt)),
    F = (1 - exp(-c(1.5, 0.4) * dt)) * c(0.3, -0.2) / c(1.5, 0.4),
    V = diag(c(0.6, 0.9)^2 * (1 - exp(-2 * c(1.5, 0.4) * dt)) / (2 * c(1.5, 0.4))))
  Ksym <- matrix(c(0.6, 0.2, 0.2, 0.4), 2)
  cases <- list(
    list(name = "diagonal, closed form", th = diag_th, K = diag_K, law = closed),
    list(name = "real eigenvalues", th = c(1, 0.3, -0.4, 2, 0.5, -1),
         K = matrix(c(0.5, 0.1, -0.3, 0.8), 2)),
    list(name = "real eigenvalues, complex K", th = c(1, 0.3, -0.4, 2, 0.5, -1),
         K = matrix(c(0.5, 0.1 + 0.2i, -0.3i, 0.8), 2)),
    list(name = "complex eigenvalues", th = c(1, -1.5, 1.5, 0.5, 1, -1), K = Ksym),
    list(name = "complex eigenvalues, complex K", th = c(1, -1.5, 1.5, 0.5, 1, -1),
         K = matrix(c(0.6, 0.2i, 0.1, 0.4 - 0.1i), 2)),
    list(name = "pure rotation", th = c(0, 1, -1, 0, 0.2, -0.1), K = Ksym)
  )
  for (cs in cases) {
    law <- if (is.null(cs$law)) one_step_law(cs$th, cs$K, dt) else cs$law
    r <- from_seed(5, function() ds(4, c(0.2, -0.1), dt, cs$th, cs$K, 1, "OU"),
                   function() r_exact(4, c(0.2, -0.1), dt, cs$th, cs$K, law))
    expect_equal(r$a, r$b, tolerance = 1e-10, label = cs$name)
    expect_identical(r$sa, r$sb, label = cs$name)
  }
})

test_that("a long exact path with rotating drift has the stationary law", {
  th <- c(1, -1.5, 1.5, 0.5, 1, -1)
  B <- matrix(th[1:4], 2, byrow = TRUE)
  K <- matrix(c(0.6, 0.2, 0.2, 0.4), 2)
  mu <- solve(B, th[5:6])
  # B S + S B^T = K K^T, column-major vec
  S <- matrix(solve(kronecker(diag(2), B) + kronecker(B, diag(2)), c(K %*% t(K))), 2)
  N <- 40001
  set.seed(3)
  X <- ds(N, mu, 1, th, K, 1, "OU")
  rho <- exp(-0.75)  # |autocorrelation| bound per step, Re(lambda) = 0.75
  se_mean <- sqrt(diag(S) / N * (1 + rho) / (1 - rho))
  expect_true(all(abs(colMeans(X) - mu) < 4 * se_mean))
  se_cov <- sqrt((diag(S) %o% diag(S) + S^2) / N * (1 + rho^2) / (1 - rho^2))
  expect_true(all(abs(cov(X) - S) < 4 * se_cov))
})

test_that("output selection: thinning, single points and the exact path", {
  set.seed(8); full <- ds(11)
  set.seed(8); full4 <- ds(4)
  cases <- list(
    list(N = 11, thin = 5,   rows = c(1, 6)),
    list(N = 11, thin = 2.7, rows = c(1, 3, 5, 7)),
    list(N = 11, thin = 2,   rows = c(1, 3, 5, 7, 9)),
    list(N = 11, thin = 1.5, rows = 1:11),
    list(N = 4,  thin = 0.5, rows = rep(1, 8)),
    list(N = 1,  thin = 1,   rows = 1),
    list(N = 1,  thin = 2,   rows = integer(0))
  )
  for (cs in cases) {
    ref <- if (cs$N == 4) full4 else full
    set.seed(8)
    expect_identical(ds(cs$N, thin = cs$thin), ref[cs$rows, , drop = FALSE],
                     label = sprintf("N = %g, thinning = %g", cs$N, cs$thin))
  }
  # nothing is drawn for a single point, whatever the model; Euler steps are
  # skipped, so a theta of the wrong length is not met
  set.seed(8); s0 <- .Random.seed
  expect_identical(ds(1, c(3, 4), th = 1:5), matrix(c(3, 4), 1))
  expect_identical(ds(1, c(3, 4), th = c(1, 0, 0, 2, 0.5, -1), thin = 2, model = "OU"),
                   matrix(c(3, 4), 1))
  expect_identical(.Random.seed, s0)
  # the exact path returns every point whatever the thinning
  ou <- c(1, 0, 0, 2, 0.5, -1)
  set.seed(9); all_pts <- ds(11, th = ou, model = "OU")
  set.seed(9); expect_identical(ds(11, th = ou, thin = 10, model = "OU"), all_pts)
  # rank-deficient OU runs the Euler steps, and thinning applies
  def <- c(1, 1, 1, 1, 0.5, -1)
  set.seed(9); eul <- ds(11, th = def, model = "OUa")
  set.seed(9); expect_identical(ds(11, th = def, thin = 5, model = "OU"), eul[c(1, 6), ])
})

test_that("the rank test decides between the exact and Euler steps", {
  # rank = number of singular values above 2 * 2^(floor(log2 s_max) - 52);
  # for s_max = 1.5 that bound is 2^-51 (about 4.4e-16)
  cases <- list(
    list(B = c(1.5, 0, 0, 5.5e-16), exact = TRUE),
    list(B = c(1.5, 0, 0, 4.0e-16), exact = FALSE),
    list(B = c(1, 1, 1, 1),         exact = FALSE),
    list(B = c(0, 0, 0, 0),         exact = FALSE),
    list(B = c(1, 0, 0, 2),         exact = TRUE)
  )
  for (cs in cases) {
    th <- c(cs$B, 0.5, -1)
    r <- from_seed(21, function() ds(5, th = th, model = "OU"),
                   function() ds(5, th = th, model = "OUa"))
    label <- paste(cs$B, collapse = " ")
    expect_identical(identical(r$a, r$b), !cs$exact, label = label)
    expect_identical(identical(r$sa, r$sb), !cs$exact, label = label)
  }
})

test_that("CIR with a negative start coordinate gives NaN without a crash", {
  th <- c(0.8, 0.1, 0.2, 1.1, 2, 3)
  for (j in 1:2) {
    x0 <- c(2, 3); x0[j] <- -1
    X <- ds(6, x0, th = th, model = "CIR")
    expect_true(is.nan(X[2, j]))
    expect_true(is.finite(X[2, 3 - j]))
    expect_true(all(is.nan(X[3:6, ])))
  }
})

test_that("invComp inverts the top-left 2 x 2 block, or copies a singular one", {
  A <- matrix(c(1 + 2i, 3 - 1i, 2i, 4, 7, 8), 2)  # 2 x 3: only the left block is read
  expect_equal(inv_comp(A) %*% A[, 1:2], diag(2) + 0i, tolerance = 1e-15)
  expect_identical(inv_comp(matrix(c(1, 3, 2, 4), 2)),
                   matrix(c(-2, 1.5, 1, -0.5), 2) + 0i)
  # negation flips both parts: -(1+1i) / 2
  expect_identical(inv_comp(matrix(c(2, 0, 1 + 1i, 1), 2)),
                   matrix(c(0.5, 0, -0.5 - 0.5i, 1), 2) + 0i)
  sing <- matrix(c(1, 2, 5, 2, 4, 6, 7, 8, 9), 3)  # zero determinant on the block
  expect_identical(inv_comp(sing), sing + 0i)
  for (bad in list(matrix(1:2, 1), matrix(1:2, 2))) {
    expect_output(expect_error(inv_comp(bad), "Mat::operator(): index out of bounds",
                               fixed = TRUE, class = "C++Error"),
                  "error: Mat::operator(): index out of bounds", fixed = TRUE)
  }
})

test_that("counts, thinning and model names are refused before any draw", {
  cases <- list(
    list(N = 0), list(N = -3), list(N = 0.5), list(N = NaN), list(N = Inf),
    list(N = 3e9),
    list(thin = 0), list(thin = NaN), list(thin = Inf), list(thin = -Inf),
    list(thin = -2), list(N = 1000, thin = 1e-7), list(N = 10, thin = 1e-300),
    list(model = "fhn"), list(model = "OU "), list(model = ""),
    list(model = "OU", thin = 0)  # also for the exact path, which never thins
  )
  for (cs in cases) {
    what <- intersect(c("N", "thin", "model"), names(cs))
    arg <- c(N = "numPoints", thin = "thinning", model = "unknown model")[what[[1]]]
    if ("N" %in% names(cs) && "thin" %in% names(cs)) arg <- "thinning"
    set.seed(4); s0 <- .Random.seed
    expect_error(suppressWarnings(do.call(ds, cs)), arg, fixed = TRUE,
                 class = "std::invalid_argument", label = deparse(cs))
    expect_identical(.Random.seed, s0, label = deparse(cs))
  }
})

test_that("size and decomposition errors come after the increments, with their messages", {
  ou <- c(1, 0, 0, 2, 0.5, -1)
  cases <- list(
    list(args = list(x0 = c(1, 2, 3)),
         msg = "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3"),
    list(args = list(th = 1:3), msg = "Mat::operator(): index out of bounds"),
    list(args = list(th = ou[1:5], model = "OU"), msg = "Mat::operator(): index out of bounds"),
    list(args = list(th = 1:5),
         msg = "matrix multiplication: incompatible matrix dimensions: 1x6 and 5x2"),
    list(args = list(th = matrix(1:8, 2)),
         msg = "join_rows() / join_horiz(): number of rows must be the same"),
    list(args = list(K = matrix(1, 3, 2)),
         msg = "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x2"),
    list(args = list(K = matrix(1, 2, 3)),
         msg = "addition: incompatible matrix dimensions: 1x2 and 1x3"),
    list(args = list(x0 = c(1, 2), th = ou, K = matrix(1, 2, 3), model = "CIR"),
         msg = "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x2"),
    list(args = list(th = ou, K = matrix(1, 3, 2), model = "OU"),
         msg = "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x2"),
    list(args = list(th = ou, K = matrix(0, 2, 2), model = "OU"),
         msg = "chol(): failed to converge"),
    list(args = list(th = c(NaN, 0, 0, 1, 0, 0), model = "OU"),
         msg = "rank(): failed to converge")
  )
  set.seed(6); invisible(r_increments(5, 0.1)); after_w <- .Random.seed
  for (cs in cases) {
    set.seed(6)
    expect_output(expect_error(do.call(ds, cs$args), cs$msg, fixed = TRUE, class = "C++Error"),
                  paste0("error: ", cs$msg), fixed = TRUE)
    expect_identical(.Random.seed, after_w, label = cs$msg)
  }
})
