# Simulation-based calibration of the sampler (Talts et al. 2018), shared by
# tests/testthat/test-calibration.R and the full suite in validate/.
#
# One replication draws the parameters from the prior the sampler is given,
# simulates data from the sampler's own model on its own grid (Euler steps of
# size delta / (m - 1); for "CIR" in the coordinates 2 sqrt(x) / sigma, where the
# sampler scores its paths), runs the sampler from the true state and records,
# for each free parameter and a few latent values, the rank of the true value
# among thinned draws. A correct sampler gives uniform ranks and z-scores
# (truth - posterior mean) / posterior sd of mean 0.

# ---- the model ---------------------------------------------------------------

sbc_drift_count <- function(model) c(OU = 6L, CIR = 6L, FHN = 4L)[[model]]

# Drift b(x; theta) of the models used here.
sbc_drift <- function(model, x, theta) {
  switch(model,
    OU = ,
    CIR = c(
      -theta[1] * x[1] - theta[2] * x[2] + theta[5],
      -theta[3] * x[1] - theta[4] * x[2] + theta[6]
    ),
    FHN = c(
      theta[1] * (x[1] - x[1]^3 - x[2]) + theta[2],
      -x[2] + theta[3] * x[1] + theta[4]
    )
  )
}

# Standardized coordinates, in which the diffusion is the unit matrix.
sbc_standardize <- function(model, x, sigma) {
  if (model == "CIR") 2 * sqrt(x) / sigma else x / sigma
}

sbc_unstandardize <- function(model, y, sigma) {
  if (model == "CIR") (sigma * y)^2 / 4 else sigma * y
}

# Euler path from x0 over n - 1 observation intervals of m - 1 steps each; the
# rows at the observation times. The steps are taken in the standardized
# coordinates y, dy = h(y) dt + dW, with h = b / sigma, or for "CIR" (Ito's
# formula for y = 2 sqrt(x) / sigma) h = (4 b / sigma^2 - 1) / (2 y). For
# "CIR" a path whose y reaches 0 leaves the domain: NULL.
sbc_simulate <- function(model, theta, sigma, x0, n, delta, m) {
  dt <- delta / (m - 1)
  cir <- model == "CIR"
  y <- sbc_standardize(model, x0, sigma)
  obs <- matrix(0, n, 2)
  obs[1, ] <- x0
  z <- matrix(stats::rnorm(2 * (n - 1) * (m - 1)), ncol = 2)
  k <- 0
  for (i in 2:n) {
    for (s in seq_len(m - 1)) {
      k <- k + 1
      x <- sbc_unstandardize(model, y, sigma)
      b <- sbc_drift(model, x, theta)
      h <- if (cir) (4 * b / sigma^2 - 1) / (2 * y) else b / sigma
      y <- y + h * dt + sqrt(dt) * z[k, ]
      if (cir && any(y <= 0)) return(NULL)
    }
    obs[i, ] <- sbc_unstandardize(model, y, sigma)
  }
  obs
}

# ---- cases -------------------------------------------------------------------

