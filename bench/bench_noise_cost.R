# Observations with error: what the noise costs, and what it does to exact
# data. Two problems, each fitted as exact, with its noise sd known and with
# it estimated, one chain each in this process with the same iterations and
# tuning: "FHN" with x1 observed only, with noise of sd 0.05 (200
# observations, dt 0.1, a narrow prior on theta2), and "OU" with both
# coordinates observed, noise sd 0.05 on each (200 observations, dt 0.1).
# Per fit: the cost per iteration (pilot runs included) and its ratio to the
# exact fit's, and the minimum bulk ESS per second. Then exact "OU" data
# fitted with noise = "estimate" beside the exact fit: tau's posterior
# (against sigma sqrt(dt), the diffusion's spread over one interval) and the
# other parameters' posterior means and sds side by side.
# KESOL_BENCH_SCALE (default 1) scales the run lengths.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))
if (!requireNamespace("posterior", quietly = TRUE)) stop("the benchmark needs posterior")
scale <- as.numeric(Sys.getenv("KESOL_BENCH_SCALE", "1"))
iter <- round(20000 * scale)

set.seed(21)
fhn_true <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                               times = seq(0, 19.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
fhn <- fhn_true
fhn$x1 <- fhn$x1 + stats::rnorm(nrow(fhn), 0, 0.05)
set.seed(22)
ou_true <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1), sigma = c(0.5, 0.4),
                              n = 200, dt = 0.1)
ou <- ou_true
ou$x1 <- ou$x1 + stats::rnorm(nrow(ou), 0, 0.05)
ou$x2 <- ou$x2 + stats::rnorm(nrow(ou), 0, 0.05)

problems <- list(
  "FHN x1, noise sd 0.05" = list(obs = fhn, model = "FHN", known = c(x1 = 0.05),
    prior = list(drift_cov = c(100, 0.1^2, 100, 100))),
  "OU x1 and x2, noise sd 0.05" = list(obs = ou, model = "OU", known = c(x1 = 0.05, x2 = 0.05),
    prior = list())
)

run_fit <- function(obs, model, prior, noise, seed = 5) {
  set.seed(seed)
  elapsed <- system.time(fit <- estimate_diffusion(obs, model = model, chains = 1, iter = iter,
    steps_per_interval = 9, prior = prior, noise = noise, progress = FALSE
  ))[["elapsed"]]
  pilot <- sum(fit$settings$tune_iter * vapply(fit$tuning, function(h) max(h$round), numeric(1)))
  free <- setdiff(dimnames(fit$draws)[[3]], names(fit$settings$fixed))
  ess <- vapply(free, function(v) posterior::ess_bulk(fit$draws[, , v]), numeric(1))
  list(fit = fit, ms = 1000 * elapsed / (iter + pilot), min_ess_s = min(ess) / elapsed,
       min_ess_par = free[which.min(ess)])
}

cat(sprintf("Cost of the noise: %d iterations (half burn-in), one chain per fit\n", iter))
for (name in names(problems)) {
  pb <- problems[[name]]
  res <- list(
    exact = run_fit(pb$obs, pb$model, pb$prior, NULL),
    known = run_fit(pb$obs, pb$model, pb$prior, pb$known),
    estimated = run_fit(pb$obs, pb$model, pb$prior, "estimate")
  )
  cat(sprintf("\n== %s\n", name))
  cat(sprintf("%-10s %12s %14s %16s %s\n", "noise", "ms / iter", "ratio to exact", "min ESS / s", "(slowest)"))
  for (k in names(res)) {
    r <- res[[k]]
    cat(sprintf("%-10s %12.3f %14.2f %16.1f %s\n", k, r$ms, r$ms / res$exact$ms, r$min_ess_s, r$min_ess_par))
  }
  m <- sapply(res, function(r) colMeans(matrix(r$fit$draws, ncol = dim(r$fit$draws)[3],
    dimnames = list(NULL, dimnames(r$fit$draws)[[3]])))[dimnames(res$exact$fit$draws)[[3]]])
  cat("posterior means (the truth: FHN theta 10, 0, 1.5, 0.8, sigma 0.5, 0.3; OU theta 2, 0, 0, 1, 1, -1, sigma 0.5, 0.4):\n")
  print(round(m, 3))
}

# Exact data fitted with the noise sd estimated.
cat("\n== exact OU data (both coordinates, 200 observations) fitted with noise = \"estimate\"\n")
exact <- run_fit(ou_true, "OU", list(), NULL)$fit
est <- run_fit(ou_true, "OU", list(), "estimate")$fit
spread <- c(0.5, 0.4) * sqrt(0.1)
for (k in 1:2) {
  tau <- as.vector(est$draws[, , paste0("tau", k)])
  q <- stats::quantile(tau, c(0.5, 0.9, 0.99))
  cat(sprintf("tau%d: mean %.4f, median %.4f, 90%% %.4f, 99%% %.4f; sigma%d sqrt(dt) = %.3f (mean tau / it = %.2f)\n",
              k, mean(tau), q[1], q[2], q[3], k, spread[k], mean(tau) / spread[k]))
}
pars <- dimnames(exact$draws)[[3]]
flat <- function(f, v) as.vector(f$draws[, , v])
tab <- t(sapply(pars, function(v) {
  a <- flat(exact, v)
  b <- flat(est, v)
  c(exact_mean = mean(a), exact_sd = stats::sd(a), noise_mean = mean(b), noise_sd = stats::sd(b),
    shift_in_sd = (mean(b) - mean(a)) / stats::sd(a))
}))
print(round(tab, 3))
