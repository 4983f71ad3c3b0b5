# Drift catalogue: the basis matrices and driftfun, called as kernels.

basis <- function(model, x1, x2) kernel("basis", model, x1, x2)
drift <- function(x1, x2, theta, model) {
  if (!is.matrix(theta)) theta <- matrix(theta, 1)
  kernel("driftfun", x1, x2, theta, model)
}

# The basis tables, entry by entry (x1^3 as x1 * (x1 * x1)).
basis_table <- function(model, x1, x2) {
  c3 <- x1 * (x1 * x1)
  switch(model,
    OU = , CIR = rbind(c(0, 0), c(-x1, 0), c(-x2, 0), c(0, -x1), c(0, -x2), c(1, 0), c(0, 1)),
    FHN = rbind(c(0, -x2), c((x1 - c3) - x2, 0), c(1, 0), c(0, x1), c(0, 1)),
    FHN5 = rbind(c(0, -x2), c(-c3, 0), c(x1 - x2, 0), c(1, 0), c(0, x1), c(0, 1))
  )
}

closed_form <- function(model, x1, x2, t) {
  switch(model,
    OU = , CIR = c(-t[1] * x1 - t[2] * x2 + t[5], -t[3] * x1 - t[4] * x2 + t[6]),
    FHN = c(t[1] * (x1 - x1^3 - x2) + t[2], -x2 + t[3] * x1 + t[4]),
    FHN5 = c(-t[1] * x1^3 + t[2] * (x1 - x2) + t[3], -x2 + t[4] * x1 + t[5])
  )
}

# Left-to-right sum starting from 0, as the row-times-matrix product runs.
seqsum <- function(v) Reduce(`+`, v, 0)

states <- list(c(0.3, -1.2), c(-2.5, 0.7), c(1, 1), c(0, 0), c(1e3, -4e-3), c(-0.1, 1e-8))

test_that("the bases follow their tables and give p as rows - 1", {
  for (m in names(n_par)) {
    for (s in states) {
      B <- basis(m, s[1], s[2])
      expect_identical(B, basis_table(m, s[1], s[2]), info = m)
    }
    expect_identical(nrow(basis(m, 1, 1)) - 1L, n_par[[m]])
  }
})

test_that("driftfun is the basis product (1, theta) B and equals the closed forms", {
  set.seed(11)
  for (m in names(n_par)) {
    for (s in states) {
      th <- rnorm(n_par[[m]])
      d <- drift(s[1], s[2], th, m)
      expect_identical(dim(d), c(2L, 1L))
      B <- basis_table(m, s[1], s[2])
      w <- c(1, th)
      expect_identical(drop(d), c(seqsum(w * B[, 1]), seqsum(w * B[, 2])), info = m)
      expect_equal(drop(d), drop(w %*% B), tolerance = 1e-15, info = m)
      expect_equal(drop(d), closed_form(m, s[1], s[2], th), tolerance = 1e-12, info = m)
    }
  }
  # "CIR" shares the "OU" drift; a zero parameter row leaves basis row 0.
  th <- rnorm(6)
  expect_identical(drift(0.4, -2, th, "CIR"), drift(0.4, -2, th, "OU"))
  for (m in names(n_par)) {
    expect_identical(drop(drift(0.4, -2, rep(0, n_par[[m]]), m)), basis_table(m, 0.4, -2)[1, ])
  }
})

test_that("names outside the catalogue are refused, naming the value and the accepted ones", {
  for (nm in c("fhn", "OU ", "", "OUa", "CIR2")) {
    msg <- sprintf('unknown model "%s": expected "OU", "CIR", "FHN" or "FHN5"', nm)
    expect_kesol_error(drift(1, 1, rep(0, 6), nm), msg, "std::invalid_argument", echo = FALSE)
    expect_kesol_error(basis(nm, 1, 1), msg, "std::invalid_argument", echo = FALSE)
  }
})

test_that("a parameter row of the wrong shape fails as the join or the product would", {
  cases <- list(
    list("OU", matrix(0, 1, 5), "matrix multiplication: incompatible matrix dimensions: 1x6 and 7x2"),
    list("FHN", matrix(0, 1, 6), "matrix multiplication: incompatible matrix dimensions: 1x7 and 5x2"),
    list("OU", matrix(0, 0, 0), "matrix multiplication: incompatible matrix dimensions: 1x1 and 7x2"),
    list("OU", matrix(0, 6, 1), "join_rows() / join_horiz(): number of rows must be the same"),
    list("FHN5", matrix(0, 0, 5), "join_rows() / join_horiz(): number of rows must be the same")
  )
  for (cs in cases) {
    expect_kesol_error(drift(0.5, 0.5, cs[[2]], cs[[1]]), cs[[3]], "std::logic_error")
  }
})