# A calibration case. `drift_mean`, `drift_sd`: the diagonal Gaussian prior of
# theta; `fixed`: parameters held fixed (named, e.g. c(theta2 = -1, sigma2 =
# 0.5)), the prior then covers the rest (its covariance is diagonal, so this is
# the prior given the fixed values); `diff_mean`, `diff_sd`: prior of
# log(sigma); `x0`: the start of the observed coordinates, on which the sampler
# conditions; `latent_mean`, `latent_var`: prior of the standardized hidden x2
# at time 0 (only when `observed` = 1). Run: `burnin` iterations, then `draws`
# states kept every `thin`. `drift_step`, `diff_step`: random-walk step sds of
# theta (method 2) and of log(sigma). `latent_at`: observations whose hidden
# x2 is ranked too. `compare`: instead of ranking the truth, run the sampler
# twice on each data set with the two settings given (lists of `method` and
# optionally `drift_sd`, the prior sd of theta) and compare the posterior
# means.
sbc_case <- function(name, model, n, observed, method, drift_mean, drift_sd,
                     fixed = NULL, diff_mean = log(c(0.5, 0.5)), diff_sd = c(0.3, 0.3),
                     x0 = c(0, 0), latent_mean = 0, latent_var = 1, delta = 0.2,
                     m = 5L, burnin = 1000L, thin = 50L, draws = 99L,
                     drift_step = 0.1, diff_step = 0.1, path_corr = 0.5,
                     point_corr = 0.5, latent_at = NULL, compare = NULL, reps = 300L,
                     seed = 1L) {
  p <- sbc_drift_count(model)
  pars <- c(paste0("theta", seq_len(p)), "sigma1", "sigma2")
  stopifnot(
    length(drift_mean) == p, length(drift_sd) == p, all(names(fixed) %in% pars),
    burnin %% thin == 0
  )
  if (is.null(latent_at) && observed == 1) latent_at <- c(1L, (n + 1L) %/% 2L, n)
  list(
    name = name, model = model, n = n, observed = observed, method = as.integer(method),
    p = p, pars = pars, drift_mean = drift_mean, drift_sd = drift_sd, fixed = fixed,
    diff_mean = diff_mean, diff_sd = diff_sd, x0 = x0, latent_mean = latent_mean,
    latent_var = latent_var, delta = delta, m = as.integer(m), burnin = as.integer(burnin),
    thin = as.integer(thin), draws = as.integer(draws),
    drift_step = rep_len(drift_step, p), diff_step = rep_len(diff_step, 2),
    path_corr = path_corr, point_corr = point_corr, latent_at = latent_at, compare = compare,
    reps = as.integer(reps), seed = as.integer(seed)
  )
}

sbc_free <- function(case) setdiff(case$pars, names(case$fixed))

# Parameters (and the hidden start) from the prior, then the data.
sbc_draw_truth <- function(case) {
  p <- case$p
  sigma_prior <- exp(case$diff_mean + case$diff_sd * stats::rnorm(2))
  par <- stats::setNames(c(case$drift_mean + case$drift_sd * stats::rnorm(p), sigma_prior),
                         case$pars)
  par[names(case$fixed)] <- case$fixed
  sigma <- unname(par[p + 1:2])
  x0 <- case$x0
  if (case$observed == 1) {
    y20 <- case$latent_mean + sqrt(case$latent_var) * stats::rnorm(1)
    if (case$model == "CIR" && y20 <= 0) return(NULL)
    x0[2] <- sbc_unstandardize(case$model, y20, sigma[2])
  }
  x <- sbc_simulate(case$model, unname(par[seq_len(p)]), sigma, x0, case$n, case$delta, case$m)
  if (is.null(x)) return(NULL)
  list(par = par, x = x)
}

# Arguments of the sampler's entry for `obs`, started at `start` (named
# parameters) with the hidden x2 at the observation times starting at `latent`.
sbc_entry_args <- function(case, obs, start, latent, iter, method = case$method,
                           drift_cov = diag(case$drift_sd^2, case$p)) {
  p <- case$p
  fixed <- case$fixed
  fixed_matrix <- if (length(fixed) == 0) {
    matrix(0, 0, 0)
  } else {
    idx <- match(names(fixed), case$pars)
    ord <- order(idx)
    rbind(idx[ord], unname(fixed)[ord], ifelse(idx[ord] <= p, 1, 2))
  }
  list(
    case$delta, obs, case$m, as.integer(iter), 0L, matrix(unname(start), 1), fixed_matrix,
    matrix(case$diff_mean, 1), diag(case$diff_sd^2, 2), diag(case$diff_step^2, 2),
    if (is.null(latent)) matrix(0, 1, 1) else matrix(latent, ncol = 1), case$model,
    matrix(case$drift_mean, 1), drift_cov, diag(case$drift_step^2, p),
    as.integer(method), case$latent_mean, case$latent_var, case$path_corr, case$point_corr
  )
}

# Kept draws (rows) of the free parameters and of the hidden x2 at the
# observations `latent_at`, after the burn-in. The sampler runs through the R
# interface's entry `EstfunKeep` (Estfun's 20 arguments, then the keep step),
# which returns every `thin`-th state only.
sbc_run_chain <- function(case, obs, start, latent, ...) {
  iter <- case$burnin + case$thin * case$draws
  args <- sbc_entry_args(case, obs, start, latent, iter, ...)
  res <- suppressWarnings(do.call(.Call, c(list("EstfunKeep"), args,
                                           list(case$thin, 0L, PACKAGE = "KESOL"))))
  keep <- case$burnin %/% case$thin + seq_len(case$draws) + 1L
  p <- case$p
  states <- matrix(start, length(keep), p + 2, byrow = TRUE,
                   dimnames = list(NULL, case$pars))
  if (length(res$Drift) > 1) states[, seq_len(p)] <- res$Drift[keep, ]
  if (length(res$Diff) > 1) states[, p + 1:2] <- res$Diff[keep, ]
  out <- states[, sbc_free(case), drop = FALSE]
  if (case$observed == 1) {
    lat <- t(res$LatentPath[case$latent_at, keep, drop = FALSE])
    colnames(lat) <- paste0("x2[", case$latent_at, "]")
    out <- cbind(out, lat)
  }
  out
}

