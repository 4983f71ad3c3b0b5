# The checks of estimate_diffusion(): every argument, in the order of its
# signature, before anything is drawn.

# All arguments checked, with defaults filled in, as one list.
check_estimation <- function(obs, dt, model, iter, burnin, thin, chains, tune, progress,
                             points_per_interval, max_step, init, fixed, drift_method,
                             prior, proposal, latent, call) {
  data <- read_observations(obs, dt, call)
  sampler <- if (regular_layout(data)) "regular" else "general"
  model <- check_choice(model, "model", call, model_names)
  if (kesol_models[[model]]$sqrt_diffusion) check_positive_values(data, call)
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
  grid <- check_grid(points_per_interval, max_step, data, call)
  pars <- param_names(model)
  p <- drift_count(model)
  fixed <- check_named_params(fixed, "fixed", call, pars)
  init <- check_named_params(init, "init", call, pars, full_ok = TRUE)
  drift_method <- check_drift_method(drift_method, fixed, pars[seq_len(p)], call)
  list(
    data = data, sampler = sampler, model = model, m = grid$m, max_step = grid$max_step,
    grid = grid$points, iter = iter, burnin = burnin, thin = thin, chains = chains, tune_iter = tune_iter, progress = progress, fixed = fixed,
    init = init, drift_method = drift_method,
    prior = check_prior(prior, call, p),
    proposal = check_proposal(proposal, call, p),
    latent = check_latent(latent, call, data, model, sampler)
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

# The grid of the imputed path: `points_per_interval` (default 10) points per
# interval or, with `max_step`, as many as keep every step at most that long.
# `m` is the one number of points per interval of equally spaced data.
check_grid <- function(points_per_interval, max_step, data, call) {
  if (!is.null(points_per_interval) && !is.null(max_step)) {
    abort_arg("max_step", "`max_step` and `points_per_interval` both set the grid; give one of them.", call)
  }
  m <- NULL
  if (is.null(max_step)) {
    m <- check_number(points_per_interval %||% 10, "points_per_interval", call,
      min = 2, max = 1e5, whole = TRUE, what = "a single whole number >= 2"
    )
  } else {
    max_step <- check_number(max_step, "max_step", call, min = 0, min_open = TRUE)
  }
  points <- grid_points(data, m, max_step, call)
  if (is.null(m) && !is.null(data$dt)) {
    # equally spaced: the same number of points in every interval
    m <- as.integer(max(2, ceiling(data$dt / max_step - 1e-9) + 1))
  }
  list(m = m, max_step = max_step, points = points)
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

# Settings of the values not observed. For the equally spaced sampler, one
# start prior and starting values at every time; for the general sampler,
# a start prior per coordinate and a starting value per hidden value.
check_latent <- function(latent, call, data, model, sampler) {
  latent <- check_settings(latent, "latent", call, c("init", "mean", "var"))
  n_missing <- count_missing(data)
  if (length(latent) > 0 && n_missing == 0) {
    warning_kesol(
      "`latent` is not used: both coordinates are observed, so there is no latent coordinate.",
      call = call
    )
  }
  cir <- kesol_models[[model]]$sqrt_diffusion
  if (sampler == "regular") {
    x1 <- data$series[[1]]$values[, 1]
    init <- latent$init %||% if (cir) mean(x1) else 0
    init <- check_vector(init, "latent$init", call, len = length(x1), recycle = TRUE, positive = cir)
    return(list(
      init = init,
      mean = check_number(latent$mean %||% 0, "latent$mean", call),
      var = check_number(latent$var %||% 100, "latent$var", call, min = 0, min_open = TRUE)
    ))
  }
  # a coordinate observed nowhere starts at 0, or for "CIR" at the mean of
  # the other coordinate's observed values
  fallback <- c(0, 0)
  if (cir) {
    means <- vapply(1:2, function(k) {
      v <- unlist(lapply(data$series, function(s) s$values[s$observed[, k], k]))
      if (length(v) > 0) mean(v) else 1
    }, numeric(1))
    fallback <- rev(means)
  }
  list(
    init = series_latent_init(data, latent$init, fallback, cir, call),
    mean = check_vector(latent$mean %||% 0, "latent$mean", call, len = 2, recycle = TRUE),
    var = check_vector(latent$var %||% 100, "latent$var", call, len = 2, recycle = TRUE, positive = TRUE)
  )
}
