# The job of estimate_diffusion(): the checked settings in the form the
# chains and the sampler take them.

drift_method_codes <- c(conjugate = 1L, flat = 0L, random_walk = 2L)

# Everything a chain needs, from the list made by check_estimation(). Every
# fit runs the general sampler, whose view of the data is `series_job`.
new_job <- function(settings) {
  s <- settings
  data <- s$data
  model <- s$model
  noise <- s$noise
  pars <- c(fit_param_names(model, s$diffusion), noise_pars(noise))
  p <- drift_count(model)
  sqrt_diffusion <- sqrt_diffusion_of(model)
  general <- TRUE
  stacked <- stack_series(data)
  obs <- stacked$values
  # the sampler's view: values measured with error are unknown states
  edata <- noise_engine_data(data, noise)
  both <- count_missing(edata) == 0
  latent_init <- if (is.null(noise)) s$latent$init else noise_latent_init(data, edata, s$latent$init)
  sigma <- c(qv_sigma_series(data, 1, sqrt_diffusion), qv_sigma_series(data, 2, sqrt_diffusion))
  start <- stats::setNames(numeric(length(pars)), pars)
  start[c("sigma1", "sigma2")] <- sigma
  for (k in which(noise$free %||% c(FALSE, FALSE))) start[[paste0("tau", k)]] <- start_tau(data, k, noise$prior$scale[[paste0("tau", k)]])
  start[names(s$init)] <- s$init
  start[names(s$fixed)] <- s$fixed
  fixed_index <- match(names(s$fixed), pars)
  names <- value_names(edata, general)
  job <- list(
    obs = obs, time = stacked$time, series = stacked$series, dt = data$dt,
    sampler = s$sampler, kernel = s$kernel,
    # the collapsing kernel's block move of a hidden coordinate (read here,
    # in the calling session, so that every chain's session sees it): on
    # unless turned off, and by default not with a noise sd estimated, where
    # it measured fewer effective draws of sigma1 and tau1 per second
    hidden_block = hidden_block_option(noise),
    hidden_block_rows = hidden_block_rows(),
    data = data, model = model, p = p, pars = pars, m = s$m,
    max_step = s$max_step, both_observed = both,
    latent_tuned = !both,
    latent_names = names$latent, point_names = names$point, interval_names = names$interval,
    series_job = series_job(edata, s$grid, latent_init, s$latent$mean, s$latent$var),
    noise = noise,
    iter = s$iter, burnin = s$burnin, thin = s$thin, keep_latent = s$keep_latent,
    # the warm-up a partial fit shows: every thin-th iteration of the
    # burn-in, or fewer, so that at most 1000 are kept
    warmup_thin = as.integer(s$thin * max(1, ceiling(s$burnin / s$thin / 1000))),
    chains = s$chains,
    tune_iter = s$tune_iter, tune_rounds = 6L, tune_min_rounds = 3L,
    fixed = s$fixed,
    # positions among the parameters, in increasing order, with their values
    fixed_index = sort(fixed_index),
    fixed_value = unname(s$fixed)[order(fixed_index)],
    drift_free = !all(pars[seq_len(p)] %in% names(s$fixed)),
    diff_free = !all(c("sigma1", "sigma2") %in% names(s$fixed)),
    drift_method = s$drift_method, method_code = drift_method_codes[[s$drift_method]],
    prior = list(
      drift_mean = matrix(s$prior$drift_mean, 1, p), drift_cov = s$prior$drift_cov,
      diff_mean = matrix(s$prior$diff_mean, 1, 2), diff_cov = s$prior$diff_cov
    ),
    latent = list(mean = s$latent$mean, var = s$latent$var),
    init = list(params = start, latent = if (both) NULL else latent_init),
    proposal = c(
      start_proposal(s$proposal, data, s$kernel, both),
      # the non-centred walks of the noise sds (and their sigma), step sd 1
      if (isTRUE(noise$estimate)) list(noise_step = c(1, 1))
    )
  )
  correlated_job(job, s$diffusion %||% "diagonal", s$rho_prior, data, names(s$init))
}

