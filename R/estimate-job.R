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

# Everything a chain needs, from the list made by check_estimation().
new_job <- function(settings) {
  s <- settings
  data <- s$data
  model <- s$model
  pars <- param_names(model)
  p <- drift_count(model)
  both <- ncol(data$values) == 2
  sqrt_diffusion <- kesol_models[[model]]$sqrt_diffusion
  start <- stats::setNames(numeric(p + 2), pars)
  start["sigma1"] <- qv_sigma(data$values[, 1], data$dt, sqrt_diffusion)
  start["sigma2"] <- if (both) qv_sigma(data$values[, 2], data$dt, sqrt_diffusion) else 1
  start[names(s$init)] <- s$init
  start[names(s$fixed)] <- s$fixed
  fixed_index <- match(names(s$fixed), pars)
  list(
    obs = data$values, time = data$time %||% ((seq_len(nrow(data$values)) - 1) * data$dt),
    dt = data$dt, model = model, p = p, pars = pars, m = s$m,
    both_observed = both, iter = s$iter, burnin = s$burnin, thin = s$thin,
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
