# The library's kernels for the tests: tests/cpp/kernels.cpp compiled with
# Rcpp::sourceCpp against the headers the package installs and linked to the
# installed library, once per build of that library. The build is kept in
# KESOL_KERNEL_CACHE (a temporary directory by default) under a key made from
# the source, the headers and the library. Without a compiler the tests that
# need the kernels skip, unless KESOL_KERNELS_REQUIRED is "true".

kernel_env <- new.env()

load_kernels <- function() {
  src <- test_path("..", "cpp", "kernels.cpp")
  include <- system.file("include", package = "KESOL")
  libs <- system.file("libs", package = "KESOL")
  lib <- file.path(libs, paste0("KESOL", .Platform$dynlib.ext))
  if (!file.exists(src) || !nzchar(include) || !file.exists(lib)) {
    stop("the kernel source, the installed headers or the library is missing")
  }
  key <- hash_files(c(src, list.files(include, recursive = TRUE, full.names = TRUE), lib))
  cache <- file.path(Sys.getenv("KESOL_KERNEL_CACHE", file.path(tempdir(), "kesol-kernels")), key)
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  rpath <- if (.Platform$OS.type == "windows") "" else sprintf(" -Wl,-rpath,%s", shQuote(libs))
  old <- Sys.getenv(c("PKG_CPPFLAGS", "PKG_LIBS"), unset = NA)
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  Sys.setenv(
    PKG_CPPFLAGS = paste0("-I", shQuote(include)),
    PKG_LIBS = paste0(shQuote(lib), rpath)
  )
  env <- new.env()
  # sourceCpp() rewrites the cache's index even when it only loads the
  # build: test files in processes side by side take turns (mkdir is atomic)
  lock <- file.path(cache, "lock")
  waited <- 0
  while (!dir.create(lock, showWarnings = FALSE)) {
    # a lock older than ten minutes was left by a process that died
    age <- as.numeric(difftime(Sys.time(), file.mtime(lock), units = "secs"))
    if (is.na(age) || age > 600) unlink(lock, recursive = TRUE)
    Sys.sleep(0.2)
    waited <- waited + 0.2
    if (waited > 900) stop("the kernels' cache stayed locked: ", lock)
  }
  on.exit(unlink(lock, recursive = TRUE), add = TRUE)
  Rcpp::sourceCpp(src, env = env, cacheDir = cache)
  env
}

# One md5 for the contents of several files.
hash_files <- function(paths) {
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(unname(tools::md5sum(paths)), f)
  unname(tools::md5sum(f))
}

# Calls kernel `k_<name>`; skips the test when the kernels cannot be built.
kernel <- function(name, ...) {
  if (is.null(kernel_env$fns) && is.null(kernel_env$why)) {
    kernel_env$fns <- tryCatch(load_kernels(), error = function(e) {
      if (identical(Sys.getenv("KESOL_KERNELS_REQUIRED"), "true")) stop(e)
      kernel_env$why <- conditionMessage(e)
      NULL
    })
  }
  if (is.null(kernel_env$fns)) skip(paste("kernels not built:", kernel_env$why))
  get(paste0("k_", name), envir = kernel_env$fns)(...)
}
