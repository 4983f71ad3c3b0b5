# Noisy observations: KESOL's sampler against a particle MCMC of the same
# model, side by side, on the same data at two noise levels.
#
# Data: one "FHN" path, theta = (10, 0, 1.5, 0.8), sigma = (0.5, 0.3),
# simulated with Euler steps of 0.01 at 200 times spaced 0.1 (0 to 19.9);
# only x1 observed, with Gaussian noise of sd 0.05 and 0.2 (the same path and
# the same standardized errors at both levels, since the noise is drawn after
# the path).
#
# Model fitted by both: Euler steps of 0.01 (10 per interval), x2 hidden,
# x1 measured with noise of unknown sd tau1. Priors, the same in both:
# theta ~ N(0, diag(100, 0.01, 100, 100)) (the narrow prior on theta2 that
# identifies "FHN" from x1 alone), log(sigma_k) ~ N(0, 10), tau1 half-normal
# of the scale KESOL takes by default (the root mean square of the increments
# of x1, given to both explicitly), the hidden x2 at the first time
# N(0, (10 sigma2)^2).
# The state x1 at the first time has KESOL's start prior (sd 10 sigma1)
# there; the particle filter starts it at N(y_1, tau1^2), which is the
# posterior of a flat start prior given y_1, and then scores y_2, ..., y_200:
# with a start prior this wide the difference is far below the Monte Carlo
# error.
#
# KESOL: estimate_diffusion(noise = "estimate"), 4 chains of `iter`
# iterations (half burn-in, tuned as by default); for reference also with
# the noise sd known (`noise = c(x1 = sd)`, "KESOL known"). Peer: pomp's pmcmc() with a
# bootstrap filter of 1000 particles, the process and measurement as compiled
# C snippets (the 10 Euler steps of an interval in one call), 4 chains of
# `pm_iter` iterations (half burn-in) started at the true parameters (a
# favour KESOL does not get) with pomp's adaptive random-walk proposal on
# (theta, log sigma, log tau). The particle chains are short (see the cost
# per iteration): their ESS is a rough figure, and with the lowest noise the
# chains may barely move, which is the point of the comparison.
#
# Reported per noise level: the posterior means of both beside the truth,
# the bulk ESS of every parameter, the minimum ESS per second of the whole
# call (4 chains on 4 cores, tuning and pilot work included) and the cost per
# iteration of one chain; then the ratios. KESOL's fit with the noise
# estimated is repeated with KESOL_BENCH_REPS seeds (default 3): its minimum
# ESS rests on the slowest of its chains and varies from seed to seed, so
# every seed's figure is shown and the median goes into the ratio (the table
# shows the first seed's fit). KESOL_BENCH_SCALE (default 1) scales both run
# lengths; KESOL_BENCH_CORES (default 4) the parallel sessions. Needs pomp (installed by `make bench` through tools/setup.sh);
# without it only KESOL's side runs.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))
if (!requireNamespace("posterior", quietly = TRUE)) stop("the benchmark needs posterior")
scale <- as.numeric(Sys.getenv("KESOL_BENCH_SCALE", "1"))
cores <- as.integer(Sys.getenv("KESOL_BENCH_CORES", "4"))
options(KESOL.check_fit = FALSE)
have_pomp <- requireNamespace("pomp", quietly = TRUE)
parallel_chains <- cores > 1 && requireNamespace("future", quietly = TRUE) &&
  requireNamespace("future.apply", quietly = TRUE)
if (parallel_chains) {
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  future::plan(future::multisession, workers = cores)
} else {
  cores <- 1L
}

truth <- c(theta1 = 10, theta2 = 0, theta3 = 1.5, theta4 = 0.8, sigma1 = 0.5, sigma2 = 0.3)
noise_levels <- c(0.05, 0.2)
iter <- round(20000 * scale)
pm_iter <- round(1000 * scale)
reps <- as.integer(Sys.getenv("KESOL_BENCH_REPS", "3"))
kesol_seeds <- 7 + 10 * (seq_len(reps) - 1)
particles <- 1000
chains <- 4
drift_var <- c(100, 0.01, 100, 100)
vars <- c(names(truth), "tau1")

noisy_data <- function(sd) {
  path <- simulate_diffusion("FHN", theta = truth[1:4], sigma = truth[5:6],
    times = seq(0, 19.9, by = 0.1), max_step = 0.01, noise = c(x1 = sd), seed = 2101)
  path[c("time", "x1")]
}

