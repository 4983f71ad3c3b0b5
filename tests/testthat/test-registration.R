# The library's entries are registered with R, and lookup by name stays on.

test_that("every .Call entry is registered with its number of arguments", {
  routines <- getDLLRegisteredRoutines("KESOL")$.Call
  arity <- vapply(routines, function(r) r$numParameters, integer(1))
  names(arity) <- vapply(routines, function(r) r$name, character(1))
  expected <- c(BBSim = 8L, DiffSim = 8L, Estfun = 20L, kesol_bridge = 7L, kesol_simulate = 8L,
                kesol_simulate_times = 7L, kesol_simulate_drift = 7L, kesol_simulate_drift_times = 6L,
                kesol_estimate = 1L, kesol_sample = 1L,
                kesol_progress_cleanup = 0L)
  expect_identical(arity[sort(names(arity))], expected[sort(names(expected))])
  # every entry the R functions call is in the table
  ns <- asNamespace("KESOL")
  code <- unlist(lapply(ls(ns), function(f) if (is.function(ns[[f]])) deparse(ns[[f]])))
  called <- unique(sub('.*\\.Call\\("([^"]+)".*', "\\1", grep('\\.Call\\("', code, value = TRUE)))
  expect_true(length(called) >= 4 && all(called %in% names(arity)), label = paste(called, collapse = ", "))
  # R now checks the count; names still resolve without the namespace
  expect_error(.Call("kesol_estimate", PACKAGE = "KESOL"), "expecting 1")
  expect_true(getLoadedDLLs()[["KESOL"]][["dynamicLookup"]])
  expect_identical(dim(.Call("BBSim", matrix(0, 1, 1), matrix(0, 1, 1), 3, diag(1), 1, 0, 1L, 1L)),
                   c(3L, 1L))
})
