# Kernel agreement: every kernel against "classic" on the same data, each
# model and observation pattern, under the default (vague) priors. Shared by
# tests/testthat/test-kernel-agreement.R (a fast subset) and
# validate/agreement.R (the whole table, long chains).
#
# Calibration under narrow priors cannot see a move that is wrong only where
# the posterior leaves the prior; two kernels that target the same posterior
# must give the same posterior means and sds, whatever the data. Each fit's
# Monte Carlo error is taken from its effective sample size, and a
# difference is flagged when its z-score passes the Bonferroni bound of the
# whole table.

# The models: the truth the data are simulated from, the start and the
# priors (`prior`, and `hidden_prior` for the patterns with a coordinate
# hidden throughout a series). With a coordinate hidden, the directions the
# data leave flat (the level, scale and sign of the hidden coordinate, the
# ridge of the drift matrix) are held by the prior alone; under the default
# drift prior (sd 10) their tails are so long that no kernel's long run
# pins their means to Monte Carlo precision. There the drift prior has sd 2
# (for "FHN"-type drifts the hidden level's parameter sd 1) and log sigma sd
# 1 (the hidden coordinate's sigma grows without bound where it decouples
# from the other), still far wider than what the data identify, so the
# posterior leaves the prior wherever the data speak and the moves along the
# flat directions carry the chain.
agreement_models <- function() {
  fhn_prior <- list(drift_cov = c(theta4 = 1))
  fhn_hidden <- list(drift_cov = c(theta4 = 1), diff_cov = 1)
  ou_hidden <- list(drift_mean = c(1, 0, 0, 1, 0, 0), drift_cov = 4, diff_cov = 1)
  # correlated Brownian motions (rho 0.5): the factor K of the simulation,
  # t(K) %*% K the diffusion matrix
  rho_factor <- function(sigma, rho) {
    chol(matrix(c(sigma[1]^2, rho * sigma[1] * sigma[2], rho * sigma[1] * sigma[2], sigma[2]^2), 2))
  }
  list(
    OU = list(model = "OU", theta = c(1, 0.5, -0.5, 1, 0.2, -0.1), sigma = c(0.4, 0.3),
              start = c(0, 0), hidden_prior = ou_hidden),
    FHN = list(model = "FHN", theta = c(5, 0, 1.5, 0.5), sigma = c(0.5, 0.3),
               start = c(0, 0), prior = fhn_prior, hidden_prior = fhn_hidden),
    FHN5 = list(model = "FHN5", theta = c(3, 2, 0.1, 1.2, 0.5), sigma = c(0.4, 0.3),
                start = c(0, 0), prior = list(drift_cov = c(theta5 = 1)),
                hidden_prior = list(drift_cov = c(theta5 = 1), diff_cov = 1)),
    CIR = list(model = "CIR", theta = c(1, 0, 0, 1, 1, 1), sigma = c(0.3, 0.3),
               start = c(1, 1), hidden_prior = list(drift_mean = c(1, 0, 0, 1, 1, 1),
                                                    drift_cov = 4, diff_cov = 1)),
    user = list(model = "user", theta = c(5, 0, 1.5, 0.5), sigma = c(0.5, 0.3),
                start = c(0, 0), prior = list(drift_cov = c(d = 1)),
                hidden_prior = list(drift_cov = c(d = 1), diff_cov = 1),
                drift = drift_model(x1 = ~ a * x1 - a * x1^3 - a * x2 + b,
                                    x2 = ~ -x2 + c * x1 + d)),
    OU_rho = list(model = "OU", theta = c(1, 0.5, -0.5, 1, 0.2, -0.1),
                  sigma = rho_factor(c(0.4, 0.3), 0.5), diffusion = "correlated",
                  start = c(0, 0), hidden_prior = ou_hidden),
    # with a coordinate hidden its chains cross slowly along sigma1 with
    # rho and theta1 (the block move is off with rho): three times longer
    FHN_rho = list(model = "FHN", theta = c(5, 0, 1.5, 0.5), sigma = rho_factor(c(0.5, 0.3), 0.5),
                   diffusion = "correlated", start = c(0, 0), prior = fhn_prior, hidden_factor = 3L,
                   hidden_prior = fhn_hidden)
  )
}

# Patterns with a coordinate hidden throughout a series: the posterior has
# long tails along the directions the data leave flat, which the classic
# kernel crosses slowly, so their chains run `agreement_hidden_factor` times
# longer.
agreement_hidden <- c("x1_only", "x2_only", "series_hidden")
agreement_hidden_factor <- as.integer(Sys.getenv("KESOL_AGREEMENT_HIDDEN_FACTOR", "10"))

# Cases where no kernel crosses between the modes of the posterior, listed,
# not judged, with the reason. None today: "FHN_rho" with a coordinate
# hidden, whose posterior has two modes (the hidden coordinate's sign, with
# rho's, against theta1, theta3), is crossed by the collapsing kernel's flip
# since its hidden moves run with rho.
agreement_unmixed <- character(0)

agreement_patterns <- c("both", "x1_only", "x2_only", "na_x1", "na_x2", "na_both",
                        "series_hidden", "irregular", "several", "noise_known",
                        "noise_estimated")

