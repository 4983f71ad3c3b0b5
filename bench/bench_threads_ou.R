# Threads on the default fit of "OU" with x2 hidden, whose ridge move runs
# Kalman passes over the whole series: one chain of 1e5 observations
# (theta = (1, 0.5, -0.5, 1, 0, 0), sigma = (0.5, 0.5), spacing 0.1,
# simulated here with a fixed seed), 150 iterations with the default
# tuning, the whole fit timed, at 1, 2, 4 and 8 threads, the default kernel
# ("collapse") side by side with "interweave". The speed-up is against the
# same kernel's one thread.
# KESOL_BENCH_THREADS (default "1,2,4,8") the thread counts;
# KESOL_BENCH_ITER (default 150) the iterations;
# KESOL_BENCH_N (default 1e5) the observations;
# KESOL_BENCH_KERNELS (default "collapse,interweave") the kernels.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
threads <- as.integer(strsplit(Sys.getenv("KESOL_BENCH_THREADS", "1,2,4,8"), ",")[[1]])
iter <- as.integer(Sys.getenv("KESOL_BENCH_ITER", "150"))
n <- as.numeric(Sys.getenv("KESOL_BENCH_N", "1e5"))
kernels <- strsplit(Sys.getenv("KESOL_BENCH_KERNELS", "collapse,interweave"), ",")[[1]]

suppressPackageStartupMessages(library(KESOL))
options(KESOL.check_fit = FALSE, KESOL.cores = max(threads, parallel::detectCores()))

set.seed(1)
path <- simulate_diffusion("OU", theta = c(1, 0.5, -0.5, 1, 0, 0), sigma = c(0.5, 0.5),
  times = seq(0, by = 0.1, length.out = n), max_step = 0.01)
obs <- path[c("time", "x1")]

rows <- list()
for (k in kernels) {
  secs <- vapply(threads, function(th) {
    system.time(estimate_diffusion(obs, model = "OU", kernel = k, iter = iter, chains = 1,
      keep_latent = "none", progress = FALSE, seed = 1, threads = th))[["elapsed"]]
  }, numeric(1))
  rows[[k]] <- data.frame(kernel = k, threads = threads, seconds = round(secs, 1),
    speedup = round(secs[threads == 1][1] / secs, 2))
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
cat(sprintf(
  "Default \"OU\" fit, x2 hidden, %g observations, %d iterations, one chain, whole fit timed\n\n",
  n, iter
))
print(out)
if (all(c("collapse", "interweave") %in% kernels)) {
  both <- merge(out[out$kernel == "collapse", c("threads", "seconds")],
    out[out$kernel == "interweave", c("threads", "seconds")], by = "threads",
    suffixes = c("_collapse", "_interweave"))
  both$ratio <- round(both$seconds_collapse / both$seconds_interweave, 2)
  cat("\nCost of the default kernel against interweave at the same threads\n\n")
  print(both)
}
