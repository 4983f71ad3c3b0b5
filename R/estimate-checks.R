# The checks of estimate_diffusion(): every argument, in the order of its
# signature, before anything is drawn.

# All arguments checked, with defaults filled in, as one list.
check_estimation <- function(obs, dt, model, iter, burnin, thin, chains, tune, progress,
                             points_per_interval, init, fixed, drift_method, prior,
                             proposal, latent, call) {
  data <- check_observations(obs, "obs", call)
  model <- check_choice(model, "model", call, model_names)
  data$dt <- check_spacing(dt, data$time, call)
  if (kesol_models[[model]]$sqrt_diffusion && any(data$values <= 0)) {
    abort_arg("obs", "`obs` must be positive for \"CIR\", whose diffusion is the square root of the state.", call)
  }
  iter <- check_number(iter, "iter", call, min = 1, max = .Machine$integer.max - 1,
    whole = TRUE, what = "a single whole number >= 1"
  )
  burnin <- check_number(burnin, "burnin", call, min = 0, max = iter - 1, whole = TRUE,
    what = sprintf("a single whole number between 0 and `iter - 1` (%d)", iter - 1)
  )
  thin <- check_number(thin, "thin", call, min = 1, max = iter - burnin, whole = TRUE,
    what = sprintf("a single whole number between 1 and `iter - burnin` (%d)", iter - burnin)
  )
  chains <- check_number(chains, "chains", call, min = 1, max = 10000, whole = TRUE,
    what = "a single whole number >= 1"
  )
  tune_iter <- check_tune(tune, iter, call)
  progress <- check_flag(progress, "progress", call)
  m <- check_number(points_per_interval, "points_per_interval", call,
    min = 2, max = 1e5, whole = TRUE, what = "a single whole number >= 2"
  )
  pars <- param_names(model)
  p <- drift_count(model)
  fixed <- check_named_params(fixed, "fixed", call, pars)
  init <- check_named_params(init, "init", call, pars, full_ok = TRUE)
  drift_method <- check_drift_method(drift_method, fixed, pars[seq_len(p)], call)
  list(
    data = data, model = model, m = m, iter = iter, burnin = burnin, thin = thin,
    chains = chains, tune_iter = tune_iter, progress = progress, fixed = fixed,
    init = init, drift_method = drift_method,
    prior = check_prior(prior, call, p),
    proposal = check_proposal(proposal, call, p),
    latent = check_latent(latent, call, data, model)
  )
}

drift_methods <- c("conjugate", "flat", "random_walk")

# The drift method asked for, or the default: the random walk when some but
# not all drift parameters are fixed, the conjugate draw otherwise.
check_drift_method <- function(drift_method, fixed, drift_pars, call) {
  n_fixed <- sum(names(fixed) %in% drift_pars)
  partly <- n_fixed > 0 && n_fixed < length(drift_pars)
  if (is.null(drift_method)) {
    return(if (partly) "random_walk" else "conjugate")
  }
  drift_method <- check_choice(drift_method, "drift_method", call, drift_methods)
  if (drift_method != "random_walk" && partly) {
    warning_kesol(sprintf(
      "With some drift parameters fixed, `drift_method = \"%s\"` draws the free ones from their joint Gaussian, not given the fixed ones; \"random_walk\" samples their posterior.",
      drift_method
    ), call = call)
  }
  drift_method
}

check_observations <- function(obs, arg, call) {
  what <- "a numeric vector, or a matrix or data frame of one or two numeric columns (and optionally `time`)"
  time <- NULL
  if (is.data.frame(obs)) {
    obs <- as.data.frame(unclass(obs), check.names = FALSE)
    if ("time" %in% names(obs)) {
      time <- obs$time
      obs$time <- NULL
    }
    if (!(ncol(obs) %in% 1:2) || !all(vapply(obs, is.numeric, logical(1)))) {
      abort_argument(arg, what, obs, call)
    }
    obs <- as.matrix(obs)
  } else if (is.numeric(obs) && is.null(dim(obs))) {
    obs <- matrix(obs, ncol = 1)
  } else if (!(is.numeric(obs) && is.matrix(obs) && ncol(obs) %in% 1:2)) {
    abort_argument(arg, what, obs, call)
  }
  if (nrow(obs) < 2) {
    abort_arg(arg, sprintf("`%s` must have at least 2 observations, not %d.", arg, nrow(obs)), call)
  }
  if (!all(is.finite(obs))) {
    abort_arg(arg, sprintf("`%s` must have finite values only; it has %d missing or infinite.", arg, sum(!is.finite(obs))), call)
  }
  if (!is.null(time) && !(is.numeric(time) && all(is.finite(time)))) {
    abort_argument("obs$time", "a numeric column of finite times", time, call)
  }
  values <- matrix(as.double(obs), nrow(obs), ncol(obs))
  colnames(values) <- paste0("x", seq_len(ncol(values)))
  list(values = values, time = time)
}

