# "FHN" with x1 measured with noise of unknown sd tau1 and x2 hidden: an
# independent reference of the posterior, and KESOL's default kernel on the
# same data.
#
# The posterior has two regimes: sigma1 about 0.5, tau1 about 0.05 (the
# noise small, x1 a rough diffusion), and sigma1 near 0, tau1 about 0.1 (x1
# following x2 almost deterministically, the data's roughness all noise).
# The reference is a particle marginal Metropolis-Hastings sampler written in
# bench/noise_pmmh.cpp from the model alone (a Rao-Blackwellised particle
# filter: x2 integrated out given each particle's x1 path, x1 guided
# towards the next observation; see there), on the sampler's own grid and
# with its priors and start priors, so both sample the same posterior.
#
# Data: bench_hidden.R's "FHN noisy, sd estimated" (seed "bench") and the same
# design under other seeds (KESOL_REF_SEEDS, default "bench,31"; a number n
# simulates the path with set.seed(n) and the noise with set.seed(n + 1)):
# FHN theta = (10, 0, 1.5, 0.8), sigma = (0.5, 0.3), 100 observations at
# spacing 0.1, x1 with noise of sd 0.05. Default priors (theta ~ N(0, 100),
# log sigma ~ N(0, 10), tau1 half-normal of the root mean square of the
# increments), 9 Euler steps per interval.
#
# Reference: KESOL_REF_CHAINS (default 6) chains of KESOL_REF_ITER (default
# 60000) iterations after 5000 adapting ones, KESOL_REF_PARTICLES (default
# 200) particles, half of the chains started in each regime. Reported:
# sigma1's and tau1's quantiles and the mass of sigma1 < 0.25, each with its
# Monte Carlo error (the spread of the chains' own estimates over
# sqrt(chains), the chains being independent), and every chain's share of
# draws with sigma1 < 0.25.
# KESOL: the default kernel, 4 chains of KESOL_BENCH_ITER (default 20000,
# half burn-in) iterations, from its default start and from inside the
# second regime (init sigma1 = 0.03, tau1 = 0.1, theta2 = -0.8); the same
# quantiles, each chain's share of sigma1 < 0.25 (warm-up draws too), bulk
# ESS per kept draw and R-hat.
# KESOL_REF_PART: "reference", "kesol" or "both" (default); KESOL_BENCH_CORES
# (default 3) the parallel processes. KESOL_REF_OUT, a directory: each
# part's results saved there as .rds and, with "kesol", the reference's read
# from there and shown beside it.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))
if (!requireNamespace("posterior", quietly = TRUE)) stop("the benchmark needs posterior")
cores <- as.integer(Sys.getenv("KESOL_BENCH_CORES", "3"))
part <- Sys.getenv("KESOL_REF_PART", "both")
out_dir <- Sys.getenv("KESOL_REF_OUT", "")
seeds <- strsplit(Sys.getenv("KESOL_REF_SEEDS", "bench,31"), ",")[[1]]
ref_chains <- as.integer(Sys.getenv("KESOL_REF_CHAINS", "6"))
ref_iter <- as.integer(Sys.getenv("KESOL_REF_ITER", "60000"))
ref_particles <- as.integer(Sys.getenv("KESOL_REF_PARTICLES", "200"))
ref_adapt <- 5000L
ref_thin <- 5L
kesol_iter <- as.integer(Sys.getenv("KESOL_BENCH_ITER", "20000"))
options(KESOL.check_fit = FALSE, KESOL.keep_warmup = TRUE)
# run from the worktree's top (as bench_radon.R); the forked chains share it
if (part %in% c("reference", "both")) Rcpp::sourceCpp("bench/noise_pmmh.cpp")
probs <- c(0.025, 0.1, 0.25, 0.5, 0.75, 0.9, 0.975)
low <- 0.25  # sigma1 below it: the second regime

