# The sampler's standard problem: "FHN", 101 observations of the first
# coordinate, 11 grid points per interval (1001 path rows), drift method 1,
# 2000 iterations; against the floor of one iteration (R's rnorm() for the
# deviates an iteration draws plus a plain compiled loop over the grid points
# an iteration scores). Then the peak memory of a long run that keeps 9999
# entries, measured in a fresh R process.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))

estfun <- function(obs, N, m, method = 1L, delta = 0.5) {
  .Call("Estfun", delta, obs, m, as.integer(N), 1L, matrix(c(1, 0.5, 1, 0.5, 0.5, 0.5), 1),
        matrix(0, 1, 1), matrix(0, 1, 2), diag(2), diag(2) * 0.01, matrix(0, 1, 1), "FHN",
        matrix(0, 1, 4), diag(4) * 10, diag(4) * 0.001, method, 0, 1, 0.5, 0.5,
        PACKAGE = "KESOL")
}
set.seed(1)
n <- 101L
m <- 11L
L <- (n - 1L) * (m - 1L) + 1L
obs <- matrix(cumsum(rnorm(n, 0, 0.3)), n)
invisible(suppressWarnings(estfun(obs, 1, m)))
iters <- 2000
t_run <- system.time(estfun(obs, iters, m))[["elapsed"]] / iters

# The floor: deviates of one iteration, and the likelihood arithmetic over the
# 8 L grid points one iteration scores (each segment twice, the two point moves
# per observation, the diffusion update twice).
p <- 4L
deviates <- 2 * (L - 1) + n + p + 2
t_rnorm <- min(replicate(5, system.time(for (i in 1:200) rnorm(deviates))[["elapsed"]])) / 200
Rcpp::cppFunction('
double plain_loop(NumericMatrix y, int reps, NumericVector th) {
  const int n = y.nrow();
  double total = 0;
  for (int r = 0; r < reps; ++r) {
    double I = 0, E = 0;
    const double dt = 0.05;
    for (int i = 0; i + 1 < n; ++i) {
      const double x1 = y(i, 0) * 0.7, x2 = y(i, 1) * 0.9;
      const double c = x1 * (x1 * x1);
      const double b0 = (((x1 - c) - x2) * th[0]) + th[1];
      const double b1 = ((-x2) + x1 * th[2]) + th[3];
      const double h0 = b0 / 0.7, h1 = b1 / 0.9;
      I += (y(i + 1, 0) - y(i, 0)) * h0 + (y(i + 1, 1) - y(i, 1)) * h1;
      E += dt * (h0 * h0 + h1 * h1);
    }
    total += I - E * 0.5;
  }
  return total;
}')
y <- matrix(rnorm(2 * 8 * L), 8 * L)
t_loop <- min(replicate(5, system.time(plain_loop(y, 200L, c(1, 0.5, 1, 0.5)))[["elapsed"]])) / 200
floor_ms <- 1000 * (t_rnorm + t_loop)
cat(sprintf("sampler, FHN n = %d, m = %d, method 1: %.3f ms per iteration\n", n, m, 1000 * t_run))
cat(sprintf("floor (rnorm %d deviates + plain loop over %d points): %.3f ms\n",
            as.integer(deviates), 8L * L, floor_ms))
cat(sprintf("ratio: %.2f (target <= 3)\n", 1000 * t_run / floor_ms))

# Peak memory of n = 200, m = 10, N = 250000 against the size of its result.
if (!identical(Sys.getenv("KESOL_BENCH_QUICK"), "1")) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    if (nzchar(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(KESOL)",
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "set.seed(2); n <- 200L; obs <- matrix(cumsum(rnorm(n, 0, 0.3)), n)",
    "base <- hwm()",
    "r <- suppressWarnings(.Call('Estfun', 0.5, obs, 10L, 250000L, 1L, matrix(c(1, 0.5, 1, 0.5, 0.5, 0.5), 1), matrix(0, 1, 1), matrix(0, 1, 2), diag(2), diag(2) * 0.01, matrix(0, 1, 1), 'FHN', matrix(0, 1, 4), diag(4) * 10, diag(4) * 0.001, 2L, 0, 1, 0.5, 0.5, PACKAGE = 'KESOL'))",
    "cat(sprintf('N = 250000, n = 200, m = 10: result %.1f MB, peak growth %.1f MB\\n', as.numeric(object.size(r)) / 2^20, (hwm() - base) / 2^20))"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
}
