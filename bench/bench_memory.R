# Memory of estimate_diffusion(): the peak resident memory of a run (VmHWM of
# a fresh R process, less what the process held before the run) beside the
# size of the fit it returns, for what keep_latent keeps.
#  - many observations, x2 hidden: n = 1e5, iter = 5000 (KESOL_BENCH_ITER to
#    change it), keep_latent = "summary" (goal: peak within 1.5 GB) and
#    "none"; the size "all" would need is the estimate the refusal uses;
#  - a long run of few observations: n = 200, iter = 250000, keep_latent =
#    "all" (goal: peak within twice the fit) and "summary".
# Linux only (reads /proc/self/status).
lib <- Sys.getenv("KESOL_LIB")
rscript <- file.path(R.home("bin"), "Rscript")

child <- function(n, iter, keep, m = 10) {
  code <- paste(
    if (nzchar(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(normalizePath(lib))),
    "suppressPackageStartupMessages(library(KESOL))",
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "set.seed(1)",
    sprintf("path <- simulate_diffusion('OU', c(1, 0, 0, 1, 0, 0), c(0.3, 0.3), n = %d, dt = 0.1)", n),
    "obs <- path[c('time', 'x1')]; rm(path); invisible(gc())",
    "before <- hwm()",
    sprintf(
      "t <- system.time(fit <- estimate_diffusion(obs, iter = %d, keep_latent = '%s', points_per_interval = %d, progress = FALSE))[['elapsed']]",
      iter, keep, m
    ),
    "cat(before, hwm(), as.numeric(object.size(fit)), t)",
    sep = "\n"
  )
  file <- tempfile(fileext = ".R")
  writeLines(code, file)
  on.exit(unlink(file))
  out <- system2(rscript, c("--vanilla", file), stdout = TRUE)
  x <- as.numeric(strsplit(out[length(out)], " ")[[1]])
  data.frame(
    n = n, iter = iter, keep_latent = keep, seconds = round(x[4], 1),
    peak_MB = round(x[2] / 1e6), run_MB = round((x[2] - x[1]) / 1e6),
    fit_MB = round(x[3] / 1e6, 1), peak_over_fit = round(x[2] / x[3], 2)
  )
}

iter_large <- as.integer(Sys.getenv("KESOL_BENCH_ITER", "5000"))
large <- rbind(child(1e5, iter_large, "summary"), child(1e5, iter_large, "none"))
all_MB <- (iter_large %/% 2) * (1e5 + 8) * 8 / 1e6
cat(sprintf("n = 1e5, x2 hidden, iter = %d (goal: peak within 1500 MB with \"summary\"; \"all\" would return about %.0f MB)\n",
  iter_large, all_MB))
print(large, row.names = FALSE)

long <- rbind(child(200, 250000, "all"), child(200, 250000, "summary"))
cat("\nn = 200, x2 hidden, iter = 250000 (goal: peak within twice the fit with \"all\")\n")
print(long, row.names = FALSE)
