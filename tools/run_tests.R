# Runs the testthat suite against the installed package and ends with the line
# "N passed, N failed"; exits non-zero on any failure or error. Every failure
# is reported (the progress reporter would otherwise stop after ten). The
# kernels the tests call are compiled once per build of the library and kept
# beside it, and a failure to compile them fails the run instead of skipping.
#
# Each test file runs in an R process of its own, a few at a time
# (KESOL_TEST_JOBS, default 3), the longest first (as timed by the last run),
# under a time limit: KESOL_TEST_TIME_LIMIT seconds (default 300), or the
# limit a file gives in a line "# Time limit: N seconds" among its first 20
# lines. A file that outlives its limit (a test that hangs, such as a
# deadlocked thread pool) is stopped with everything it started and counts as
# a failure naming the test it was in. A file's report is printed when it
# ends: one line when it passed, its whole log when it did not.
lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) {
  lib <- normalizePath(lib)
  .libPaths(c(lib, .libPaths()))
  if (!nzchar(Sys.getenv("KESOL_KERNEL_CACHE"))) {
    Sys.setenv(KESOL_KERNEL_CACHE = file.path(lib, "kernels"))
  }
}
Sys.setenv(KESOL_KERNELS_REQUIRED = "true")
for (pkg in c("testthat", "callr")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop("the test runner needs the package ", pkg, " (make setup installs it)", call. = FALSE)
  }
}

dir <- "tests/testthat"
filter <- Sys.getenv("KESOL_TEST_FILTER", "")
jobs <- max(1L, as.integer(Sys.getenv("KESOL_TEST_JOBS", "3")))
default_limit <- as.numeric(Sys.getenv("KESOL_TEST_TIME_LIMIT", "300"))
files <- list.files(dir, pattern = "^test.*\\.[rR]$")
names <- sub("\\.[rR]$", "", sub("^test[-_]?", "", files))
if (nzchar(filter)) {
  keep <- grepl(filter, names)
  files <- files[keep]
  names <- names[keep]
}
if (length(files) == 0) stop("no test file matches KESOL_TEST_FILTER = ", filter, call. = FALSE)

time_limit <- function(file) {
  head <- readLines(file.path(dir, file), n = 20, warn = FALSE)
  hit <- regmatches(head, regexec("^#\\s*Time limit:\\s*([0-9.]+)\\s*seconds", head, ignore.case = TRUE))
  given <- unlist(lapply(hit, function(m) m[2]))
  given <- given[!is.na(given)]
  if (length(given) > 0) as.numeric(given[1]) else default_limit
}
limits <- vapply(files, time_limit, numeric(1))

# the last run's durations, to start the longest files first
times_file <- if (nzchar(lib)) file.path(lib, "test-times.rds") else file.path(tempdir(), "test-times.rds")
last <- if (file.exists(times_file)) tryCatch(readRDS(times_file), error = function(e) numeric(0)) else numeric(0)
expected <- ifelse(files %in% names(last), last[files], file.size(file.path(dir, files)) / 1000)
order_run <- order(-expected)

# The kernels are compiled once, before the files that call them run side by side.
warm <- callr::r(function(dir) {
  suppressPackageStartupMessages(library(testthat))
  env <- new.env()
  sys.source(file.path(dir, "helper-kernels.R"), envir = env)
  tryCatch({
    env$load_kernels()
    NULL
  }, error = conditionMessage)
}, list(dir = dir), libpath = .libPaths(), show = FALSE)
if (!is.null(warm)) cat("the test kernels could not be compiled:", warm, "\n")

# One test file in a fresh R process: its results (counts per test) go to
# `out`, the name of the test it is running to `trace`.
run_file <- function(path, out, trace) {
  suppressPackageStartupMessages(library(testthat))
  tracker <- R6::R6Class("tracker", inherit = testthat::Reporter, public = list(
    start_test = function(context, test) writeLines(test, trace)
  ))$new()
  reporter <- testthat::MultiReporter$new(list(
    testthat::ProgressReporter$new(show_praise = FALSE, max_failures = Inf),
    tracker
  ))
  res <- testthat::test_file(path,
    reporter = reporter, package = "KESOL", load_package = "installed",
    stop_on_failure = FALSE
  )
  df <- as.data.frame(res)
  saveRDS(list(passed = sum(df$passed), failed = sum(df$failed) + sum(df$error)), out)
  invisible()
}