# Bulk ESS, minimum ESS per second and means of draws x chains matrices.
chain_summary <- function(draws, elapsed, ms_per_iter) {
  ess <- vapply(draws, posterior::ess_bulk, numeric(1))
  list(
    mean = vapply(draws, mean, numeric(1)), ess = ess,
    min_ess_per_s = min(ess) / elapsed, ms_per_iter = ms_per_iter, elapsed = elapsed
  )
}

# The scale of the half-normal prior of tau1 (KESOL's default).
tau_prior_scale <- function(obs) sqrt(mean(diff(obs$x1)^2))

fit_kesol <- function(obs, seed, noise = "estimate") {
  prior <- list(drift_cov = drift_var)
  if (identical(noise, "estimate")) prior$tau <- tau_prior_scale(obs)
  elapsed <- system.time(fit <- estimate_diffusion(obs, model = "FHN", noise = noise,
    steps_per_interval = 10, prior = prior, chains = chains, iter = iter,
    progress = FALSE, seed = seed
  ))[["elapsed"]]
  pilot <- mean(fit$settings$tune_iter * vapply(fit$tuning, function(h) max(h$round), numeric(1)))
  fitted <- intersect(vars, dimnames(fit$draws)[[3]])
  draws <- lapply(stats::setNames(fitted, fitted), function(v) fit$draws[, , v])
  chain_summary(draws, elapsed, 1000 * elapsed * min(cores, chains) / chains / (iter + pilot))
}