check_spacing <- function(dt, time, call) {
  spacing <- NULL
  if (!is.null(time)) {
    steps <- diff(time)
    if (any(steps <= 0) || diff(range(steps)) > 1e-6 * mean(steps)) {
      abort_arg("obs", "`obs` must have increasing, equally spaced times in its `time` column.", call)
    }
    spacing <- mean(steps)
  }
  if (is.null(dt)) {
    if (is.null(spacing)) {
      abort_arg("dt", "`dt` must be given (the time between observations) when `obs` has no `time` column.", call)
    }
    return(spacing)
  }
  dt <- check_number(dt, "dt", call, min = 0, min_open = TRUE)
  if (!is.null(spacing) && abs(dt - spacing) > 1e-6 * spacing) {
    abort_arg("dt", sprintf("`dt` (%s) differs from the spacing of `obs$time` (%s).", format(dt), format(spacing)), call)
  }
  dt
}

# The length of each pilot run (0: no tuning).
check_tune <- function(tune, iter, call) {
  if (is.logical(tune) && length(tune) == 1 && !is.na(tune)) {
    return(if (tune) as.integer(min(500, max(100, iter %/% 40))) else 0L)
  }
  check_number(tune, "tune", call, min = 10, max = 1e7, whole = TRUE,
    what = "`TRUE`, `FALSE` or a whole number >= 10 (the length of each pilot run)"
  )
}

check_prior <- function(prior, call, p) {
  prior <- check_settings(prior, "prior", call,
    c("drift_mean", "drift_cov", "diff_mean", "diff_cov")
  )
  list(
    drift_mean = check_vector(prior$drift_mean %||% 0, "prior$drift_mean", call, len = p, recycle = TRUE),
    drift_cov = check_cov(prior$drift_cov %||% 100, "prior$drift_cov", call, p),
    diff_mean = check_vector(prior$diff_mean %||% 0, "prior$diff_mean", call, len = 2, recycle = TRUE),
    diff_cov = check_cov(prior$diff_cov %||% 10, "prior$diff_cov", call, 2)
  )
}

check_proposal <- function(proposal, call, p) {
  proposal <- check_settings(proposal, "proposal", call,
    c("diff_cov", "drift_cov", "path_corr", "point_corr")
  )
  corr <- function(x, arg) {
    check_number(x, arg, call, min = 0, max = 1, what = "a single number between 0 and 1")
  }
  list(
    diff_cov = check_cov(proposal$diff_cov %||% 0.01, "proposal$diff_cov", call, 2),
    drift_cov = check_cov(proposal$drift_cov %||% 0.01, "proposal$drift_cov", call, p),
    path_corr = corr(proposal$path_corr %||% 0.5, "proposal$path_corr"),
    point_corr = corr(proposal$point_corr %||% 0.5, "proposal$point_corr")
  )
}

check_latent <- function(latent, call, data, model) {
  latent <- check_settings(latent, "latent", call, c("init", "mean", "var"))
  if (length(latent) > 0 && ncol(data$values) == 2) {
    warning_kesol(
      "`latent` is not used: both coordinates are observed, so there is no latent coordinate.",
      call = call
    )
  }
  n <- nrow(data$values)
  cir <- kesol_models[[model]]$sqrt_diffusion
  init <- latent$init %||% if (cir) mean(data$values[, 1]) else 0
  init <- check_vector(init, "latent$init", call, len = n, recycle = TRUE, positive = cir)
  list(
    init = init,
    mean = check_number(latent$mean %||% 0, "latent$mean", call),
    var = check_number(latent$var %||% 100, "latent$var", call, min = 0, min_open = TRUE)
  )
}
