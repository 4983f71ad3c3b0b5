# Correlated Brownian motions: what rho costs. Each problem is fitted with
# diffusion = "diagonal" (under the default kernel "collapse", and under
# "interweave", whose moves a correlated fit of these data makes: the
# collapsing kernel's moves of a hidden coordinate run only where a
# coordinate is hidden throughout a series, see bench_hidden.R's "FHN rho")
# and with "correlated", one
# chain each in this process with the same iterations and tuning: "OU" with both coordinates
# observed (300 observations, dt 0.05, rho 0.6), the same data with a third
# of the values missing at random, "FHN" with both observed (300, dt 0.05,
# rho -0.5), and a drift_model() drift with both observed. Per fit: the cost
# per iteration (pilot runs included), its ratio to the diagonal fit's, the
# minimum bulk ESS per second over the parameters other than rho, and rho's
# ESS per second and posterior. The ratio is to the diagonal fit under
# "interweave" (the same moves but rho's).
# KESOL_BENCH_SCALE (default 1) scales the run lengths.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))
if (!requireNamespace("posterior", quietly = TRUE)) stop("the benchmark needs posterior")
scale <- as.numeric(Sys.getenv("KESOL_BENCH_SCALE", "1"))
iter <- round(10000 * scale)

# the symmetric square root of Sigma, a factor both sides of the simulator read alike
factor_of <- function(sigma, rho) {
  S <- matrix(c(sigma[1]^2, rho * prod(sigma), rho * prod(sigma), sigma[2]^2), 2)
  e <- eigen(S, symmetric = TRUE)
  e$vectors %*% (sqrt(e$values) * t(e$vectors))
}

set.seed(31)
ou <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1), sigma = factor_of(c(0.5, 0.4), 0.6),
                         n = 300, dt = 0.05)
ou_na <- as.data.frame(ou)[c("time", "x1", "x2")]
ou_na$x1[runif(300) < 1 / 3] <- NA
ou_na$x2[runif(300) < 1 / 3] <- NA
set.seed(32)
fhn <- simulate_diffusion("FHN", theta = c(5, 0.1, 1.2, 0.5), sigma = factor_of(c(0.4, 0.3), -0.5),
                          n = 2991, dt = 0.005, keep_every = 10, method = "euler")
cubic <- drift_model(x1 = ~ a - b * x1 - c * x1^3, x2 = ~ -d * x2 + e * x1)
set.seed(33)
cub <- simulate_diffusion(cubic, theta = c(0.5, 1, 0.5, 1, 0.3), sigma = factor_of(c(0.5, 0.4), 0.4),
                          n = 2991, dt = 0.005, keep_every = 10, method = "euler")

problems <- list(
  "OU, both observed" = list(obs = ou, model = "OU"),
  "OU, a third of the values missing" = list(obs = ou_na, model = "OU"),
  "FHN, both observed" = list(obs = fhn, model = "FHN"),
  "drift_model(), both observed" = list(obs = cub, model = cubic)
)

run_fit <- function(obs, model, diffusion, kernel = "collapse", seed = 5) {
  elapsed <- system.time(fit <- suppressWarnings(estimate_diffusion(obs, model = model,
    chains = 1, iter = iter, steps_per_interval = 4, diffusion = diffusion, kernel = kernel,
    seed = seed, progress = FALSE
  )))[["elapsed"]]
  pilot <- sum(fit$settings$tune_iter * vapply(fit$tuning, function(h) max(h$round), numeric(1)))
  free <- setdiff(dimnames(fit$draws)[[3]], c(names(fit$settings$fixed), "rho"))
  ess <- vapply(free, function(v) posterior::ess_bulk(fit$draws[, , v]), numeric(1))
  rho <- if (diffusion == "correlated") as.vector(fit$draws[, , "rho"])
  list(fit = fit, ms = 1000 * elapsed / (iter + pilot), min_ess_s = min(ess) / elapsed,
       min_ess_par = free[which.min(ess)],
       rho_ess_s = if (!is.null(rho)) posterior::ess_bulk(rho) / elapsed else NA_real_,
       rho = if (!is.null(rho)) c(mean = mean(rho), sd = stats::sd(rho)) else c(NA, NA))
}

cat(sprintf("Cost of rho: %d iterations (half burn-in), one chain per fit\n", iter))
for (name in names(problems)) {
  pb <- problems[[name]]
  res <- list(`diagonal collapse` = run_fit(pb$obs, pb$model, "diagonal"),
              `diagonal interweave` = run_fit(pb$obs, pb$model, "diagonal", "interweave"),
              correlated = run_fit(pb$obs, pb$model, "correlated"))
  base <- res[["diagonal interweave"]]$ms
  cat(sprintf("\n== %s\n", name))
  cat(sprintf("%-20s %10s %9s %22s %12s %16s\n", "diffusion, kernel", "ms / iter", "ratio",
              "min ESS / s (not rho)", "rho ESS / s", "rho mean (sd)"))
  for (k in names(res)) {
    r <- res[[k]]
    cat(sprintf("%-20s %10.3f %9.2f %14.1f %-7s %12.1f %9.3f (%.3f)\n", k, r$ms,
                r$ms / base, r$min_ess_s, r$min_ess_par, r$rho_ess_s, r$rho[1], r$rho[2]))
  }
}
