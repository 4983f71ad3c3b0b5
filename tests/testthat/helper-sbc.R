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

sbc_drift_count <- function(model) c(OU = 6L, CIR = 6L, FHN = 4L, cubic = 5L, fhn_user = 4L, abs_user = 4L)[[model]]

# Models written with drift_model(), sampled through their compiled program.
sbc_user_models <- function() {
  list(
    cubic = drift_model(x1 = ~ a - b * x1 - c * x1^3, x2 = ~ -d * x2 + e * x1),
    # "FHN" written out: x2 enters the x1 equation linearly
    fhn_user = drift_model(x1 = ~ a * x1 - a * x1^3 - a * x2 + b, x2 = ~ -x2 + c * x1 + d),
    # |x2| in the x1 equation: linear in a positive scaling of x2, not in its flip
    abs_user = drift_model(x1 = ~ -a * x1 + b * abs(x2), x2 = ~ -c * x2 + d)
  )
}

# Drift b(x; theta) of the models used here.
sbc_drift <- function(model, x, theta) {
  switch(model,
    OU = ,
    CIR = c(
      -theta[1] * x[1] - theta[2] * x[2] + theta[5],
      -theta[3] * x[1] - theta[4] * x[2] + theta[6]
    ),
    FHN = ,
    fhn_user = c(
      theta[1] * (x[1] - x[1]^3 - x[2]) + theta[2],
      -x[2] + theta[3] * x[1] + theta[4]
    ),
    cubic = c(
      theta[1] - theta[2] * x[1] - theta[3] * x[1]^3,
      -theta[4] * x[2] + theta[5] * x[1]
    ),
    abs_user = c(-theta[1] * x[1] + theta[2] * abs(x[2]), -theta[3] * x[2] + theta[4])
  )
}

# Standardized coordinates, in which the diffusion is the unit matrix.
sbc_standardize <- function(model, x, sigma) {
  if (model == "CIR") 2 * sqrt(x) / sigma else x / sigma
}

sbc_unstandardize <- function(model, y, sigma) {
  if (model == "CIR") (sigma * y)^2 / 4 else sigma * y
}

