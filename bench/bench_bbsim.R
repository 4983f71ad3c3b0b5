# Bridge draws: BBSim for N = 1e6 points in 2 dimensions against R's rnorm()
# for the same number of deviates.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))

# Best of `reps` elapsed times of f().
time_of <- function(f, reps = 5) {
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}
n <- 1e6
d <- 2L
bridge <- function(np) {
  .Call("BBSim", matrix(0, 1, d), matrix(1, 1, d), np, diag(d), 1, 0, 1L, d, PACKAGE = "KESOL")
}
invisible(suppressWarnings(bridge(3)))
set.seed(1)
t_bridge <- time_of(function() bridge(n))
t_rnorm <- time_of(function() rnorm((n - 1) * d))
cat(sprintf("BBSim  N = %g, d = %d: %6.1f ns per point\n", n, d, 1e9 * t_bridge / n))
cat(sprintf("rnorm  %g deviates:     %6.1f ns per point\n", (n - 1) * d, 1e9 * t_rnorm / n))
cat(sprintf("ratio BBSim / rnorm: %.2f (target <= 1.0)\n", t_bridge / t_rnorm))