sbc_truth_vector <- function(case, truth) {
  out <- truth$par[sbc_free(case)]
  if (case$observed == 1) {
    out <- c(out, stats::setNames(truth$x[case$latent_at, 2],
                                  paste0("x2[", case$latent_at, "]")))
  }
  out
}

sbc_obs <- function(case, truth) truth$x[, seq_len(case$observed), drop = FALSE]

# Rank (ties broken at random), z-score, posterior mean and sd of each quantity.
sbc_score <- function(draws, truth) {
  below <- colSums(sweep(draws, 2, truth, "<"))
  ties <- colSums(sweep(draws, 2, truth, "=="))
  rank <- below + floor(stats::runif(length(truth)) * (ties + 1))
  mu <- colMeans(draws)
  s <- apply(draws, 2, stats::sd)
  rbind(rank = rank, z = (truth - mu) / s, mean = mu, sd = s)
}

# Replication r of a case: its own seed, redraws of paths that leave the domain.
sbc_replicate <- function(case, r) {
  set.seed(case$seed * 100003L + r)
  redraws <- 0L
  repeat {
    truth <- sbc_draw_truth(case)
    if (!is.null(truth)) break
    redraws <- redraws + 1L
    if (redraws > 1000L) stop(case$name, ": the prior gives paths outside the domain")
  }
  latent <- if (case$observed == 1) truth$x[, 2] else NULL
  obs <- sbc_obs(case, truth)
  if (!is.null(case$compare)) {
    post <- lapply(case$compare, function(run) {
      sd <- if (is.null(run$drift_sd)) case$drift_sd else run$drift_sd
      draws <- sbc_run_chain(case, obs, truth$par, latent, method = run$method,
                             drift_cov = diag(rep_len(sd, case$p)^2, case$p))
      rbind(mean = colMeans(draws), sd = apply(draws, 2, stats::sd))
    })
    pooled <- sqrt((post[[1]]["sd", ]^2 + post[[2]]["sd", ]^2) / 2)
    diff <- (post[[1]]["mean", ] - post[[2]]["mean", ]) / pooled
    return(list(score = rbind(diff = diff), redraws = redraws))
  }
  draws <- sbc_run_chain(case, obs, truth$par, latent)
  list(score = sbc_score(draws, sbc_truth_vector(case, truth)), redraws = redraws)
}

sbc_lapply <- function(x, f, cores) {
  if (cores > 1) {
    parallel::mclapply(x, f, mc.cores = cores)
  } else {
    lapply(x, f)
  }
}

# All replications of a case: ranks and z-scores (replications x quantities).
sbc_run_case <- function(case, cores = 1L, reps = case$reps) {
  res <- sbc_lapply(seq_len(reps), function(r) sbc_replicate(case, r), cores)
  failed <- vapply(res, inherits, logical(1), "try-error")
  if (any(failed)) stop(case$name, ": ", res[[which(failed)[1]]])
  pick <- function(what) {
    do.call(rbind, lapply(res, function(x) x$score[what, , drop = FALSE]))
  }
  list(
    case = case,
    rank = if (is.null(case$compare)) pick("rank"),
    z = pick(if (is.null(case$compare)) "z" else "diff"),
    redraws = sum(vapply(res, `[[`, integer(1), "redraws"))
  )
}

# ---- statistics --------------------------------------------------------------

sbc_bins <- 10L

