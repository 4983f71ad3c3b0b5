# Argument conversion, error conditions, the seeding warning and R's generator.

test_that("conversion failures raise the documented conditions", {
  good <- list(matrix(0, 1, 2), matrix(1, 1, 2), 5, diag(2), 1, 0, 1L, 2L)
  cases <- list(
    list(arg = 1, value = c(0, 0), msg = "not a matrix", cls = "Rcpp::not_a_matrix"),
    list(arg = 4, value = matrix("a", 2, 2), msg = "not compatible with requested type",
         cls = "Rcpp::not_compatible"),
    list(arg = 3, value = c(5, 6), msg = "expecting a single value",
         cls = "Rcpp::not_compatible"),
    list(arg = 5, value = "1", msg = "not compatible with requested type",
         cls = "Rcpp::not_compatible"),
    list(arg = 8, value = list(2L), msg = "not compatible with requested type",
         cls = "Rcpp::not_compatible")
  )
  for (cs in cases) {
    args <- good
    args[[cs$arg]] <- cs$value
    err <- tryCatch(do.call(kcall, c("BBSim", args)), error = identity)
    expect_identical(conditionMessage(err), cs$msg)
    expect_identical(class(err), c(cs$cls, "C++Error", "error", "condition"))
  }
  err <- tryCatch(kernel("basis", 1, 0, 0), error = identity)
  expect_identical(conditionMessage(err), "expecting a string")
  err <- tryCatch(kernel("basis", c("OU", "FHN"), 0, 0), error = identity)
  expect_identical(conditionMessage(err), "expecting a single value")
})

test_that("integer, logical and fractional arguments are coerced as R does", {
  set.seed(1)
  a <- kcall("BBSim", matrix(0L, 1, 2), matrix(TRUE, 1, 2), 4L, diag(2), 1, 0, 1L, 2.9)
  set.seed(1)
  b <- kcall("BBSim", matrix(0, 1, 2), matrix(1, 1, 2), 4, diag(2), 1, 0, 1L, 2L)
  expect_identical(a, b)
})

test_that("library errors are C++Error conditions that print their text first", {
  expect_output(
    err <- tryCatch(kcall("BBSim", matrix(0, 1, 3), matrix(0, 1, 2), 3, diag(2), 1, 0, 1L, 2L),
                    "C++Error" = identity),
    "error: copy into submatrix", fixed = TRUE
  )
  expect_identical(class(err), c("std::logic_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err),
                   "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3")
  expect_null(err$cppstack)
})

test_that("the seeding warning comes once per session, on the first call", {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(.libPaths()[1])),
    "library(KESOL)",
    "b <- function(seed) .Call('BBSim', matrix(0, 1, 1), matrix(0, 1, 1), 3, diag(1), 1, 0, seed, 1L, PACKAGE = 'KESOL')",
    "w1 <- tryCatch({ b(-3L); 'none' }, warning = conditionMessage)",
    "w2 <- tryCatch({ b(5L); b(0L); 'none' }, warning = conditionMessage)",
    "cat(w1, w2, sep = '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE)
  expect_identical(out, c("When called from R, the RNG seed has to be set at the R level via set.seed()",
                          "none"))
})

test_that("calls continue R's generator and leave it advanced", {
  bridge <- function() kcall("BBSim", matrix(0, 1, 2), matrix(0, 1, 2), 6, diag(2), 1, 0, 1L, 2L)
  set.seed(10)
  a <- bridge()
  b <- bridge()
  set.seed(10)
  expect_identical(bridge(), a)
  expect_identical(bridge(), b)
  expect_false(identical(a, b))
  # A failing call keeps the draws it took, as R's own functions do.
  set.seed(10)
  capture.output(try(kcall("BBSim", matrix(0, 1, 2), matrix(0, 1, 3), 6, diag(2), 1, 0, 1L, 2L),
                     silent = TRUE))
  x <- runif(1)
  set.seed(10)
  r_normal_matrix(5, 2)
  expect_identical(x, runif(1))
})
