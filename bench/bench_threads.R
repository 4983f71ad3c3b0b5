# Threads inside a chain: iterations per second and speed-up of one chain at
# 1, 2, 4, 8 and 12 threads, side by side in one run, on two problems with
# x2 never observed (model "FHN", theta = (10, 0, 1.5, 0.8), sigma = (0.5,
# 0.3), spacing 0.1, simulated here with fixed seeds, default kernel and
# grid, no tuning, keep_latent = "none"):
#   "1 x 1e5": one series of 100000 observations;
#   "100 x 1000": 100 series of 1000 observations;
#   "2 x 8": two series of 8 observations, work too small to share: threads
#   must not make it slower than one thread (on a loaded machine they made it
#   many times slower; run the bench under `taskset -c 0` to see one).
# The cost of an iteration is read from two runs of different lengths (their
# difference), so that the set-up and the result's assembly do not count.
# With KESOL_MAIN_LIB naming a library that holds an earlier build of the
# package (for example main's, installed there with R CMD INSTALL
# --library=...), that build runs the same problems at its one thread, in a
# separate R process, for the cost of one thread before threads existed; a
# build with the `threads` argument runs at every thread count, in the
# column before_s_per_iter.
# KESOL_BENCH_ITER (default 10) is the number of iterations timed (200
# times as many for "2 x 8");
# KESOL_BENCH_THREADS (default "1,2,4,8,12") the thread counts;
# KESOL_BENCH_PROBLEMS the problems run (names, comma-separated; all by default).
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
main_lib <- Sys.getenv("KESOL_MAIN_LIB")
iter <- as.integer(Sys.getenv("KESOL_BENCH_ITER", "10"))
threads <- as.integer(strsplit(Sys.getenv("KESOL_BENCH_THREADS", "1,2,4,8,12"), ",")[[1]])
only <- Sys.getenv("KESOL_BENCH_ONLY")  # internal: the earlier build's process
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))

suppressPackageStartupMessages(library(KESOL))
options(KESOL.check_fit = FALSE, KESOL.cores = max(threads, parallel::detectCores()))

simulate_obs <- function(n, seed) {
  set.seed(seed)
  p <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
    times = seq(0, by = 0.1, length.out = n), max_step = 0.01)
  p[c("time", "x1")]
}
problems <- list(
  "1 x 1e5" = function() simulate_obs(1e5, 1),
  "100 x 1000" = function() lapply(seq_len(100), function(k) simulate_obs(1000, 100 + k)),
  "2 x 8" = function() lapply(1:2, function(k) simulate_obs(8, 200 + k))
)
# KESOL_BENCH_PROBLEMS: the problems run, by name, comma-separated (all by default)
pick <- Sys.getenv("KESOL_BENCH_PROBLEMS")
if (nzchar(pick)) problems <- problems[trimws(strsplit(pick, ",")[[1]])]
iters <- c("1 x 1e5" = iter, "100 x 1000" = iter, "2 x 8" = 200 * iter)
has_threads <- "threads" %in% names(formals(estimate_diffusion))

# Seconds per iteration of one chain at `th` threads (NULL: the build's
# default, for builds without the argument).
cost <- function(obs, th, iter) {
  run <- function(n) {
    args <- list(obs, model = "FHN", iter = n, burnin = n - 1, chains = 1, tune = FALSE,
      keep_latent = "none", progress = FALSE, seed = 1)
    if (!is.null(th)) args$threads <- th
    system.time(do.call(estimate_diffusion, args))[["elapsed"]]
  }
  short <- run(2)
  (run(2 + iter) - short) / iter
}

if (nzchar(only)) {
  # the earlier build: one problem at every thread count (one thread for a
  # build without threads), its costs on stdout
  obs <- problems[[only]]()
  secs <- if (has_threads) {
    vapply(threads, function(th) cost(obs, th, iters[[only]]), numeric(1))
  } else {
    cost(obs, NULL, iters[[only]])
  }
  cat(secs, "\n")
  quit(save = "no")
}

rows <- list()
for (name in names(problems)) {
  obs <- problems[[name]]()
  before <- rep(NA_real_, length(threads))
  if (nzchar(main_lib)) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
      env = c(paste0("KESOL_LIB=", main_lib), paste0("KESOL_BENCH_ONLY=", shQuote(name)),
        paste0("KESOL_BENCH_ITER=", iter), "KESOL_MAIN_LIB=",
        paste0("KESOL_BENCH_THREADS=", paste(threads, collapse = ","))),
      stdout = TRUE
    )
    got <- as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
    # a build without threads gives its one thread's cost
    if (length(got) == 1) before[threads == 1] <- got else before <- got
  }
  secs <- vapply(threads, function(th) cost(obs, th, iters[[name]]), numeric(1))
  rows[[name]] <- data.frame(
    problem = name, threads = threads, s_per_iter = signif(secs, 3),
    iter_per_s = signif(1 / secs, 3),
    speedup = round(secs[threads == 1][1] / secs, 2),
    before_s_per_iter = signif(before, 3),
    vs_before = round(before[threads == 1][1] / secs, 2)
  )
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
cat(sprintf("One chain, %d iterations timed per row (%d for \"2 x 8\"); speedup against 1 thread\n", iter, 200L * iter))
cat("of this build; before_s_per_iter the build in KESOL_MAIN_LIB at the same threads and\n")
cat("vs_before against its one thread (NA: none given, or a build without threads).\n\n")
print(out)