# Per quantity: rank counts in sbc_bins bins, chi-square p of uniformity, mean
# z-score and its standard error, and whether it is flagged (p < p_min or mean
# z more than z_max standard errors from 0). For a comparison, the mean
# difference of the two posterior means in pooled posterior sds and the p of
# the signed-rank test of a zero median, flagged likewise.
sbc_summary <- function(run, p_min = 0.001, z_max = 4) {
  L <- run$case$draws
  rows <- lapply(colnames(run$z), function(q) {
    z <- run$z[, q]
    finite <- all(is.finite(z))
    se <- stats::sd(z) / sqrt(length(z))
    counts <- NA_character_
    p <- if (is.null(run$rank) && finite) stats::wilcox.test(z)$p.value else NA_real_
    if (!is.null(run$rank)) {
      bin <- (run$rank[, q] * sbc_bins) %/% (L + 1)
      n_bin <- tabulate(bin + 1, sbc_bins)
      expected <- length(bin) / sbc_bins
      p <- stats::pchisq(sum((n_bin - expected)^2 / expected), sbc_bins - 1,
                         lower.tail = FALSE)
      counts <- paste(n_bin, collapse = " ")
    }
    data.frame(
      case = run$case$name, quantity = q, reps = length(z), counts = counts, p = p,
      mean_z = mean(z), se_z = se,
      flagged = !finite || isTRUE(p < p_min) || abs(mean(z)) > z_max * se
    )
  })
  do.call(rbind, rows)
}

# ---- the table of cases ------------------------------------------------------

