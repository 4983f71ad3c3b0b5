# The checks of estimate_diffusion(): every argument, in the order of its
# signature, before anything is drawn.

# All arguments checked, with defaults filled in, as one list.
check_estimation <- function(obs, dt, spacing_arg = "spacing", model, iter, burnin, thin, chains, tune, progress,
                             steps_per_interval, max_step, init, fixed, drift_method,
                             prior, proposal, latent, keep_latent = "all", call,
                             kernel = kernel_names, noise = NULL, diffusion = "diagonal") {
  # the coordinates' names of a drift of one's own: data columns of those
  # names are taken by name
  named_coords <- if (is_user_model(model)) model$coords
  data <- read_observations(obs, dt, call, spacing_arg = spacing_arg, coord_names = named_coords)
  # every fit runs the general sampler, whatever the layout of the data; it
  # keeps only the states after the burn-in
  sampler <- "general"
  model <- check_model(model, "model", call)
  kernel <- check_choice(kernel, "kernel", call, kernel_names, default = kernel_names)
  if (sqrt_diffusion_of(model)) check_positive_values(data, call)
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
  grid <- check_grid(steps_per_interval, max_step, data, call)
  diffusion <- check_diffusion(diffusion, model, call)
  pars <- fit_param_names(model, diffusion)
  p <- drift_count(model)
  noise <- check_noise(noise, data, model, call)
  taus <- noise_pars(noise)
  if (any(taus %in% names(fixed))) {
    tau <- intersect(taus, names(fixed))[1]
    abort_arg("fixed", sprintf(
      "`fixed` holds `%s`, which `noise = \"estimate\"` estimates. A known noise sd is given as `noise`, named by coordinate: `noise = c(x%s = %s)`.",
      tau, sub("tau", "", tau), format(fixed[[tau]])
    ), call)
  }
  fixed <- check_rho_value(check_named_params(fixed, "fixed", call, pars), "fixed", call)
  init <- check_rho_value(check_named_params(init, "init", call, c(pars, taus), full_ok = TRUE),
                          "init", call)
  if (any(init[intersect(taus, names(init))] <= 0)) {
    abort_arg("init", "`init` gives a noise sd that is not positive.", call)
  }
  drift_method <- check_drift_method(drift_method, fixed, pars[seq_len(p)], call)
  tau_prior <- check_tau_prior(if (is.list(prior)) prior$tau, noise, data, call)
  if (!is.null(noise)) noise$prior <- tau_prior
  list(
    data = data, sampler = sampler, model = model, kernel = kernel, m = grid$m, max_step = grid$max_step,
    grid = grid$points, iter = iter, burnin = burnin, thin = thin, chains = chains, tune_iter = tune_iter, progress = progress, fixed = fixed,
    init = init, drift_method = drift_method,
    prior = check_prior(prior, call, p, pars[seq_len(p)]),
    proposal = check_proposal(proposal, call, p),
    latent = check_latent(latent, call, data, model, sampler, noise),
    keep_latent = check_choice(keep_latent, "keep_latent", call, keep_latent_choices,
      default = keep_latent_choices
    ),
    noise = noise, diffusion = diffusion,
    rho_prior = check_rho_prior(prior$rho, diffusion, call)
  )
}

keep_latent_choices <- c("all", "summary", "none")

drift_methods <- c("conjugate", "flat", "random_walk")

# The sets of moves estimate_diffusion() offers, the default first.
kernel_names <- c("collapse", "interweave", "classic")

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

