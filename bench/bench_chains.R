# Several chains: wall time of four chains one after another and on parallel
# R sessions (the future framework's multisession plan), the overhead of the R
# interface over the raw sampler for one chain, and the cost of the tuning.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))

set.seed(1)
path <- simulate_diffusion("FHN", c(10, 0, 1.5, 0.8), c(0.5, 0.3), n = 10000, dt = 0.001, keep_every = 100)
obs <- path[c("time", "x1")]
iter <- 10000
fit_with <- function(..., n_iter = iter) {
  estimate_diffusion(obs,
    model = "FHN", iter = n_iter, progress = FALSE,
    prior = list(drift_cov = c(100, 0.01, 100, 100)), ...
  )
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# The sampler alone (Estfun keeps every state of up to 10000 iterations).
raw <- function() {
  .Call("Estfun", 0.1, matrix(obs$x1), 10L, as.integer(iter), 0L,
    matrix(c(0, 0, 0, 0, 0.5, 1), 1), matrix(0, 0, 0), matrix(0, 1, 2), diag(10, 2),
    diag(0.01, 2), matrix(0), "FHN", matrix(0, 1, 4), diag(c(100, 0.01, 100, 100)),
    diag(0.01, 4), 1L, 0, 100, 0.5, 0.5,
    PACKAGE = "KESOL"
  )
}
invisible(suppressWarnings(raw()))
t_raw <- elapsed(raw())
t_one <- elapsed(fit_with(chains = 1, tune = FALSE))
t_tuned <- elapsed(fit_with(chains = 1))
cat(sprintf("one chain of %d iterations: sampler %.2f s, R interface %.2f s (overhead %.0f%%)\n",
  iter, t_raw, t_one, 100 * (t_one / t_raw - 1)))
cat(sprintf("with tuning: %.2f s (pilot runs %.0f%% of the run)\n", t_tuned, 100 * (t_tuned / t_one - 1)))

options(KESOL.use_future = FALSE)
t_seq <- elapsed(fit_with(chains = 4))
options(KESOL.use_future = TRUE)
if (requireNamespace("future.apply", quietly = TRUE)) {
  workers <- min(4, parallelly::availableCores())
  old <- future::plan(future::multisession, workers = workers)
  invisible(fit_with(chains = workers, n_iter = 10)) # start the workers
  t_par <- elapsed(fit_with(chains = 4))
  future::plan(old)
  cat(sprintf("four chains: one after another %.2f s, on %d workers %.2f s (speed-up %.1f, ideal %d)\n",
    t_seq, workers, t_par, t_seq / t_par, min(4, workers)))
} else {
  cat(sprintf("four chains one after another: %.2f s (future.apply not installed)\n", t_seq))
}
