# The job of estimate_diffusion(): the checked settings in the form the
# chains and the sampler take them.

drift_method_codes <- c(conjugate = 1L, flat = 0L, random_walk = 2L)

# Diffusion coefficient from the quadratic variation of an observed coordinate.
qv_sigma <- function(x, dt, sqrt_diffusion) {
  dx <- diff(x)
  s <- if (sqrt_diffusion) {
    sqrt(mean(dx^2 / x[-length(x)]) / dt)
  } else {
    sqrt(mean(dx^2) / dt)
  }
  if (is.finite(s) && s > 0) s else 1
}

# Everything a chain needs, from the list made by check_estimation(). Data the
# equally spaced sampler takes keep its form of them (`obs` with one column
# when x2 is hidden at every time); other data go to the general sampler,
# whose view of them is `series_job`.
new_job <- function(settings) {
  s <- settings
  data <- s$data
  model <- s$model
  pars <- param_names(model)
  p <- drift_count(model)
  sqrt_diffusion <- kesol_models[[model]]$sqrt_diffusion
  general <- s$sampler == "general"
  stacked <- stack_series(data)
  if (general) {
    obs <- stacked$values
    both <- count_missing(data) == 0
    sigma <- c(qv_sigma_series(data, 1, sqrt_diffusion), qv_sigma_series(data, 2, sqrt_diffusion))
  } else {
    one <- data$series[[1]]
    both <- all(one$observed[, 2])
    obs <- if (both) one$values else one$values[, 1, drop = FALSE]
    sigma <- c(
      qv_sigma(obs[, 1], data$dt, sqrt_diffusion),
      if (both) qv_sigma(obs[, 2], data$dt, sqrt_diffusion) else 1
    )
  }
  start <- stats::setNames(numeric(p + 2), pars)
  start[c("sigma1", "sigma2")] <- sigma
  start[names(s$init)] <- s$init
  start[names(s$fixed)] <- s$fixed
  fixed_index <- match(names(s$fixed), pars)
  names <- value_names(data, general)
  list(
    obs = obs, time = stacked$time, series = stacked$series, dt = data$dt,
    sampler = s$sampler, data = data, model = model, p = p, pars = pars, m = s$m,
    max_step = s$max_step, both_observed = both,
    latent_tuned = if (general) !both else !both && nrow(obs) >= 3,
    latent_names = names$latent, point_names = names$point, interval_names = names$interval,
    series_job = if (general) series_job(data, s$grid, s$latent$init, s$latent$mean, s$latent$var),
    iter = s$iter, burnin = s$burnin, thin = s$thin,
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
    init = list(params = start, latent = if (both) NULL else s$latent$init),
    proposal = s$proposal
  )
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