# One simulated path of the model at n times 0.1 apart (Euler steps of 0.01;
# `irregular`: n times drawn at random from the fine grid).
agreement_path <- function(m, n, irregular = FALSE) {
  steps <- if (irregular) 20L * n else 10L * n
  path <- simulate_diffusion(if (m$model == "user") m$drift else m$model, m$theta, m$sigma,
                             start = m$start, n = steps, dt = 0.01,
                             method = if (m$model == "OU") "euler")
  keep <- if (irregular) sort(c(1L, sample(2:steps, n - 1L))) else seq(1L, by = 10L, length.out = n)
  data.frame(time = path$time[keep], x1 = path$x1[keep], x2 = path$x2[keep])
}

drop_at <- function(x, share, last = FALSE) {
  at <- sample(seq_along(x)[-1], max(1, round(share * length(x))))
  if (last) at <- unique(c(at, length(x)))
  x[at] <- NA
  x
}

# The data of one pattern: list(obs, noise), drawn after set.seed(seed).
agreement_data <- function(m, pattern, n = 100L, seed = 1L) {
  set.seed(seed)
  noise <- NULL
  obs <- switch(pattern,
    both = agreement_path(m, n),
    x1_only = agreement_path(m, n)[c("time", "x1")],
    x2_only = agreement_path(m, n)[c("time", "x2")],
    na_x1 = within(agreement_path(m, n), x1 <- drop_at(x1, 0.1, last = TRUE)),
    na_x2 = within(agreement_path(m, n), x2 <- drop_at(x2, 0.3)),
    na_both = within(agreement_path(m, n), {
      x1 <- drop_at(x1, 0.1)
      x2 <- drop_at(x2, 0.2)
      x1[n %/% 2] <- x2[n %/% 2] <- NA
    }),
    series_hidden = {
      a <- agreement_path(m, n %/% 2)
      b <- agreement_path(m, n %/% 2)
      b$x2 <- NA_real_
      list(a, b)
    },
    irregular = within(agreement_path(m, n, irregular = TRUE), x2 <- drop_at(x2, 0.15)),
    several = lapply(1:3, function(k) {
      within(agreement_path(m, n %/% 3), {
        x1 <- drop_at(x1, 0.1)
        x2 <- drop_at(x2, 0.2)
      })
    }),
    noise_known = {
      noise <- c(x1 = 0.05)
      within(agreement_path(m, n), x1 <- x1 + stats::rnorm(n, 0, 0.05))
    },
    noise_estimated = {
      noise <- "estimate"
      within(agreement_path(m, n), {
        x1 <- x1 + stats::rnorm(n, 0, 0.05)
        x2 <- x2 + stats::rnorm(n, 0, 0.05)
      })
    },
    stop("unknown pattern ", pattern)
  )
  list(obs = obs, noise = noise)
}

# Posterior draws of one kernel's fit: iterations x chains x parameters
# (`m$diffusion`, if given, the fit's diffusion; rho on the atanh scale,
# where its posterior is not squeezed against -1 or 1).
agreement_fit <- function(m, data, kernel, iter, seed = 7L, thin = 5L) {
  args <- list(data$obs, model = if (m$model == "user") m$drift else m$model, iter = iter,
               thin = thin, kernel = kernel, prior = m$prior, noise = data$noise, seed = seed,
               progress = FALSE, diffusion = if (is.null(m$diffusion)) "diagonal" else m$diffusion)
  if (!is.null(m$steps)) args$steps_per_interval <- m$steps
  fit <- suppressWarnings(do.call(estimate_diffusion, args))
  draws <- as.array(fit)
  pars <- dimnames(draws)[[3]]
  if ("rho" %in% pars) {
    draws[, , "rho"] <- atanh(draws[, , "rho"])
    dimnames(draws)[[3]][pars == "rho"] <- "atanh(rho)"
  }
  draws
}

# Draws of several fits (iterations x chains x parameters) side by side.
abind_chains <- function(...) {
  parts <- list(...)
  out <- array(NA_real_, c(dim(parts[[1]])[1], sum(vapply(parts, function(a) dim(a)[2], 1)),
                           dim(parts[[1]])[3]),
               dimnames = list(NULL, NULL, dimnames(parts[[1]])[[3]]))
  k <- 0
  for (a in parts) {
    out[, k + seq_len(dim(a)[2]), ] <- a
    k <- k + dim(a)[2]
  }
  out
}

# Posterior mean and sd of each parameter with their Monte Carlo errors
# (posterior's mcse_mean() and mcse_sd(), from the effective sample size of
# all chains together, so that chains that disagree widen them); the sds
# sigma and tau on the log scale, where their posteriors are not skewed by a
# long upper tail.
agreement_moments <- function(draws) {
  pars <- dimnames(draws)[[3]]
  out <- lapply(pars, function(q) {
    x <- as.matrix(draws[, , q, drop = TRUE])
    if (grepl("^(sigma|tau)", q)) {
      x <- log(x)
      q <- paste0("log(", q, ")")
    }
    data.frame(quantity = q, mean = mean(x), se_mean = posterior::mcse_mean(x),
               sd = stats::sd(c(x)), se_sd = posterior::mcse_sd(x))
  })
  do.call(rbind, out)
}

