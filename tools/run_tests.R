# Runs the testthat suite against the installed package and ends with the line
# "N passed, N failed"; exits non-zero on any failure or error. Every failure
# is reported (the progress reporter would otherwise stop after ten). The
# kernels the tests call are compiled once per build of the library and kept
# beside it, and a failure to compile them fails the run instead of skipping.
lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) {
  .libPaths(c(normalizePath(lib), .libPaths()))
  if (!nzchar(Sys.getenv("KESOL_KERNEL_CACHE"))) {
    Sys.setenv(KESOL_KERNEL_CACHE = file.path(normalizePath(lib), "kernels"))
  }
}
Sys.setenv(KESOL_KERNELS_REQUIRED = "true")
suppressPackageStartupMessages(library(testthat))
filter <- Sys.getenv("KESOL_TEST_FILTER", "")
res <- testthat::test_dir(
  "tests/testthat",
  package = "KESOL",
  load_package = "installed",
  filter = if (nzchar(filter)) filter else NULL,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE, max_failures = Inf),
  stop_on_failure = FALSE
)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