noisy_data <- function(seed) {
  s <- if (seed == "bench") 22 else as.integer(seed)
  set.seed(s)
  path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                             times = seq(0, 9.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
  set.seed(if (seed == "bench") 23 else s + 1)
  within(path, x1 <- x1 + stats::rnorm(length(x1), 0, 0.05))
}

# Per-chain estimates (rows chains) of sigma1's and tau1's quantiles and the
# second regime's mass; the pooled value and its Monte Carlo error.
summarise_chains <- function(sigma1, tau1) {
  per_chain <- lapply(seq_len(ncol(sigma1)), function(k) {
    c(stats::setNames(stats::quantile(sigma1[, k], probs), paste0("sigma1 ", probs)),
      stats::setNames(stats::quantile(tau1[, k], probs), paste0("tau1 ", probs)),
      "P(sigma1 < 0.25)" = mean(sigma1[, k] < low))
  })
  per_chain <- do.call(rbind, per_chain)
  pooled <- c(stats::quantile(sigma1, probs), stats::quantile(tau1, probs), mean(sigma1 < low))
  names(pooled) <- colnames(per_chain)
  list(table = cbind(estimate = pooled, mc_error = apply(per_chain, 2, stats::sd) / sqrt(nrow(per_chain))),
       share = per_chain[, "P(sigma1 < 0.25)"],
       medians = per_chain[, c("sigma1 0.5", "tau1 0.5")])
}

show_summary <- function(label, s) {
  cat(sprintf("%s: share of draws with sigma1 < %.2f per chain: %s\n", label, low,
              paste(sprintf("%.3f", s$share), collapse = " ")))
  cat(sprintf("%s: median sigma1, tau1 per chain: %s\n", label,
              paste(sprintf("(%.3f, %.3f)", s$medians[, 1], s$medians[, 2]), collapse = " ")))
}

reference <- function(seed) {
  obs <- noisy_data(seed)
  model <- list(y = obs$x1, dt = diff(obs$time), steps = 9L, particles = ref_particles,
                drift_mean = rep(0, 4), drift_var = rep(100, 4), diff_var = 10,
                tau_scale = sqrt(mean(diff(obs$x1)^2)), guide = 0.5)
  starts <- list(c(10, 0, 1.5, 0.8, log(0.5), log(0.3), log(0.05)),
                 c(10, -0.8, 1.5, 0.8, log(0.03), log(0.4), log(0.1)))
  # a start of the proposal covariance of the order of the posterior's
  cov0 <- diag(c(1.5, 2, 0.25, 0.3, 0.8, 0.3, 0.4)^2)
  one <- function(k) {
    pmmh_chain(model, starts[[1 + (k - 1) %% 2]], cov0, ref_adapt + ref_iter, ref_adapt,
               ref_thin, 2.38, 1000 * k + nchar(seed))
  }
  elapsed <- system.time(runs <- parallel::mclapply(seq_len(ref_chains), one,
    mc.cores = min(cores, ref_chains), mc.preschedule = FALSE))[["elapsed"]]
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop("a reference chain failed: ", runs[[which(failed)[1]]])
  sigma1 <- vapply(runs, function(r) exp(r$draws[, 5]), numeric(nrow(runs[[1]]$draws)))
  tau1 <- vapply(runs, function(r) exp(r$draws[, 7]), numeric(nrow(runs[[1]]$draws)))
  s <- summarise_chains(sigma1, tau1)
  draws <- array(unlist(lapply(runs, function(r) {
    d <- r$draws
    d[, 5:7] <- exp(d[, 5:7])
    d
  })), c(nrow(runs[[1]]$draws), 7, ref_chains))
  s$ess <- apply(draws, 2, function(v) posterior::ess_bulk(v))
  s$rhat <- apply(draws, 2, function(v) posterior::rhat(v))
  names(s$ess) <- names(s$rhat) <- c(paste0("theta", 1:4), "sigma1", "sigma2", "tau1")
  dimnames(draws) <- list(NULL, names(s$ess), NULL)
  s$draws <- draws  # iterations x parameters x chains (sigma, tau on their own scale)
  s$accept <- vapply(runs, `[[`, numeric(1), "accept")
  s$elapsed <- elapsed
  s$settings <- c(chains = ref_chains, iter = ref_iter, particles = ref_particles)
  s
}

kesol_run <- function(seed, init = NULL) {
  obs <- noisy_data(seed)
  fit <- estimate_diffusion(obs, model = "FHN", noise = "estimate", chains = 4, iter = kesol_iter,
                            init = init, progress = FALSE, seed = 5)
  d <- fit$draws
  s <- summarise_chains(d[, , "sigma1"], d[, , "tau1"])
  w <- fit$warmup
  s$share_warmup <- if (!is.null(w)) colMeans(w[, , "sigma1"] < low) else NA
  s$ess <- apply(d, 3, posterior::ess_bulk) / prod(dim(d)[1:2])
  s$rhat <- apply(d, 3, posterior::rhat)
  s
}

# Where the likelihood is flat in log sigma1 the posterior follows its
# prior: the reference's density of log sigma1 over the prior's, in bins,
# and the second regime's mass under narrower priors N(0, v) of log sigma1
# (the reference's draws reweighted by the ratio of the priors).
prior_check <- function(ref) {
  ls1 <- log(ref$draws[, "sigma1", ])
  br <- c(-Inf, -8, -6, -5, -4, -3, -2, -1, 0, Inf)
  post <- as.vector(table(cut(ls1, br))) / length(ls1)
  ratio <- post / diff(stats::pnorm(br, 0, sqrt(10)))
  cat("reference: posterior / prior mass of log sigma1 in bins up to",
      paste(br[-1], collapse = " "), ":", paste(sprintf("%.2f", ratio), collapse = " "), "\n")
  for (v in c(3, 1)) {
    w <- exp(-ls1^2 / (2 * v) + ls1^2 / 20)
    cat(sprintf("reference reweighted to log sigma1 ~ N(0, %g): P(sigma1 < %.2f) %.3f\n", v, low,
                sum(w * (ls1 < log(low))) / sum(w)))
  }
}

`%||%` <- function(x, y) if (is.null(x)) y else x
save_part <- function(x, name) if (nzchar(out_dir)) saveRDS(x, file.path(out_dir, paste0(name, ".rds")))
read_part <- function(name) {
  f <- file.path(out_dir, paste0(name, ".rds"))
  if (nzchar(out_dir) && file.exists(f)) readRDS(f) else NULL
}

for (seed in seeds) {
  cat(sprintf("\n== FHN, x1 with noise (tau1 estimated), data seed %s\n", seed))
  ref <- if (part %in% c("reference", "both")) reference(seed) else read_part(paste0("reference_", seed))
  if (part %in% c("reference", "both")) save_part(ref, paste0("reference_", seed))
  if (!is.null(ref)) {
    ref$settings <- ref$settings %||% c(chains = ref_chains, iter = ref_iter, particles = ref_particles)
    cat(sprintf("reference: %d PMMH chains of %d iterations (%d particles), %.0f s; acceptance %s\n",
                ref$settings[["chains"]], ref$settings[["iter"]], ref$settings[["particles"]], ref$elapsed,
                paste(sprintf("%.2f", ref$accept), collapse = " ")))
    show_summary("reference", ref)
    cat("reference bulk ESS and R-hat:\n")
    print(signif(rbind(ESS = ref$ess, "R-hat" = ref$rhat), 3))
    if (!is.null(ref$draws)) prior_check(ref)
  }
  if (part %in% c("kesol", "both")) {
    runs <- list(default = kesol_run(seed),
                 "from regime 2" = kesol_run(seed, init = c(theta1 = 10, theta2 = -0.8, theta3 = 1.5,
                                                            theta4 = 0.8, sigma1 = 0.03, tau1 = 0.1)))
    save_part(runs, paste0("kesol_", seed))
    for (k in names(runs)) {
      show_summary(paste("KESOL", k), runs[[k]])
      cat(sprintf("KESOL %s: warm-up share with sigma1 < %.2f per chain: %s\n", k, low,
                  paste(sprintf("%.3f", runs[[k]]$share_warmup), collapse = " ")))
      print(signif(rbind("ESS/draw" = runs[[k]]$ess, "R-hat" = runs[[k]]$rhat), 3))
    }
    tab <- do.call(cbind, c(if (!is.null(ref)) list(reference = ref$table),
                            lapply(runs, `[[`, "table")))
    colnames(tab) <- paste(rep(c(if (!is.null(ref)) "reference", paste("KESOL", names(runs))),
                               each = 2), colnames(tab))
    print(signif(tab, 3))
  } else if (!is.null(ref)) {
    print(signif(ref$table, 3))
  }
}