# The same model for pomp: states x1, x2; parameters theta, log sigma, log
# tau; y0 (the first observation) and tau_scale fixed.
pomp_model <- function(obs) {
  step <- pomp::Csnippet("
    const double s1 = exp(ls1), s2 = exp(ls2), h = dt / 10, rh = sqrt(h);
    for (int k = 0; k < 10; k++) {
      const double w1 = norm_rand() * rh, w2 = norm_rand() * rh;
      const double b1 = th1 * (x1 - x1 * x1 * x1 - x2) + th2, b2 = -x2 + th3 * x1 + th4;
      x1 += b1 * h + s1 * w1;
      x2 += b2 * h + s2 * w2;
    }
  ")
  pomp::pomp(
    data.frame(time = obs$time[-1], y = obs$x1[-1]), times = "time", t0 = obs$time[1],
    rprocess = pomp::discrete_time(step, delta.t = 0.1),
    rinit = pomp::Csnippet("x1 = rnorm(y0, exp(ltau)); x2 = rnorm(0, 10 * exp(ls2));"),
    # a particle whose Euler steps blew up (from a far-off hidden start) has
    # weight 0
    dmeasure = pomp::Csnippet("
      lik = R_FINITE(x1) ? dnorm(y, x1, exp(ltau), give_log) : (give_log ? R_NegInf : 0);
    "),
    rmeasure = pomp::Csnippet("y = rnorm(x1, exp(ltau));"),
    # log prior of (theta, log sigma, log tau): the half-normal density of tau
    # times its Jacobian tau
    dprior = pomp::Csnippet("
      const double tau = exp(ltau);
      lik = dnorm(th1, 0, sqrt(dv1), 1) + dnorm(th2, 0, sqrt(dv2), 1) +
        dnorm(th3, 0, sqrt(dv3), 1) + dnorm(th4, 0, sqrt(dv4), 1) +
        dnorm(ls1, 0, sqrt(10.0), 1) + dnorm(ls2, 0, sqrt(10.0), 1) +
        (-0.5 * tau * tau / (tau_scale * tau_scale) + ltau);
      lik = give_log ? lik : exp(lik);
    "),
    statenames = c("x1", "x2"), obsnames = "y",
    paramnames = c("th1", "th2", "th3", "th4", "ls1", "ls2", "ltau", "y0", "tau_scale",
                   "dv1", "dv2", "dv3", "dv4")
  )
}

fit_pomp <- function(obs, sd, seed) {
  po <- pomp_model(obs)
  start <- c(th1 = 10, th2 = 0, th3 = 1.5, th4 = 0.8, ls1 = log(0.5), ls2 = log(0.3),
             ltau = log(sd), y0 = obs$x1[1], tau_scale = tau_prior_scale(obs),
             dv1 = drift_var[1], dv2 = drift_var[2], dv3 = drift_var[3], dv4 = drift_var[4])
  rw_sd <- c(th1 = 0.5, th2 = 0.02, th3 = 0.1, th4 = 0.1, ls1 = 0.05, ls2 = 0.1, ltau = 0.1)
  one_chain <- function(k) {
    set.seed(seed + k)
    ch <- pomp::pmcmc(po, Nmcmc = pm_iter, Np = particles, params = start,
      proposal = pomp::mvn_rw_adaptive(rw.sd = rw_sd, scale.start = 50, shape.start = 100)
    )
    tr <- as.matrix(pomp::traces(ch))
    tr <- tr[-seq_len(pm_iter / 2 + 1), , drop = FALSE]
    cbind(tr[, c("th1", "th2", "th3", "th4")], exp(tr[, c("ls1", "ls2", "ltau")]))
  }
  elapsed <- system.time({
    runs <- if (cores > 1) {
      parallel::mclapply(seq_len(chains), one_chain, mc.cores = min(cores, chains))
    } else {
      lapply(seq_len(chains), one_chain)
    }
  })[["elapsed"]]
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop("a particle chain failed: ", runs[[which(failed)[1]]])
  draws <- lapply(stats::setNames(seq_along(vars), vars), function(j) {
    vapply(runs, function(r) r[, j], numeric(nrow(runs[[1]])))
  })
  chain_summary(draws, elapsed, 1000 * elapsed * min(cores, chains) / chains / pm_iter)
}

# the sessions started and the library loaded before anything is timed
invisible(estimate_diffusion(noisy_data(0.05), model = "FHN", chains = chains, iter = 20,
                             tune = FALSE, progress = FALSE))
if (have_pomp) {
  invisible(pomp::pfilter(pomp_model(noisy_data(0.05)), Np = 10,
    params = c(th1 = 10, th2 = 0, th3 = 1.5, th4 = 0.8, ls1 = 0, ls2 = 0, ltau = 0, y0 = 0,
               tau_scale = 1, dv1 = 1, dv2 = 1, dv3 = 1, dv4 = 1)))
}

cat(sprintf("KESOL: %d chains of %d iterations; pomp pmcmc: %d chains of %d iterations, %d particles\n",
            chains, iter, chains, pm_iter, particles))
summary_rows <- list()
for (sd in noise_levels) {
  obs <- noisy_data(sd)
  cat(sprintf("\n== FHN, x1 only, 200 observations, noise sd %s (tau1 estimated; \"KESOL known\": the sd given)\n", format(sd)))
  # KESOL's minimum ESS rests on its slowest chain, which varies with the
  # seed: the fit is repeated with `reps` seeds, the first in the table, the
  # median minimum ESS per second in the ratio
  runs <- lapply(kesol_seeds, function(seed) fit_kesol(obs, seed = seed))
  res <- list(KESOL = runs[[1]])
  if (have_pomp) res$pomp <- fit_pomp(obs, sd, seed = 70)
  # for reference: KESOL with the noise sd known (no tau1 to estimate)
  res$`KESOL known` <- fit_kesol(obs, seed = 8, noise = c(x1 = sd))
  tab <- cbind(truth = c(truth, tau1 = sd), do.call(cbind, lapply(names(res), function(k) {
    out <- cbind(unname(res[[k]]$mean[vars]), unname(res[[k]]$ess[vars]))
    colnames(out) <- paste(k, c("mean", "ESS"))
    out
  })))
  rownames(tab) <- vars
  print(signif(tab, 3))
  for (k in names(res)) {
    cat(sprintf("%-11s minimum ESS/s %8.3f (%s), %.1f s for %d chains, cost %.3f ms/iteration of one chain\n",
                k, res[[k]]$min_ess_per_s, names(which.min(res[[k]]$ess)), res[[k]]$elapsed,
                chains, res[[k]]$ms_per_iter))
  }
  rep_ess <- vapply(runs, `[[`, numeric(1), "min_ess_per_s")
  cat(sprintf("KESOL minimum ESS/s with seeds %s: %s (median %.3f); minimum ESS %s\n",
              paste(kesol_seeds, collapse = ", "), paste(sprintf("%.3f", rep_ess), collapse = ", "),
              stats::median(rep_ess),
              paste(sprintf("%.0f (%s)", vapply(runs, function(r) min(r$ess), numeric(1)),
                            vapply(runs, function(r) names(which.min(r$ess)), "")), collapse = ", ")))
  res$KESOL$min_ess_per_s <- stats::median(rep_ess)
  if (have_pomp) {
    cat(sprintf("KESOL/pomp: minimum ESS/s x%.0f (median of KESOL's seeds), cost per iteration x%.4f\n",
                res$KESOL$min_ess_per_s / res$pomp$min_ess_per_s,
                res$KESOL$ms_per_iter / res$pomp$ms_per_iter))
  } else {
    cat("pomp not installed: the particle MCMC was skipped\n")
  }
  summary_rows[[format(sd)]] <- vapply(res, `[[`, numeric(1), "min_ess_per_s")
}

cat("\n== minimum ESS per second, side by side (KESOL: the median over its seeds)\n")
print(signif(do.call(rbind, summary_rows), 3))

if (parallel_chains) future::plan(future::sequential)
