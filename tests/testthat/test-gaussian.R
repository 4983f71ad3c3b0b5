# Normal deviates and multivariate draws against their re-derivation from runif().

test_that("deviates match the re-derivation, value and uniforms consumed", {
  set.seed(42)
  got <- kernel("randn_val", 200L)
  after <- runif(1)
  set.seed(42)
  ref <- replicate(200, r_randn())
  expect_identical(drop(got), ref)
  expect_identical(after, runif(1))

  for (shape in list(c(1, 1), c(2, 1), c(3, 1), c(2, 2), c(5, 3), c(0, 4))) {
    set.seed(7)
    got <- kernel("normal_matrix", as.integer(shape[1]), as.integer(shape[2]))
    after <- runif(1)
    set.seed(7)
    ref <- r_normal_matrix(shape[1], shape[2])
    expect_identical(got, ref)
    expect_identical(after, runif(1))
  }
})

test_that("the Cholesky factor is LAPACK's, read from the upper triangle", {
  mats <- list(matrix(4), matrix(c(4, 2, 2, 3), 2), matrix(c(2, -0.7, -0.7, 0.5), 2),
               crossprod(matrix(c(1, 2, 0.3, -1, 0.5, 2, 0.1, 0.2, 3), 3)))
  for (S in mats) expect_identical(kernel("chol", S), chol(S))
  S <- matrix(c(4, 99, 2, 3), 2)
  expect_identical(kernel("chol", S), chol(matrix(c(4, 2, 2, 3), 2)))
})

test_that("MvrNorm draws mu + t(R) z with one paired draw", {
  set.seed(3)
  got <- kernel("mvrnorm", matrix(c(1, -1)), diag(c(4, 0.25)))
  set.seed(3)
  z <- r_normal_matrix(2, 1)
  expect_identical(got, matrix(c(1, -1)) + c(2, 0.5) * z)
  S <- matrix(c(2, 0.3, 0.3, 1), 2)
  set.seed(4)
  got <- kernel("mvrnorm", matrix(0, 2), S)
  set.seed(4)
  expect_equal(got, r_mvrnorm(matrix(0, 2), S), tolerance = 1e-15)
  set.seed(4)
  got <- kernel("mvrnorm", matrix(2), matrix(9))
  set.seed(4)
  expect_identical(got, matrix(2 + 3 * r_randn()))
})

test_that("failed factorisations draw nothing", {
  cases <- list(
    list(S = matrix(1, 2, 3), msg = "chol(): given matrix is not square"),
    list(S = matrix(c(1, 2, 2, 1), 2), msg = "chol(): failed to converge"),
    list(S = matrix(-1), msg = "chol(): failed to converge"),
    list(S = -diag(3), msg = "chol(): failed to converge")
  )
  for (cs in cases) {
    set.seed(8)
    before <- .Random.seed
    expect_output(
      expect_error(kernel("mvrnorm", matrix(0, nrow(cs$S)), cs$S), cs$msg,
                   fixed = TRUE, class = "C++Error"),
      "error: ", fixed = TRUE
    )
    expect_identical(.Random.seed, before)
  }
  # A mean of the wrong size fails after the deviates are drawn.
  expect_output(expect_error(kernel("mvrnorm", matrix(0, 3), diag(2)),
                             "addition: incompatible matrix dimensions: 3x1 and 2x1",
                             fixed = TRUE))
})