# The comparison of a kernel's moments with a reference kernel's: z-scores
# of the differences of means and sds.
agreement_compare <- function(a, ref) {
  stopifnot(identical(a$quantity, ref$quantity))
  data.frame(
    quantity = a$quantity,
    mean = a$mean, mean_ref = ref$mean,
    z_mean = (a$mean - ref$mean) / sqrt(a$se_mean^2 + ref$se_mean^2),
    sd = a$sd, sd_ref = ref$sd,
    z_sd = (a$sd - ref$sd) / sqrt(a$se_sd^2 + ref$se_sd^2)
  )
}

# The z bound for `k` comparisons (two per quantity) at family-wise level
# `alpha`.
agreement_bound <- function(k, alpha = 0.01) stats::qnorm(1 - alpha / (2 * k))

# Runs one model and pattern: the classic kernel and each other kernel on the
# same data (`prior` in place of the model's); a data frame of comparisons
# (kernel, reference, quantity, z-scores, and `counted`: whether the
# comparison is part of the verdict).
# - With a coordinate hidden throughout a series and an exact reference
#   (reference_steps(): "OU", and "FHN"-type drifts on a grid of one step
#   per interval), every kernel, "classic" included, is compared with it
#   (reference "exact"). A kernel whose chains do not agree (largest R-hat
#   above `rhat_max`) has moments that mean nothing: its comparison is
#   listed, not counted, except for the default kernel, which is built to
#   cross these directions and must converge (but in `agreement_unmixed`,
#   listed only). "classic" is listed only: it
#   has no move along the hidden coordinate's level, its chains start the
#   hidden path alike, and they stay near that start, so that R-hat cannot
#   see it (on OU/series_hidden, theta2 0.79 under the start prior variance
#   100 and 0.64 under 10000, against exact 0.65 and 0.36; R-hat 1.01).
# - Elsewhere the reference is "classic" where its chains agree; where they
#   do not, each kernel is compared with the other kernels that converged
#   instead, "classic" only listed beside them. Where every kernel's chains
#   sit apart (largest R-hat above `rhat_apart`: chains held in different
#   modes, whose Monte Carlo errors from the effective sample size mean
#   nothing), the case is listed, not judged.
agreement_case <- function(model, pattern, kernels = c("collapse", "interweave"),
                           iter = 40000L, n = 100L, seed = 1L, thin = 5L, prior = NULL,
                           rhat_max = 1.05, rhat_apart = 1.2, proposals = 2e5, cores = 1L) {
  m <- agreement_models()[[model]]
  if (!is.null(prior)) m$prior <- prior
  steps <- reference_steps(m, pattern)
  if (pattern %in% agreement_hidden) {
    if (is.null(prior) && !is.null(m$hidden_prior)) m$prior <- m$hidden_prior
    factor <- agreement_hidden_factor * (if (is.null(m$hidden_factor)) 1L else m$hidden_factor)
    iter <- iter * factor
    thin <- thin * factor
    m$steps <- steps
  }
  data <- agreement_data(m, pattern, n = n, seed = seed)
  runs <- lapply(c(classic = "classic", stats::setNames(kernels, kernels)), function(k) {
    draws <- agreement_fit(m, data, k, iter, thin = thin)
    rhat <- max(apply(draws, 3, posterior::rhat))
    list(draws = draws, moments = agreement_moments(draws), rhat = rhat)
  })
  rhat <- vapply(runs, `[[`, 0, "rhat")
  converged <- names(rhat)[rhat <= rhat_max]
  row <- function(k, r, ref, counted) {
    cbind(model = model, pattern = pattern, kernel = k, reference = r, rhat = rhat[[k]],
          rhat_reference = if (r %in% names(rhat)) rhat[[r]] else NA_real_,
          rhat_classic = rhat[["classic"]], converged = k %in% converged, counted = counted,
          agreement_compare(runs[[k]]$moments, ref))
  }
  if (!is.null(m$steps)) {
    ref <- reference_moments(m, data, lapply(runs, `[[`, "draws"), m$steps,
                             proposals = proposals, cores = cores, seed = seed)
    out <- lapply(names(runs), function(k) {
      judged <- k != "classic" && (k %in% converged || k == "collapse") &&
        !(paste(model, pattern, sep = "/") %in% agreement_unmixed)
      cbind(row(k, "exact", ref, judged), ess_reference = attr(ref, "ess"))
    })
    return(do.call(rbind, out))
  }
  out <- lapply(kernels, function(k) {
    refs <- if ("classic" %in% converged) "classic" else setdiff(converged, k)
    if (!(k %in% converged) || length(refs) == 0) refs <- "classic"
    do.call(rbind, lapply(refs, function(r) {
      cbind(row(k, r, runs[[r]]$moments, any(rhat <= rhat_apart)), ess_reference = NA_real_)
    }))
  })
  do.call(rbind, out)
}