# The grid of the imputed path: `steps_per_interval` (default 9) steps per
# interval or, with `max_step`, as many as keep every step at most that long.
# `m` is the one number of points per interval of equally spaced data.
check_grid <- function(steps_per_interval, max_step, data, call) {
  if (!is.null(steps_per_interval) && !is.null(max_step)) {
    abort_arg("max_step", "`max_step` and `steps_per_interval` both set the grid; give one of them.", call)
  }
  m <- NULL
  if (is.null(max_step)) {
    # the sampler counts grid points per interval, both ends included
    m <- 1L + check_number(steps_per_interval %||% 9, "steps_per_interval", call,
      min = 1, max = 1e5 - 1, whole = TRUE, what = "a single whole number >= 1"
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
# A pilot run longer than the main run (or than 10,000 iterations, when that
# is longer) tunes nothing the main run would not: refused, since up to six
# of them run before the first draw.
check_tune <- function(tune, iter, call) {
  if (is.logical(tune) && length(tune) == 1 && !is.na(tune)) {
    return(if (tune) as.integer(min(500, max(100, iter %/% 40))) else 0L)
  }
  top <- max(iter, 10000)
  check_number(tune, "tune", call, min = 10, max = top, whole = TRUE,
    what = sprintf(
      "`TRUE`, `FALSE` or a whole number between 10 and %s (the length of each pilot run; up to 6 of them run before the main run)",
      format(top, big.mark = ",", scientific = FALSE)
    )
  )
}

check_prior <- function(prior, call, p, drift_pars) {
  prior <- check_settings(prior, "prior", call,
    c("drift_mean", "drift_cov", "drift_sd", "diff_mean", "diff_cov", "diff_sd", "tau", "rho")
  )
  # standard deviations given in place of variances
  prior$drift_cov <- sd_as_variance(prior, "drift", call)
  prior$diff_cov <- sd_as_variance(prior, "diff", call)
  # named by drift parameter: the others keep their defaults
  prior$drift_mean <- prior_by_name(prior$drift_mean, "prior$drift_mean", call, drift_pars, 0)
  prior$drift_cov <- prior_by_name(prior$drift_cov, "prior$drift_cov", call, drift_pars, 100)
  list(
    drift_mean = check_vector(prior$drift_mean %||% 0, "prior$drift_mean", call, len = p, recycle = TRUE),
    drift_cov = check_cov(prior$drift_cov %||% 100, "prior$drift_cov", call, p),
    diff_mean = check_vector(prior$diff_mean %||% 0, "prior$diff_mean", call, len = 2, recycle = TRUE),
    diff_cov = check_cov(prior$diff_cov %||% 10, "prior$diff_cov", call, 2)
  )
}

# The variances of `prior[[paste0(key, "_sd")]]`, the prior's standard
# deviations (one number, one per parameter, named or not), else the
# covariance given as `_cov` (or NULL).
sd_as_variance <- function(prior, key, call) {
  sd_key <- paste0(key, "_sd")
  cov_key <- paste0(key, "_cov")
  sd <- prior[[sd_key]]
  if (is.null(sd)) {
    return(prior[[cov_key]])
  }
  if (!is.null(prior[[cov_key]])) {
    abort_arg("prior", sprintf(
      "`prior$%s` and `prior$%s` both set the spread of the prior; give one of them (`%s` is a standard deviation, `%s` a variance or covariance matrix).",
      sd_key, cov_key, sd_key, cov_key
    ), call)
  }
  if (!(is.numeric(sd) && is.null(dim(sd)) && length(sd) >= 1 && all(is.finite(sd)) && all(sd > 0))) {
    abort_argument(sprintf("prior$%s", sd_key), "one or more positive standard deviations", sd, call)
  }
  sd^2
}

# The proposals given; a diffusion covariance not given is NULL here and is
# set from the data by new_job().
check_proposal <- function(proposal, call, p) {
  proposal <- check_settings(proposal, "proposal", call,
    c("diff_cov", "diff_nc_cov", "drift_cov", "path_corr", "point_corr", "block_corr", "block_size", "rho_step")
  )
  corr <- function(x, arg) {
    check_number(x, arg, call, min = 0, max = 1, what = "a single number between 0 and 1")
  }
  cov2 <- function(x, arg) if (!is.null(x)) check_cov(x, arg, call, 2)
  list(
    diff_cov = cov2(proposal$diff_cov, "proposal$diff_cov"),
    diff_nc_cov = cov2(proposal$diff_nc_cov, "proposal$diff_nc_cov"),
    drift_cov = check_cov(proposal$drift_cov %||% 0.01, "proposal$drift_cov", call, p),
    path_corr = corr(proposal$path_corr %||% 0.5, "proposal$path_corr"),
    point_corr = corr(proposal$point_corr %||% 0.5, "proposal$point_corr"),
    block_corr = corr(proposal$block_corr %||% 0.5, "proposal$block_corr"),
    block_size = check_number(proposal$block_size %||% 10, "proposal$block_size", call,
      min = 0, max = 1e6, whole = TRUE, what = "a single whole number >= 0 (0: no block moves)"
    ),
    rho_step = if (!is.null(proposal$rho_step)) {
      check_number(proposal$rho_step, "proposal$rho_step", call, min = 0, min_open = TRUE)
    }
  )
}

# Settings of the values not observed: a start prior per coordinate and a
# starting value per hidden value.
check_latent <- function(latent, call, data, model, sampler, noise = NULL) {
  latent <- check_settings(latent, "hidden", call, c("init", "mean", "var"))
  # values measured with error are unknown states too: the start prior
  # applies to them
  n_missing <- count_missing(noise_engine_data(data, noise))
  if (length(latent) > 0 && n_missing == 0) {
    warning_kesol(
      "`hidden` is not used: both coordinates are observed, so there is no hidden value.",
      call = call
    )
  } else if (!is.null(latent$init) && count_missing(data) == 0) {
    warning_kesol(
      "`hidden$init` is not used: every value is observed, and the true states of values measured with error start at their measurements (`hidden$mean` and `hidden$var` set their start prior).",
      call = call
    )
  }
  cir <- sqrt_diffusion_of(model)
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
    mean = check_vector(latent$mean %||% 0, "hidden$mean", call, len = 2, recycle = TRUE),
    var = check_vector(latent$var %||% 100, "hidden$var", call, len = 2, recycle = TRUE, positive = TRUE)
  )
}