# Euler path from x0 over the observation intervals of lengths `delta`, with
# points[i] - 1 steps in interval i; the rows at the observation times. The
# steps are taken in the standardized coordinates y, dy = h(y) dt + dW, with
# h = b / sigma, or for "CIR" (Ito's formula for y = 2 sqrt(x) / sigma)
# h = (4 b / sigma^2 - 1) / (2 y). For "CIR" a path whose y reaches 0 leaves
# the domain: NULL.
sbc_simulate <- function(model, theta, sigma, x0, delta, points, rho = 0) {
  if (rho != 0) return(sbc_simulate_corr(model, theta, sigma, rho, x0, delta, points))
  n <- length(delta) + 1L
  cir <- model == "CIR"
  y <- sbc_standardize(model, x0, sigma)
  obs <- matrix(0, n, 2)
  obs[1, ] <- x0
  z <- matrix(stats::rnorm(2 * sum(points - 1L)), ncol = 2)
  k <- 0
  for (i in 2:n) {
    dt <- delta[i - 1] / (points[i - 1] - 1)
    for (s in seq_len(points[i - 1] - 1)) {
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

# Correlated Brownian motions (correlation rho): the Euler steps in the
# coordinates y = F^-1 x, F = [s1, 0; s2 rho, s2 sqrt(1 - rho^2)] the lower
# Cholesky factor of the covariance, dy = F^-1 b(F y) dt + dW.
sbc_simulate_corr <- function(model, theta, sigma, rho, x0, delta, points) {
  n <- length(delta) + 1L
  F <- matrix(c(sigma[1], sigma[2] * rho, 0, sigma[2] * sqrt(1 - rho^2)), 2, 2)
  y <- solve(F, x0)
  obs <- matrix(0, n, 2)
  obs[1, ] <- x0
  z <- matrix(stats::rnorm(2 * sum(points - 1L)), ncol = 2)
  k <- 0
  for (i in 2:n) {
    dt <- delta[i - 1] / (points[i - 1] - 1)
    for (s in seq_len(points[i - 1] - 1)) {
      k <- k + 1
      h <- solve(F, sbc_drift(model, drop(F %*% y), theta))
      y <- y + h * dt + sqrt(dt) * z[k, ]
    }
    obs[i, ] <- drop(F %*% y)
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
# means. `noise`: observations with error, a list of `sd` (known noise sd per
# coordinate, 0 exact), `free` (coordinates whose sd tau is estimated, with
# the half-normal prior of scale `scale`) and `step` (the non-centred walk of
# the noise sd and its sigma, one or two values);
# the states at the noisy values are latent values then.
sbc_case <- function(name, model, n, observed, method, drift_mean, drift_sd,
                     fixed = NULL, diff_mean = log(c(0.5, 0.5)), diff_sd = c(0.3, 0.3),
                     x0 = c(0, 0), latent_mean = 0, latent_var = 1, delta = 0.2,
                     m = 5L, burnin = 1000L, thin = 50L, draws = 99L,
                     drift_step = 0.1, diff_step = 0.1, path_corr = 0.5,
                     point_corr = 0.5, latent_at = NULL, compare = NULL, reps = 300L,
                     seed = 1L, design = NULL, moves = NULL, latent_ref = 0.3,
                     noise = NULL, rho = NULL) {
  p <- sbc_drift_count(model)
  pars <- c(paste0("theta", seq_len(p)), "sigma1", "sigma2")
  # correlated Brownian motions: `rho` = list(prior = c(a, b), the scaled
  # Beta on (-1, 1), step = sd of the walk on atanh(rho)); fixed through `fixed`
  if (!is.null(rho)) pars <- c(pars, "rho")
  if (!is.null(noise)) {
    noise$sd <- noise$sd %||% c(0, 0)
    noise$free <- noise$free %||% c(FALSE, FALSE)
    noise$scale <- rep_len(noise$scale %||% 0.1, 2)
    noise$noisy <- noise$sd > 0 | noise$free
    if (any(noise$free)) pars <- c(pars, paste0("tau", which(noise$free)))
  }
  stopifnot(
    length(drift_mean) == p, length(drift_sd) == p, all(names(fixed) %in% pars),
    burnin %% thin == 0
  )
  if (is.null(latent_at) && observed == 1 && is.null(design) && is.null(noise)) latent_at <- c(1L, (n + 1L) %/% 2L, n)
  list(
    name = name, model = model, n = n, observed = observed, method = as.integer(method),
    p = p, pars = pars, drift_mean = drift_mean, drift_sd = drift_sd, fixed = fixed,
    diff_mean = diff_mean, diff_sd = diff_sd, x0 = x0, latent_mean = latent_mean,
    latent_var = latent_var, delta = delta, m = as.integer(m), burnin = as.integer(burnin),
    thin = as.integer(thin), draws = as.integer(draws),
    drift_step = rep_len(drift_step, p), diff_step = rep_len(diff_step, 2),
    path_corr = path_corr, point_corr = point_corr, latent_at = latent_at, compare = compare,
    reps = as.integer(reps), seed = as.integer(seed), design = design, moves = moves,
    latent_ref = latent_ref, noise = noise, rho = rho
  )
}

sbc_free <- function(case) setdiff(case$pars, names(case$fixed))

# The layout of one series: interval lengths, grid points per interval and
# which values are observed. Without a `design`, the case's own: n equally
# spaced times, x2 hidden everywhere when `observed` is 1. A design gives
# `series` series of `n` times at spacings drawn uniformly in `spacing`, grid
# points drawn from `points`, each value missing with probability `missing`,
# and, with `both_missing`, one interior time where both are missing;
# `hidden` a coordinate missing at every time of the series `hidden_in` (all
# by default); `min_missing`: at least that many values missing in each
# coordinate that misses any.
sbc_layout <- function(case) {
  d <- case$design
  if (is.null(d)) {
    observed <- matrix(TRUE, case$n, 2)
    if (case$observed == 1) observed[, 2] <- FALSE
    return(list(list(delta = rep(case$delta, case$n - 1), points = rep(case$m, case$n - 1),
                     observed = observed)))
  }
  lapply(seq_len(d$series), function(k) {
    n <- d$n
    delta <- stats::runif(n - 1, d$spacing[1], d$spacing[2])
    points <- if (length(d$points) == 1) rep(d$points, n - 1) else
      sample(d$points, n - 1, replace = TRUE)
    miss <- rep_len(d$missing, 2)
    observed <- cbind(stats::runif(n) >= miss[1], stats::runif(n) >= miss[2])
    if (isTRUE(d$both_missing)) observed[sample(2:(n - 1), 1), ] <- FALSE
    # every coordinate observed at two times at least
    for (j in 1:2) if (sum(observed[, j]) < 2) observed[1:2, j] <- TRUE
    # and missing at `min_missing` times at least where it misses any
    for (j in which(miss > 0 & !is.null(d$min_missing))) {
      short <- d$min_missing - sum(!observed[, j])
      if (short > 0) observed[sample(which(observed[-(1:2), j]) + 2L, short), j] <- FALSE
    }
    # a coordinate hidden at every time (of the series `hidden_in`, or all)
    if (!is.null(d$hidden) && (is.null(d$hidden_in) || k %in% d$hidden_in)) {
      observed[, d$hidden] <- FALSE
    }
    list(delta = delta, points = as.integer(points), observed = observed)
  })
}

# Parameters from the prior, then the data. A start that is observed is
# conditioned on by the sampler, so it is `x0` whatever the parameters; a
# missing start has the start prior on its standardized value.
sbc_draw_truth <- function(case) {
  p <- case$p
  sigma_prior <- exp(case$diff_mean + case$diff_sd * stats::rnorm(2))
  par <- c(case$drift_mean + case$drift_sd * stats::rnorm(p), sigma_prior)
  par <- stats::setNames(c(par, rep(NA_real_, length(case$pars) - length(par))), case$pars)
  if (!is.null(case$rho)) par[["rho"]] <- 2 * stats::rbeta(1, case$rho$prior[1], case$rho$prior[2]) - 1
  par[names(case$fixed)] <- case$fixed
  sigma <- unname(par[p + 1:2])
  rho <- if (!is.null(case$rho)) par[["rho"]] else 0
  nz <- case$noise
  tau <- nz$sd
  if (!is.null(nz)) {
    for (k in which(nz$free)) {
      tau[k] <- nz$scale[k] * abs(stats::rnorm(1))
      par[[paste0("tau", k)]] <- tau[k]
    }
  }
  series <- lapply(sbc_layout(case), function(lay) {
    # a noisy value is measured: its state is latent, the start's too
    if (!is.null(nz)) {
      lay$measured <- lay$observed & matrix(nz$noisy, nrow(lay$observed), 2, byrow = TRUE)
      lay$observed <- lay$observed & !lay$measured
    }
    x0 <- case$x0
    for (j in 1:2) {
      if (lay$observed[1, j]) next
      y0 <- case$latent_mean + sqrt(case$latent_var) * stats::rnorm(1)
      if (case$model == "CIR" && y0 <= 0) return(NULL)
      x0[j] <- sbc_unstandardize(case$model, y0, sigma[j])
    }
    x <- sbc_simulate(case$model, unname(par[seq_len(p)]), sigma, x0, lay$delta, lay$points, rho)
    if (is.null(x)) return(NULL)
    if (!is.null(nz)) {
      e <- matrix(stats::rnorm(length(x)), nrow(x), 2) * matrix(tau, nrow(x), 2, byrow = TRUE)
      lay$y <- ifelse(lay$measured, x + e, NA)
    }
    c(lay, list(x = x))
  })
  if (any(vapply(series, is.null, logical(1)))) return(NULL)
  list(par = par, series = series)
}

# The general sampler's problem for the data `truth` (its series, their
# times, values and observed masks), started at `start` (named parameters)
# with the missing values at their true values.
sbc_problem <- function(case, truth, start, iter, method = case$method,
                        drift_cov = diag(case$drift_sd^2, case$p)) {
  p <- case$p
  fixed <- case$fixed
  series <- lapply(truth$series, function(s) {
    n <- nrow(s$x)
    out <- list(
      delta = s$delta, values = ifelse(s$observed, s$x, NA), observed = s$observed,
      points = s$points, init = s$x,
      ref = if (!is.null(case$moves)) matrix(case$latent_ref, n, 2)
    )
    if (!is.null(s$measured)) {
      out$values[s$measured] <- s$y[s$measured]
      out$measured <- s$measured
    }
    out
  })
  nz <- case$noise
  noise <- if (!is.null(nz)) {
    tau <- nz$sd
    for (k in which(nz$free)) tau[k] <- start[[paste0("tau", k)]]
    list(tau = tau, free = as.numeric(nz$free), prior_scale = nz$scale,
         step = rep_len(nz$step %||% 1, 2))
  }
  list(
    series = series,
    model = if (case$model %in% c("OU", "CIR", "FHN")) case$model,
    drift = sbc_user_models()[[case$model]]$program, theta = unname(start[seq_len(p)]),
    sigma = unname(start[p + 1:2]),
    fixed = list(index = match(setdiff(names(fixed), "rho"), case$pars),
                 value = unname(as.numeric(fixed[setdiff(names(fixed), "rho")]))),
    drift_method = as.integer(method), drift_prior_mean = matrix(case$drift_mean, 1),
    drift_prior_cov = drift_cov, drift_prop_cov = diag(case$drift_step^2, p),
    diff_prior_mean = matrix(case$diff_mean, 1), diff_prior_cov = diag(case$diff_sd^2, 2),
    diff_prop_cov = diag(case$diff_step^2, 2), path_corr = case$path_corr,
    point_corr = case$point_corr, start_mean = rep(case$latent_mean, 2),
    start_var = rep(case$latent_var, 2), iter = as.integer(iter),
    thin = case$thin, burnin = case$burnin, moves = case$moves, noise = noise,
    correlated = if (!is.null(case$rho)) {
      c(list(rho = start[["rho"]], free = !("rho" %in% names(fixed)), prior = case$rho$prior,
             step = case$rho$step %||% 0.3),
        # the joint independence move of (log sigma, atanh rho), from the
        # prior's spread, with the interweaving kernel's moves
        if (!is.null(case$moves$noncentred_sigma) && isTRUE(case$moves$noncentred_sigma)) {
          list(ind_mean = c(case$diff_mean, 0), ind_cov = diag(c(case$diff_sd^2, 0.6^2)))
        })
    },
    # the sampler on its own streams, as estimate_diffusion() runs it, in
    # short units of times, so that every case crosses many unit borders
    seed = floor(stats::runif(2) * 2^32), unit_times = 5L
  )
}

# Kept draws (rows) of the free parameters and of the latent values ranked
# (`latent_at`: positions among the missing values in the sampler's order,
# series, then time, then x1 before x2), after the burn-in. The sampler keeps
# every `thin`-th state after the burn-in itself.
sbc_run_chain <- function(case, truth, start, ...) {
  iter <- case$burnin + case$thin * case$draws
  pb <- sbc_problem(case, truth, start, iter, ...)
  res <- .Call("kesol_sample", pb, PACKAGE = "KESOL")
  p <- case$p
  states <- matrix(start, case$draws, length(case$pars), byrow = TRUE, dimnames = list(NULL, case$pars))
  if (!is.null(res$theta)) states[, seq_len(p)] <- res$theta
  if (!is.null(res$sigma)) states[, p + 1:2] <- res$sigma
  for (k in which(case$noise$free %||% c(FALSE, FALSE))) states[, paste0("tau", k)] <- res$tau[, k]
  if (!is.null(res$rho)) states[, "rho"] <- res$rho
  out <- states[, sbc_free(case), drop = FALSE]
  at <- sbc_latent_at(case, truth)
  if (length(at) > 0) {
    lat <- res$latent[, at, drop = FALSE]
    colnames(lat) <- sbc_latent_names(case, truth, at)
    out <- cbind(out, lat)
  }
  out
}

# The missing values in the sampler's order: series, time, coordinate.
sbc_missing <- function(truth) {
  do.call(rbind, lapply(seq_along(truth$series), function(k) {
    s <- truth$series[[k]]
    idx <- which(t(!s$observed), arr.ind = TRUE)  # rows: coordinate, cols: time
    idx <- idx[order(idx[, 2], idx[, 1]), , drop = FALSE]
    if (nrow(idx) == 0) return(NULL)
    data.frame(series = k, time = idx[, 2], coord = idx[, 1], value = s$x[idx[, 2:1, drop = FALSE]])
  }))
}

sbc_latent_at <- function(case, truth) {
  m <- nrow(sbc_missing(truth) %||% data.frame())
  if (m == 0) return(integer())
  if (!is.null(case$latent_at)) return(case$latent_at[case$latent_at <= m])
  unique(c(1L, (m + 1L) %/% 2L, m))
}

sbc_latent_names <- function(case, truth, at) {
  miss <- sbc_missing(truth)[at, ]
  if (!is.null(case$design) || !is.null(case$noise)) return(paste0("latent[", c("first", "middle", "last")[seq_along(at)], "]"))
  sprintf("x%d[%d]", miss$coord, miss$time)
}

sbc_truth_vector <- function(case, truth) {
  out <- truth$par[sbc_free(case)]
  at <- sbc_latent_at(case, truth)
  if (length(at) > 0) {
    out <- c(out, stats::setNames(sbc_missing(truth)$value[at], sbc_latent_names(case, truth, at)))
  }
  out
}

`%||%` <- function(x, y) if (is.null(x)) y else x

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
  if (!is.null(case$compare)) {
    post <- lapply(case$compare, function(run) {
      sd <- if (is.null(run$drift_sd)) case$drift_sd else run$drift_sd
      draws <- sbc_run_chain(case, truth, truth$par, method = run$method,
                             drift_cov = diag(rep_len(sd, case$p)^2, case$p))
      rbind(mean = colMeans(draws), sd = apply(draws, 2, stats::sd))
    })
    pooled <- sqrt((post[[1]]["sd", ]^2 + post[[2]]["sd", ]^2) / 2)
    diff <- (post[[1]]["mean", ] - post[[2]]["mean", ]) / pooled
    return(list(score = rbind(diff = diff), redraws = redraws))
  }
  draws <- sbc_run_chain(case, truth, truth$par)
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
             reps = 200, seed = 25),
    # Real-data layouts: irregular times, values missing at random in either
    # coordinate, a time with both missing, several series.
    sbc_case("ou_irregular_gaps", "OU", 40, 2, 1, ou_mean, ou_sd, diff_sd = c(0.3, 0.3),
             diff_step = 0.12, latent_var = 4, burnin = 1000, thin = 40, reps = 400, seed = 26,
             design = list(series = 1, n = 40, spacing = c(0.1, 0.4), points = 3:6,
                           missing = c(0.2, 0.3), both_missing = TRUE)),
    sbc_case("ou_series5", "OU", 20, 2, 2, ou_mean, ou_sd, diff_sd = c(0.3, 0.3),
             diff_step = 0.08, drift_step = 0.12, latent_var = 4, burnin = 1000, thin = 40,
             reps = 300, seed = 27,
             design = list(series = 5, n = 20, spacing = c(0.15, 0.25), points = 5,
                           missing = c(0.1, 0.2), both_missing = TRUE)),
    # A drift of one's own (an OU with a cubic restoring term) through its
    # compiled program: both coordinates, and x1 alone at irregular times.
    sbc_case("cubic_user_both", "cubic", 50, 2, 1, c(0.5, 1, 0.5, 1, 0.3),
             c(0.2, 0.2, 0.15, 0.2, 0.2), diff_sd = c(0.3, 0.3), diff_step = 0.12,
             burnin = 500, thin = 20, reps = 400, seed = 29),
    sbc_case("cubic_user_x2_gaps", "cubic", 40, 2, 2, c(0.5, 1, 0.5, 1, 0.3),
             c(0.2, 0.2, 0.15, 0.2, 0.2), fixed = c(sigma1 = 0.5, sigma2 = 0.4),
             drift_step = 0.1, latent_var = 4, burnin = 2000, thin = 80, reps = 300, seed = 30,
             design = list(series = 1, n = 40, spacing = c(0.1, 0.3), points = 3:5,
                           missing = c(0, 0.6), both_missing = FALSE)),
    sbc_case("fhn_irregular_x2_sparse", "FHN", 40, 2, 1, c(2, 0, 1.5, 0.5), c(0.3, 0.1, 0.3, 0.3),
             fixed = c(sigma1 = 0.5), diff_mean = log(c(0.5, 0.3)), diff_sd = c(0.2, 0.2),
             diff_step = 0.15, latent_var = 4, burnin = 2000, thin = 80, reps = 300, seed = 28,
             design = list(series = 2, n = 40, spacing = c(0.05, 0.15), points = 3:5,
                           missing = c(0.1, 0.7), both_missing = TRUE),
             # the classic moves, with autoregressive proposals at the ends (an
             # independent proposal for a missing x1 at the first time is
             # almost never accepted here)
             moves = list(centred_sigma = TRUE, noncentred_sigma = FALSE, block_size = 0L,
                          block_corr = 0.5, end_corr = 0.5))
  )
  # The interweaving kernel: the same moves plus the sigma moves with the
  # latent values held on the standardized scale (random walk and
  # independence proposal) and block moves of the latent values.
  interweave <- function(case, name, seed) {
    case$name <- name
    case$seed <- as.integer(seed)
    case$moves <- list(
      centred_sigma = TRUE, noncentred_sigma = TRUE, diff_nc_prop_cov = diag(case$diff_step^2, 2),
      block_size = 4L, block_corr = 0.5, end_corr = 0.5, diff_ind_prop_mean = case$diff_mean,
      diff_ind_prop_cov = diag(case$diff_sd^2, 2)
    )
    case
  }
  cases <- stats::setNames(cases, vapply(cases, `[[`, "", "name"))
  cases <- c(cases, list(
    iw_ou_both_sigma_fixed = interweave(cases$ou_both_sigma_fixed_m1, "iw_ou_both_sigma_fixed", 31),
    iw_ou_both_sigma_free = interweave(cases$ou_both_sigma_free_n50, "iw_ou_both_sigma_free", 32),
    iw_ou_x1_sigma_fixed = interweave(cases$ou_x1_sigma_fixed_m1, "iw_ou_x1_sigma_fixed", 33),
    iw_ou_x1_sigma_free = interweave(cases$ou_x1_sigma_free, "iw_ou_x1_sigma_free", 34),
    iw_fhn_x1 = interweave(cases$fhn_x1, "iw_fhn_x1", 35),
    iw_fhn_x1_sigma_free = interweave(
      within(cases$fhn_x1, {
        fixed <- c(sigma1 = 0.5)
        diff_mean <- log(c(0.5, 0.3))
        diff_sd <- c(0.2, 0.2)
        diff_step <- c(0.1, 0.1)
      }), "iw_fhn_x1_sigma_free", 36),
    iw_ou_irregular_gaps = interweave(cases$ou_irregular_gaps, "iw_ou_irregular_gaps", 37),
    iw_cubic_user_x2_gaps = interweave(cases$cubic_user_x2_gaps, "iw_cubic_user_x2_gaps", 38),
    # Short series on which the sigma moves of the interweaving kernel are
    # cheap to calibrate, with x2 observed and with x2 hidden (the fast subset
    # in test-calibration.R).
    iw_ou_both_sigma_free_n6 = interweave(cases$ou_both_sigma_free_n6, "iw_ou_both_sigma_free_n6", 41),
    iw_ou_x1_sigma_free_n10 = interweave(
      sbc_case("ou_x1_sigma_free_n10", "OU", 10, 1, 1, ou_x1_mean, ou_x1_sd, fixed = ou_x1_fixed,
               diff_sd = c(0.5, 0.5), diff_step = c(0.3, 0.5), path_corr = 0, point_corr = 0,
               burnin = 400, thin = 20, reps = 1000), "iw_ou_x1_sigma_free_n10", 42)
  ))
  # The collapsing kernel: the interweaving kernel's moves plus the joint
  # translation, scaling and sign flip of the hidden x2 with the drift
  # integrated out. Wide drift priors on the directions the data cannot
  # see (for "FHN" theta2 and theta4, which a shift of x2 moves; for "OU"
  # the whole drift), sigma2 free.
  collapse <- function(name, model, n, mean, sd, seed, ...) {
    case <- sbc_case(name, model, n, 1, 1, mean, sd, path_corr = 0, point_corr = 0,
                     seed = seed, ...)
    case$moves <- list(
      centred_sigma = TRUE, noncentred_sigma = TRUE, diff_nc_prop_cov = diag(case$diff_step^2, 2),
      block_size = 4L, block_corr = 0.5, end_corr = 0.5, hidden_moves = TRUE
    )
    case
  }
  fhn_mean <- c(2, 0, 1.5, 0.5)
  fhn_sd <- c(0.3, 2, 0.3, 2)
  fhn_diff <- list(diff_mean = log(c(0.5, 0.3)), diff_sd = c(0.2, 0.2), diff_step = c(0.1, 0.15))
  cases <- c(cases, list(
    col_ou_x1 = collapse("col_ou_x1", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0), rep(0.5, 6), 41,
                         diff_step = c(0.12, 0.2), burnin = 1000, thin = 40, reps = 300),
    # "OU" x1 only under a vague drift prior: the ridge of the drift matrix
    # and the scaling of x2 held by the prior alone.
    col_ou_x1_vague = collapse("col_ou_x1_vague", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0), rep(1, 6),
                               46, diff_step = c(0.12, 0.2), burnin = 1000, thin = 40, reps = 300),
    col_fhn_x1 = do.call(collapse, c(list("col_fhn_x1", "FHN", 50, fhn_mean, fhn_sd, 42,
                                          delta = 0.1, burnin = 1000, thin = 20, reps = 300),
                                     fhn_diff)),
    col_fhn_irregular = do.call(collapse, c(list("col_fhn_irregular", "FHN", 40, fhn_mean, fhn_sd,
      43, latent_var = 4, burnin = 1000, thin = 20, reps = 300,
      design = list(series = 1, n = 40, spacing = c(0.05, 0.2), points = 3:5, missing = 0,
                    hidden = 2)), fhn_diff)),
    col_fhn_series3 = do.call(collapse, c(list("col_fhn_series3", "FHN", 20, fhn_mean, fhn_sd,
      44, latent_var = 4, burnin = 1000, thin = 20, reps = 300,
      design = list(series = 3, n = 20, spacing = c(0.1, 0.1), points = 4, missing = 0,
                    hidden = 2)), fhn_diff)),
    col_fhn_user_x1 = do.call(collapse, c(list("col_fhn_user_x1", "fhn_user", 50, fhn_mean,
                                               fhn_sd, 45, delta = 0.1, burnin = 1000, thin = 20,
                                               reps = 300), fhn_diff)),
    # "OU" partly observed under the default kernel: the ridge moves with the
    # path integrated out run whenever a value is missing, and their scaling
    # of a coordinate that has data must score the data. Values missing in
    # x1, in x2, in both; x2 hidden in one series and observed in the other.
    col_ou_na_x1 = collapse("col_ou_na_x1", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0), rep(0.5, 6), 47,
      diff_step = c(0.12, 0.12), latent_var = 4, burnin = 1000, thin = 40, reps = 300,
      design = list(series = 1, n = 40, spacing = c(0.1, 0.3), points = 3:5,
                    missing = c(0.2, 0), min_missing = 3)),
    col_ou_na_x2 = collapse("col_ou_na_x2", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0), rep(0.5, 6), 48,
      diff_step = c(0.12, 0.12), latent_var = 4, burnin = 1000, thin = 40, reps = 300,
      design = list(series = 1, n = 40, spacing = c(0.1, 0.3), points = 3:5,
                    missing = c(0, 0.3), min_missing = 3)),
    col_ou_na_both = collapse("col_ou_na_both", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0), rep(0.5, 6),
      49, diff_step = c(0.12, 0.12), latent_var = 4, burnin = 1000, thin = 40, reps = 300,
      design = list(series = 2, n = 20, spacing = c(0.1, 0.3), points = 3:5,
                    missing = c(0.15, 0.25), both_missing = TRUE,
                    min_missing = 3)),
    col_ou_series_hidden = collapse("col_ou_series_hidden", "OU", 25, c(1.5, 0, 0, 1.5, 0, 0),
      rep(0.5, 6), 50, diff_step = c(0.12, 0.15), latent_var = 4, burnin = 1000, thin = 40,
      reps = 300, design = list(series = 2, n = 25, spacing = c(0.15, 0.25), points = 4,
                                missing = 0, hidden = 2, hidden_in = 2)),
    # with noise: x1 measured with error of known sd and x2 hidden; x1's sd
    # estimated beside gaps in x2
    col_ou_x1_noise_known = collapse("col_ou_x1_noise_known", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0),
      rep(0.5, 6), 51, diff_step = c(0.12, 0.2), burnin = 1000, thin = 40, reps = 800,
      noise = list(sd = c(0.05, 0))),
    col_ou_noise_na_x2 = collapse("col_ou_noise_na_x2", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0),
      rep(0.5, 6), 52, diff_step = c(0.12, 0.12), latent_var = 4, burnin = 1000, thin = 40,
      reps = 300, noise = list(free = c(TRUE, FALSE), scale = 0.1),
      design = list(series = 1, n = 40, spacing = c(0.1, 0.3), points = 3:5,
                    missing = c(0, 0.3), min_missing = 3)),
    # a drift not linear in the flip of x2: the moves must score it in full
    col_abs_user_x1 = collapse("col_abs_user_x1", "abs_user", 40, c(1, 0.5, 1, 0.3),
                               c(0.3, 0.3, 0.3, 0.3), 46, diff_mean = log(c(0.4, 0.4)),
                               diff_sd = c(0.2, 0.2), diff_step = c(0.1, 0.15), burnin = 1000,
                               thin = 20, reps = 300)
  ))
  # Observations with error: the states at the noisy values are latent, a
  # free noise sd tau has a half-normal prior (scale 0.1, against increments
  # of sd about 0.2), so that replications near tau = 0 test the moves where
  # the states are pinned to the data. Known and estimated noise, x2 observed
  # and hidden, short and long series, the default kernel's moves.
  iw_moves <- function(diff_step) {
    list(centred_sigma = TRUE, noncentred_sigma = TRUE, diff_nc_prop_cov = diag(diff_step^2, 2),
         block_size = 4L, block_corr = 0.5, end_corr = 0.5, hidden_moves = TRUE)
  }
  cases <- c(cases, list(
    noise_ou_both_known = sbc_case("noise_ou_both_known", "OU", 50, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, burnin = 500, thin = 20, reps = 1000, seed = 51,
      noise = list(sd = c(0.1, 0.05)), moves = iw_moves(c(0.12, 0.12))),
    noise_ou_both_est_n50 = sbc_case("noise_ou_both_est_n50", "OU", 50, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, burnin = 1000, thin = 40, reps = 800, seed = 52,
      noise = list(free = c(TRUE, TRUE), scale = 0.1), moves = iw_moves(c(0.12, 0.12))),
    noise_ou_both_est_n8 = sbc_case("noise_ou_both_est_n8", "OU", 8, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.25, burnin = 400, thin = 20, reps = 2000, seed = 53,
      noise = list(free = c(TRUE, FALSE), sd = c(0, 0.05), scale = 0.1),
      moves = iw_moves(c(0.25, 0.25))),
    noise_ou_x1_est = sbc_case("noise_ou_x1_est", "OU", 40, 1, 1, ou_x1_mean, ou_x1_sd,
      fixed = ou_x1_fixed, diff_sd = c(0.3, 0.3), diff_step = c(0.12, 0.2), path_corr = 0,
      point_corr = 0, burnin = 1000, thin = 40, reps = 800, seed = 54,
      noise = list(free = c(TRUE, FALSE), scale = 0.1), moves = iw_moves(c(0.12, 0.2))),
    noise_ou_irregular_est = sbc_case("noise_ou_irregular_est", "OU", 30, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, latent_var = 4, burnin = 1000, thin = 40,
      reps = 800, seed = 55,
      design = list(series = 2, n = 30, spacing = c(0.1, 0.4), points = 3:6,
                    missing = c(0.2, 0.3), both_missing = TRUE),
      noise = list(free = c(TRUE, FALSE), sd = c(0, 0.1), scale = 0.1),
      moves = iw_moves(c(0.12, 0.12))),
    noise_fhn_user_x1_est = sbc_case("noise_fhn_user_x1_est", "fhn_user", 40, 1, 1,
      c(2, 0, 1.5, 0.5), c(0.3, 0.1, 0.3, 0.3), delta = 0.1, fixed = c(sigma1 = 0.5, sigma2 = 0.3),
      path_corr = 0, point_corr = 0, burnin = 1000, thin = 40, reps = 600, seed = 56,
      noise = list(free = c(TRUE, FALSE), scale = 0.1), moves = iw_moves(c(0.1, 0.1))),
    # sigma1 free beside tau1 on "FHN" with x2 hidden: the noise sd's joint
    # move with sigma and the states at the measured values of x1
    noise_fhn_x1_sigma_free = sbc_case("noise_fhn_x1_sigma_free", "FHN", 40, 1, 1,
      c(2, 0, 1.5, 0.5), c(0.3, 0.1, 0.3, 0.3), delta = 0.1, fixed = c(sigma2 = 0.3),
      diff_step = c(0.1, 0.1), path_corr = 0, point_corr = 0, burnin = 1000, thin = 40,
      reps = 600, seed = 57, noise = list(free = c(TRUE, FALSE), scale = 0.1),
      moves = iw_moves(c(0.1, 0.1)))
  ))
  # Correlated Brownian motions, rho free under a scaled Beta(2, 2) prior,
  # the interweaving kernel's moves (the collapsing kernel's hidden moves
  # do not run here: no coordinate is hidden throughout a series with the
  # drift free): both coordinates observed ("OU", "FHN", a drift of
  # one's own), values missing at irregular times, several series, x2
  # hidden (where rho is weakly identified, held by its prior and x1's
  # drift, which is fixed as in the cases above).
  rho_moves <- function(diff_step) {
    list(centred_sigma = TRUE, noncentred_sigma = TRUE, diff_nc_prop_cov = diag(diff_step^2, 2),
         block_size = 4L, block_corr = 0.5, end_corr = 0.5, hidden_moves = TRUE)
  }
  rho_prior <- list(prior = c(2, 2), step = 0.3)
  cases <- c(cases, list(
    rho_ou_both = sbc_case("rho_ou_both", "OU", 50, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, burnin = 500, thin = 20, reps = 1000, seed = 61,
      rho = rho_prior, moves = rho_moves(c(0.12, 0.12))),
    rho_fhn_both = sbc_case("rho_fhn_both", "FHN", 50, 2, 1, c(2, 0, 1.5, 0.5),
      c(0.3, 0.1, 0.3, 0.3), delta = 0.1, diff_mean = log(c(0.5, 0.3)), diff_sd = c(0.2, 0.2),
      diff_step = 0.12, burnin = 500, thin = 20, reps = 1000, seed = 62,
      rho = rho_prior, moves = rho_moves(c(0.12, 0.12))),
    rho_cubic_user_both = sbc_case("rho_cubic_user_both", "cubic", 50, 2, 1,
      c(0.5, 1, 0.5, 1, 0.3), c(0.2, 0.2, 0.15, 0.2, 0.2), diff_sd = c(0.3, 0.3),
      diff_step = 0.12, burnin = 500, thin = 20, reps = 1000, seed = 63,
      rho = rho_prior, moves = rho_moves(c(0.12, 0.12))),
    rho_ou_irregular_na = sbc_case("rho_ou_irregular_na", "OU", 40, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, latent_var = 4, burnin = 1000, thin = 40,
      reps = 1000, seed = 64, rho = rho_prior,
      design = list(series = 1, n = 40, spacing = c(0.1, 0.4), points = 3:6,
                    missing = c(0.2, 0.3), both_missing = TRUE),
      moves = rho_moves(c(0.12, 0.12))),
    rho_ou_series3_na = sbc_case("rho_ou_series3_na", "OU", 20, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.1, latent_var = 4, burnin = 1000, thin = 40,
      reps = 1000, seed = 65, rho = rho_prior,
      design = list(series = 3, n = 20, spacing = c(0.15, 0.25), points = 5,
                    missing = c(0.3, 0.1), both_missing = TRUE),
      moves = rho_moves(c(0.1, 0.1))),
    # the classic moves only (centred sigma and rho moves, no blocks), with
    # autoregressive proposals at the ends (see fhn_irregular_x2_sparse)
    rho_fhn_series2_classic = sbc_case("rho_fhn_series2_classic", "FHN", 30, 2, 1,
      c(2, 0, 1.5, 0.5), c(0.3, 0.1, 0.3, 0.3), diff_mean = log(c(0.5, 0.3)),
      diff_sd = c(0.2, 0.2), diff_step = 0.15, latent_var = 4, burnin = 1000, thin = 40,
      reps = 1000, seed = 66, rho = rho_prior,
      design = list(series = 2, n = 30, spacing = c(0.05, 0.15), points = 3:5,
                    missing = c(0.2, 0.4), both_missing = TRUE),
      moves = list(centred_sigma = TRUE, noncentred_sigma = FALSE, block_size = 0L,
                   block_corr = 0.5, end_corr = 0.5)),
    rho_ou_x1 = sbc_case("rho_ou_x1", "OU", 40, 1, 1, ou_x1_mean, ou_x1_sd,
      fixed = c(ou_x1_fixed, sigma1 = 0.5), diff_sd = c(0.3, 0.3), diff_step = c(0.12, 0.2),
      path_corr = 0, point_corr = 0, burnin = 1600, thin = 80, reps = 1000, seed = 67,
      rho = list(prior = c(2, 2), step = 0.8), moves = rho_moves(c(0.12, 0.2))),
    # measurement error: known sds, and tau1 free (its slice step only)
    rho_noise_ou_known = sbc_case("rho_noise_ou_known", "OU", 40, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, burnin = 500, thin = 20, reps = 1000, seed = 68,
      rho = rho_prior, noise = list(sd = c(0.1, 0.05)), moves = rho_moves(c(0.12, 0.12))),
    rho_noise_ou_est = sbc_case("rho_noise_ou_est", "OU", 40, 2, 1, ou_mean, ou_sd,
      diff_sd = c(0.3, 0.3), diff_step = 0.12, latent_var = 4, burnin = 1000, thin = 40,
      reps = 1000, seed = 69, rho = rho_prior,
      design = list(series = 2, n = 40, spacing = c(0.1, 0.3), points = 3:5,
                    missing = c(0.1, 0.2), both_missing = TRUE),
      noise = list(free = c(TRUE, FALSE), sd = c(0, 0.05), scale = 0.1),
      moves = rho_moves(c(0.12, 0.12)))
  ))
  # The collapsing kernel's moves of a hidden coordinate with correlated
  # Brownian motions (translation, scaling, and the flip, which takes rho to
  # -rho), the drift free: "FHN" with x2 hidden and with x1 hidden (the
  # Cholesky factor's order differs), "OU" with x2 hidden, x2 hidden in one
  # series of two (the moves then change the standardized rows of the other;
  # no flip), and rho held at 0.5 (translation and scaling only).
  rho_hidden <- list(prior = c(2, 2), step = 0.8)
  cases <- c(cases, list(
    col_rho_fhn_x1 = do.call(collapse, c(list("col_rho_fhn_x1", "FHN", 50, fhn_mean, fhn_sd, 71,
      delta = 0.1, burnin = 1000, thin = 20, reps = 300, rho = rho_hidden), fhn_diff)),
    col_rho_fhn_x2 = do.call(collapse, c(list("col_rho_fhn_x2", "FHN", 50, fhn_mean, fhn_sd, 72,
      burnin = 1000, thin = 20, reps = 300, rho = rho_hidden,
      design = list(series = 1, n = 50, spacing = c(0.1, 0.1), points = 5, missing = 0,
                    hidden = 1)), fhn_diff)),
    col_rho_ou_x1 = collapse("col_rho_ou_x1", "OU", 40, c(1.5, 0, 0, 1.5, 0, 0), rep(0.5, 6), 73,
      diff_step = c(0.12, 0.2), burnin = 1000, thin = 40, reps = 300, rho = rho_hidden),
    col_rho_fhn_series2 = do.call(collapse, c(list("col_rho_fhn_series2", "FHN", 25, fhn_mean,
      fhn_sd, 74, latent_var = 4, burnin = 1000, thin = 20, reps = 300, rho = rho_hidden,
      design = list(series = 2, n = 25, spacing = c(0.05, 0.2), points = 4, missing = 0,
                    hidden = 2, hidden_in = 2)), fhn_diff)),
    col_rho_fixed_fhn_x1 = do.call(collapse, c(list("col_rho_fixed_fhn_x1", "FHN", 50, fhn_mean,
      fhn_sd, 75, delta = 0.1, burnin = 1000, thin = 20, reps = 300, rho = rho_hidden,
      fixed = c(rho = 0.5)), fhn_diff))
  ))
  # The block move of a hidden coordinate (the collapsing kernel's moves plus
  # its grid path drawn in one block, sigma and theta moved with it
  # integrated out), on copies of the cases above where it runs ("FHN" and
  # a user's drift; not "OU", whose ridge moves integrate the path out):
  # x2 hidden throughout, in several series, at irregular times, x1
  # measured with error of known or estimated sd.
  blocked <- function(case, name, seed) {
    case$name <- name
    case$seed <- seed
    case$moves$hidden_block <- TRUE
    case
  }
  cases <- c(cases, list(
    blk_fhn_x1 = blocked(cases$col_fhn_x1, "blk_fhn_x1", 61),
    blk_fhn_series3 = blocked(cases$col_fhn_series3, "blk_fhn_series3", 62),
    blk_fhn_irregular = blocked(cases$col_fhn_irregular, "blk_fhn_irregular", 63),
    blk_fhn_user_x1 = blocked(cases$col_fhn_user_x1, "blk_fhn_user_x1", 64),
    blk_fhn_x1_noise_known = blocked(do.call(collapse, c(list("blk_fhn_x1_noise_known", "FHN", 50,
      fhn_mean, fhn_sd, 65, delta = 0.1, burnin = 1000, thin = 20, reps = 300,
      noise = list(sd = c(0.05, 0))), fhn_diff)), "blk_fhn_x1_noise_known", 65),
    blk_fhn_x1_sigma_free = blocked(cases$noise_fhn_x1_sigma_free, "blk_fhn_x1_sigma_free", 69)
  ))
  cases
}
