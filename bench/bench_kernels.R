# The kernels of estimate_diffusion() side by side on the standard problems,
# one chain each in this process, the same iterations and the same tuning:
# "FHN" with x1 observed only (101 observations, 11 grid points per
# interval, a narrow prior on theta2) and "OU" with both coordinates observed
# (200 observations). Per kernel: the bulk effective sample size per kept
# iteration of every free parameter, the cost per iteration (pilot runs
# included) and the minimum ESS per second of the whole call. Then a short
# tuned run on 1e5 observations of "OU": its diffusion acceptance.
# KESOL_BENCH_SCALE (default 1) scales the run lengths.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))
if (!requireNamespace("posterior", quietly = TRUE)) stop("the benchmark needs posterior")
scale <- as.numeric(Sys.getenv("KESOL_BENCH_SCALE", "1"))

set.seed(11)
# Euler steps of 0.01 between the observations (steps of 0.1 blow up)
fhn <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                          times = seq(0, 10, by = 0.1), max_step = 0.01)[c("time", "x1")]
set.seed(12)
ou <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1), sigma = c(0.5, 0.4),
                         n = 200, dt = 0.1)

problems <- list(
  FHN = list(obs = fhn, model = "FHN", iter = round(40000 * scale), points_per_interval = 11,
             prior = list(drift_cov = c(100, 0.1^2, 100, 100))),
  OU = list(obs = ou, model = "OU", iter = round(20000 * scale), points_per_interval = 10,
            prior = list())
)

# "classic, step 0.1": the classic kernel from the former fixed start of its
# sigma step (sd 0.1) instead of the data's scale.
kernels <- list(
  "classic, step 0.1" = list(kernel = "classic", proposal = list(diff_cov = diag(0.01, 2))),
  classic = list(kernel = "classic", proposal = list()),
  interweave = list(kernel = "interweave", proposal = list())
)

run_kernel <- function(pb, k, seed) {
  set.seed(seed)
  elapsed <- system.time(fit <- estimate_diffusion(pb$obs, model = pb$model, chains = 1, iter = pb$iter,
    points_per_interval = pb$points_per_interval, prior = pb$prior, kernel = k$kernel,
    proposal = k$proposal, progress = FALSE
  ))[["elapsed"]]
  pilot <- sum(fit$settings$tune_iter * vapply(fit$tuning, function(h) max(h$round), numeric(1)))
  free <- setdiff(dimnames(fit$draws)[[3]], names(fit$settings$fixed))
  ess <- vapply(free, function(v) posterior::ess_bulk(fit$draws[, , v]), numeric(1))
  list(
    ess_per_iter = ess / dim(fit$draws)[1],
    ms_per_iter = 1000 * elapsed / (pb$iter + pilot),
    min_ess_per_s = min(ess) / elapsed,
    acc = summary(fit)$acceptance
  )
}

for (name in names(problems)) {
  pb <- problems[[name]]
  cat(sprintf("\n== %s: %d iterations (half burn-in), one chain per kernel\n", name, pb$iter))
  res <- lapply(kernels, run_kernel, pb = pb, seed = 5)
  tab <- rbind(sapply(res, function(r) r$ess_per_iter))
  print(signif(tab, 3))
  cat(sprintf("%-18s cost %.3f ms/iteration, minimum ESS/s %.2f\n", names(res),
              sapply(res, `[[`, "ms_per_iter"), sapply(res, `[[`, "min_ess_per_s")), sep = "")
  cat(sprintf("interweave/classic: minimum ESS/s x%.1f, cost per iteration x%.2f\n",
              res$interweave$min_ess_per_s / res$classic$min_ess_per_s,
              res$interweave$ms_per_iter / res$classic$ms_per_iter))
  for (k in names(res)) {
    cat(sprintf("acceptance (%s):\n", k))
    print(signif(res[[k]]$acc, 3))
  }
}

cat("\n== OU, both coordinates, 1e5 observations: tuned diffusion acceptance\n")
set.seed(13)
big <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1), sigma = c(0.5, 0.4),
                          n = 1e5, dt = 0.1)
for (kernel in c("classic", "interweave")) {
  set.seed(6)
  t_big <- system.time(fit <- estimate_diffusion(big, model = "OU", chains = 1, iter = 200, tune = 50,
    points_per_interval = 3, kernel = kernel, progress = FALSE
  ))[["elapsed"]]
  acc <- summary(fit)$acceptance
  cat(sprintf("%-11s diffusion acceptance %.2f (target 0.15 to 0.5), step sd %.4f, %.0f s\n",
              kernel, acc["diffusion", "rate"], sqrt(fit$proposal[[1]]$diff_cov[1, 1]), t_big))
}