# The proposals a chain starts from: those given, and for the diffusion
# random walks steps of the size of the posterior spread of log sigma. With
# n_d increments of coordinate d observed at both ends, log sigma_d is known
# to about 1 / sqrt(2 n_d) (the increments carry a chi-square with n_d degrees
# of freedom); a joint walk on both takes 2.38 / sqrt(2) of that. A coordinate
# never observed over an interval is pinned, in the centred move, by its
# values at the observation times (one increment per interval); in the
# non-centred move it is as free as its posterior, taken as 0.2 to start.
start_proposal <- function(proposal, data, kernel, both) {
  n_obs <- vapply(1:2, function(k) observed_increments(data, k), numeric(1))
  n_all <- sum(vapply(data$series, function(s) length(s$time) - 1, numeric(1)))
  scale <- 2.38 / sqrt(2)
  centred <- scale / sqrt(2 * ifelse(n_obs > 0, n_obs, max(1, n_all)))
  noncentred <- ifelse(n_obs > 0, scale / sqrt(2 * pmax(n_obs, 1)), 0.2)
  proposal$diff_cov <- proposal$diff_cov %||% diag(centred^2, 2)
  if (kernel %in% c("collapse", "interweave")) {
    proposal$diff_nc_cov <- proposal$diff_nc_cov %||% diag(noncentred^2, 2)
    if (both) proposal$block_size <- 0
  } else {
    proposal$diff_nc_cov <- NULL
    proposal$block_corr <- NULL
    proposal$block_size <- NULL
  }
  proposal
}

# The number of intervals, over all series, with coordinate k observed at
# both ends.
observed_increments <- function(data, k) {
  sum(vapply(data$series, function(s) {
    o <- s$observed[, k]
    sum(o[-1] & o[-length(o)])
  }, numeric(1)))
}

# Names of the hidden values (`x2[i]`, or `x1[s,i]` with several series), of
# the point moves (one per time with a hidden value) and of the intervals.
value_names <- function(data, general) {
  n <- vapply(data$series, function(s) length(s$time), integer(1))
  several <- length(n) > 1
  at <- function(series, index) {
    if (several) sprintf("[%d,%d]", match(series, data$labels), index) else sprintf("[%d]", index)
  }
  if (!general) {
    return(list(
      latent = paste0("x2", at(NULL, seq_len(n))), point = paste0("x2", at(NULL, seq_len(n))),
      interval = paste0("interval", seq_len(n - 1))
    ))
  }
  miss <- missing_values(data)
  points <- unique(miss[c("series", "index")])
  intervals <- if (several) {
    unlist(lapply(seq_along(n), function(i) sprintf("interval[%d,%d]", i, seq_len(n[i] - 1))))
  } else {
    paste0("interval", seq_len(n - 1))
  }
  list(
    latent = paste0(miss$coordinate, at(miss$series, miss$index)),
    point = paste0("point", at(points$series, points$index)),
    interval = intervals
  )
}

# Whether the block move of a hidden coordinate runs: options(KESOL.hidden_block)
# TRUE or FALSE, or by default unless a noise sd is estimated.
hidden_block_option <- function(noise) {
  opt <- getOption("KESOL.hidden_block")
  if (is.null(opt)) !isTRUE(noise$estimate) else isTRUE(opt)
}

# By default the block move runs only on data of at most two of the threads'
# blocks of 4096 grid rows: its filter runs on one thread, and on longer
# data, where threads share the path's work, it would hold them back (on
# "FHN" with 1e5 observations it cut the gain of 8 threads from 10x to 2.4x).
# Set by options(KESOL.hidden_block), it runs whatever the length (0: no limit).
hidden_block_rows <- function() {
  if (is.null(getOption("KESOL.hidden_block"))) 8192L else 0L
}