work <- tempfile("kesol-tests-")
dir.create(work)
running <- list()
results <- list()
pending <- order_run
t_start <- proc.time()[["elapsed"]]

start_file <- function(i) {
  stem <- file.path(work, names[i])
  p <- callr::r_bg(run_file,
    list(path = file.path(dir, files[i]), out = paste0(stem, ".rds"), trace = paste0(stem, ".trace")),
    libpath = .libPaths(), stdout = paste0(stem, ".log"), stderr = "2>&1",
    supervise = TRUE
  )
  list(i = i, p = p, t0 = proc.time()[["elapsed"]], stem = stem)
}

report_file <- function(job, timed_out) {
  i <- job$i
  secs <- proc.time()[["elapsed"]] - job$t0
  log <- if (file.exists(paste0(job$stem, ".log"))) readLines(paste0(job$stem, ".log"), warn = FALSE) else character(0)
  res <- if (file.exists(paste0(job$stem, ".rds"))) tryCatch(readRDS(paste0(job$stem, ".rds")), error = function(e) NULL)
  trace <- if (file.exists(paste0(job$stem, ".trace"))) readLines(paste0(job$stem, ".trace"), warn = FALSE) else character(0)
  in_test <- if (length(trace) > 0) sprintf(" in the test \"%s\"", trace[1]) else ""
  problem <- NULL
  if (timed_out) {
    problem <- sprintf(
      "%s was stopped after its time limit of %g s%s: a test hangs (a deadlock, a wait that never ends) or is far slower than it should be",
      files[i], limits[i], in_test
    )
    res <- list(passed = 0, failed = 1)
  } else if (is.null(res)) {
    problem <- sprintf("%s ended without results (exit status %s)%s", files[i],
      format(job$p$get_exit_status()), in_test)
    res <- list(passed = 0, failed = 1)
  }
  ok <- res$failed == 0 && is.null(problem)
  cat(sprintf("%s | %4d %4d | %s [%.1fs]\n", if (ok) "ok  " else "FAIL", as.integer(res$passed),
    as.integer(res$failed), names[i], secs))
  if (!ok) {
    cat(sprintf("──── %s: log ────\n", files[i]))
    # the progress reporter's spinner frames, written as lines to a file
    writeLines(log[!grepl("^[\u2800-\u28ff] \\|", log)])
    if (!is.null(problem)) cat("\n", problem, "\n", sep = "")
    cat(sprintf("──── end of %s ────\n", files[i]))
  }
  results[[files[i]]] <<- c(res, secs = secs)
}

while (length(pending) > 0 || length(running) > 0) {
  while (length(running) < jobs && length(pending) > 0) {
    running[[length(running) + 1]] <- start_file(pending[1])
    pending <- pending[-1]
  }
  done <- integer(0)
  for (k in seq_along(running)) {
    job <- running[[k]]
    over <- proc.time()[["elapsed"]] - job$t0 > limits[job$i]
    if (!job$p$is_alive()) {
      report_file(job, FALSE)
      done <- c(done, k)
    } else if (over) {
      tryCatch(job$p$kill_tree(), error = function(e) job$p$kill())
      report_file(job, TRUE)
      done <- c(done, k)
    }
  }
  if (length(done) > 0) running <- running[-done] else Sys.sleep(0.2)
}
unlink(work, recursive = TRUE)

secs <- vapply(results, function(r) r$secs, numeric(1))
last[names(secs)] <- secs
try(saveRDS(last, times_file), silent = TRUE)
passed <- sum(vapply(results, function(r) r$passed, numeric(1)))
failed <- sum(vapply(results, function(r) r$failed, numeric(1)))
cat(sprintf("\n%d files in %.0f s\n", length(results), proc.time()[["elapsed"]] - t_start))
cat(sprintf("\n%d passed, %d failed\n", as.integer(passed), as.integer(failed)))
quit(status = if (failed > 0) 1 else 0)