# Priors are tight enough that every simulated path is well behaved: an "OU"
# drift matrix drawn is unstable with probability about 1e-6, and the "CIR"
# paths stay far from 0 (the suite prints how many paths were redrawn; one in
# 400 replications of cir_both_m2, none in the other calibrated cases, so the
# prior calibrated against is the sampler's up to that share). The case near
# zero redraws about one path in ten, which does not matter there: it compares
# two drift methods on the same data and calibrates nothing against the prior. With x2 hidden, the x1 equation is fixed (theta1, theta2,
# theta5): it ties x2 to the data and removes the shift and sign symmetries
# of x2. The two equations' drift parameters are independent given the path,
# so the direct draws (methods 0 and 1) stay exact with one equation fixed.
sbc_cases <- function() {
  ou_mean <- c(1.5, 0.5, -0.5, 1.5, 0, 0)
  ou_sd <- c(0.3, 0.3, 0.3, 0.3, 0.5, 0.5)
  ou_x1_mean <- c(1.5, -1, 0.5, 1.5, 0, 0)
  ou_x1_sd <- c(0.3, 0.3, 0.3, 0.3, 0.3, 0.3)
  ou_x1_fixed <- c(theta1 = 1.5, theta2 = -1, theta5 = 0)
  ou_sigma <- c(sigma1 = 0.5, sigma2 = 0.5)
  cir_mean <- c(1, 0, 0, 1, 1, 1)
  cir_sd <- c(0.2, 0.1, 0.1, 0.2, 0.2, 0.2)
  cir_x1_mean <- c(1, -0.5, 0, 1, 0.5, 1)
  cir_x1_fixed <- c(theta1 = 1, theta2 = -0.5, theta5 = 0.5)
  cir_sigma <- log(c(0.3, 0.3))
  cases <- list(
    sbc_case("ou_both_sigma_fixed_m1", "OU", 50, 2, 1, ou_mean, ou_sd, fixed = ou_sigma,
             burnin = 500, thin = 10, reps = 400, seed = 11),
    sbc_case("ou_both_sigma_fixed_m2", "OU", 50, 2, 2, ou_mean, ou_sd, fixed = ou_sigma,
             drift_step = c(0.3, 0.3, 0.3, 0.3, 0.18, 0.18), burnin = 1000, thin = 40,
             reps = 400, seed = 12),
    sbc_case("ou_both_sigma_free_n50", "OU", 50, 2, 1, ou_mean, ou_sd, diff_sd = c(0.5, 0.5),
             diff_step = 0.15, burnin = 300, thin = 15, reps = 2000, seed = 13),
    sbc_case("ou_both_sigma_free_n6", "OU", 6, 2, 1, ou_mean, ou_sd, diff_sd = c(0.5, 0.5),
             diff_step = 0.35, burnin = 300, thin = 10, reps = 2000, seed = 14),
    sbc_case("ou_x1_sigma_fixed_m1", "OU", 50, 1, 1, ou_x1_mean, ou_x1_sd,
             fixed = c(ou_x1_fixed, ou_sigma), path_corr = 0, point_corr = 0,
             burnin = 1200, thin = 60, reps = 400, seed = 15),
    sbc_case("ou_x1_sigma_fixed_m2", "OU", 50, 1, 2, ou_x1_mean, ou_x1_sd,
             fixed = c(ou_x1_fixed, ou_sigma), drift_step = c(0.1, 0.1, 0.5, 0.5, 0.1, 0.4),
             burnin = 2000, thin = 100, reps = 400, seed = 16),
    sbc_case("ou_x1_sigma_free", "OU", 50, 1, 1, ou_x1_mean, ou_x1_sd, fixed = ou_x1_fixed,
             diff_step = c(0.15, 0.4), path_corr = 0, point_corr = 0, burnin = 2000,
             thin = 100, reps = 400, seed = 17),
    sbc_case("fhn_x1", "FHN", 50, 1, 1, c(2, 0, 1.5, 0.5), c(0.3, 0.1, 0.3, 0.3), delta = 0.1,
             fixed = c(sigma1 = 0.5, sigma2 = 0.3), path_corr = 0, point_corr = 0,
             burnin = 2000, thin = 100, reps = 300, seed = 18),
    sbc_case("cir_both_m1", "CIR", 50, 2, 1, cir_mean, cir_sd, diff_mean = cir_sigma,
             diff_sd = c(0.2, 0.2), diff_step = 0.12, x0 = c(1, 1), burnin = 300, thin = 15,
             reps = 400, seed = 19),
    sbc_case("cir_both_m2", "CIR", 50, 2, 2, cir_mean, cir_sd, diff_mean = cir_sigma,
             diff_sd = c(0.2, 0.2), diff_step = 0.12, x0 = c(1, 1),
             drift_step = c(0.14, 0.09, 0.09, 0.14, 0.15, 0.15), burnin = 1400, thin = 70,
             reps = 400, seed = 20),
    sbc_case("cir_x1_m1", "CIR", 50, 1, 1, cir_x1_mean, cir_sd, fixed = cir_x1_fixed,
             diff_mean = cir_sigma, diff_sd = c(0.2, 0.2), diff_step = c(0.12, 0.25),
             x0 = c(1, 1), latent_mean = 6.7, path_corr = 0, point_corr = 0,
             burnin = 2000, thin = 100, reps = 300, seed = 21),
    sbc_case("cir_x1_m2", "CIR", 50, 1, 2, cir_x1_mean, cir_sd, fixed = cir_x1_fixed,
             diff_mean = cir_sigma, diff_sd = c(0.2, 0.2), diff_step = c(0.12, 0.25),
             x0 = c(1, 1), latent_mean = 6.7, path_corr = 0, point_corr = 0,
             drift_step = c(0.1, 0.1, 0.13, 0.22, 0.1, 0.22), burnin = 2400, thin = 120,
             reps = 300, seed = 22),
    # Paths near 0 (sigma 0.6, level about 0.4), where the conjugate draw and
    # the random walk would part if they scored different models.
    sbc_case("cir_near_zero_m1_vs_m2", "CIR", 50, 2, 1, c(1, 0, 0, 1, 0.4, 0.4),
             c(0.2, 0.1, 0.1, 0.2, 0.1, 0.1), fixed = c(sigma1 = 0.6, sigma2 = 0.6),
             x0 = c(0.4, 0.4), drift_step = 0.1, burnin = 1000, thin = 20, draws = 400,
             compare = list(list(method = 1), list(method = 2)), reps = 300, seed = 23),
    # The flat prior (method 0) is improper: compared with a very wide prior.
    sbc_case("ou_flat_vs_wide", "OU", 50, 2, 0, ou_mean, ou_sd, fixed = ou_sigma,
             burnin = 500, thin = 5, draws = 400,
             compare = list(list(method = 0), list(method = 1, drift_sd = 100)),
             reps = 200, seed = 24),
    sbc_case("cir_flat_vs_wide", "CIR", 50, 2, 0, cir_mean, cir_sd,
             fixed = c(sigma1 = 0.3, sigma2 = 0.3), x0 = c(1, 1), burnin = 500, thin = 5,
             draws = 400, compare = list(list(method = 0), list(method = 1, drift_sd = 100)),
             reps = 200, seed = 25)
  )
  stats::setNames(cases, vapply(cases, `[[`, "", "name"))
}
