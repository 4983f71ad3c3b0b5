#' Bayesian estimation of a two-dimensional diffusion
#'
#' Estimates the drift parameters \eqn{\theta_1, \dots, \theta_p} and the
#' diffusion coefficients `sigma1`, `sigma2` of a diffusion model from
#' observations at equally spaced times, by Markov chain Monte Carlo with data
#' augmentation: the unobserved path between observations is imputed on a
#' grid of `points_per_interval` points per interval and sampled along with the
#' parameters. When only the first coordinate is observed, the second one (the
#' latent coordinate) is imputed at the observation times as well.
#'
#' @section Updates:
#' Each iteration updates, in this order: the imputed path, interval by
#' interval (a Metropolis-Hastings move whose Brownian-bridge proposal keeps a
#' share `path_corr` of the current path noise); the latent coordinate at each
#' observation time (only when one coordinate is observed; proposals keep a
#' share `point_corr` of the current value); the drift parameters by
#' `drift_method`; and the diffusion coefficients by a random walk on their
#' logarithms.
#'
#' Drift methods:
#' \describe{
#'   \item{`"conjugate"`}{a draw from the Gaussian conditional posterior under
#'     the Gaussian prior `prior$drift_mean`, `prior$drift_cov` (the default).}
#'   \item{`"flat"`}{a draw from the Gaussian conditional posterior under a flat
#'     prior.}
#'   \item{`"random_walk"`}{a random-walk Metropolis-Hastings step with proposal
#'     covariance `proposal$drift_cov` under the Gaussian prior. This is the
#'     default when some, but not all, drift parameters are fixed: the two
#'     direct draws then take the free parameters from their joint Gaussian,
#'     not from their distribution given the fixed ones.}
#' }
#'
#' @section Run length, tuning and chains:
#' Each chain runs `iter` iterations; the first `burnin` are dropped and every
#' `thin`-th state after them is kept, so the fit holds
#' `floor(iter / thin) - floor(burnin / thin)` draws per chain, all of them.
#'
#' With `tune = TRUE`, each chain first runs from 3 to 6 pilot runs of
#' `iter / 40` iterations (at least 100, at most 500; or of `tune` iterations
#' when `tune` is a number). After each, the proposal covariance of the
#' diffusion coefficients (and of the drift for `"random_walk"`) is scaled and
#' given the shape of the pilot draws, and the correlations `path_corr` and
#' `point_corr` are moved, toward acceptance rates between 0.25 and 0.45; the
#' pilot runs stop after the third once all rates are in that range. The main
#' run starts from the last pilot state with the tuned proposals, which are
#' kept in the fit and reported by [summary()][summary.kesol_fit]. The pilot
#' iterations come on top of `iter`.
#'
#' All random numbers come from R's generator, so `set.seed()` before the call
#' reproduces the fit. A single chain continues R's current stream. Several
#' chains run through [future.apply::future_lapply()] when future.apply is
#' installed, so the plan set with [future::plan()] decides where they run
#' (sequentially, in parallel R sessions, on a cluster); the package never sets
#' a plan. Each chain gets its own L'Ecuyer-CMRG stream, made from R's current
#' stream, and the same streams are used when future.apply is not installed
#' (or with `options(KESOL.use_future = FALSE)`): the same `set.seed()` gives
#' the same chains whatever the plan and the number of workers.
#'
#' @section Progress:
#' With `progress = TRUE` a progress bar with the time left is shown. A chain
#' run in the R session shows a cli progress bar; chains on future workers
#' report through progressr when it is installed, shown with progressr's
#' handlers if you have set any, and with a cli bar otherwise. Pressing Ctrl-C
#' (or Esc) stops a chain that runs in the R session within a fraction of a
#' second.
#'
#' @param obs Observations at equally spaced times: a numeric vector or a
#'   one-column matrix or data frame (the first coordinate alone), or a
#'   two-column matrix or data frame (both coordinates). A data frame may also
#'   have a column `time`, such as the result of [simulate_diffusion()]; its
#'   spacing then gives `dt`. Missing values are not allowed.
#' @param dt Time between consecutive observations. May be left out when `obs`
#'   has a `time` column.
#' @param model Drift model: `"OU"` (the default), `"CIR"`, `"FHN"` or
#'   `"FHN5"`; see [simulate_diffusion()] for their drifts.
#' @param iter Number of iterations of each chain, burn-in included.
#' @param burnin Number of first iterations dropped; defaults to half of
#'   `iter`.
#' @param thin Keep every `thin`-th iteration after the burn-in.
#' @param chains Number of independent chains.
#' @param tune `TRUE` to tune the proposals in pilot runs before the main run
#'   (see Run length, tuning and chains), `FALSE` to use them as given, or a
#'   whole number: the length of each pilot run.
#' @param progress Show a progress bar; by default only in interactive
#'   sessions.
#' @param points_per_interval Grid points per observation interval, both
#'   observations included (at least 2); the imputed path has
#'   `points_per_interval - 2` points between two observations.
#' @param init Starting values: a numeric vector named by parameters
#'   (`theta1`, ..., `sigma2`); parameters not named start at 0 (drift) or at
#'   the quadratic-variation estimate of the diffusion coefficient of an
#'   observed coordinate (1 for a latent one). An unnamed vector of all
#'   `p + 2` values is taken in parameter order.
#' @param fixed Parameters held fixed at given values, a numeric vector named
#'   by parameters, e.g. `c(theta1 = 0.5, sigma2 = 0.3)`. Fixed parameters
#'   keep their value in every draw.
#' @param drift_method How the drift parameters are updated: `"conjugate"`,
#'   `"flat"` or `"random_walk"` (see Updates).
#' @param prior Prior settings, a list with any of
#'   \describe{
#'     \item{`drift_mean`, `drift_cov`}{mean (default 0) and covariance
#'       (default 100 times the unit matrix) of the Gaussian prior of the drift
#'       parameters; a single number or one value per parameter is recycled, a
#'       covariance may also be a matrix.}
#'     \item{`diff_mean`, `diff_cov`}{mean (default 0) and covariance (default
#'       10 times the unit matrix) of the Gaussian prior of
#'       `log(c(sigma1, sigma2))`.}
#'   }
#' @param proposal Proposal settings (starting points of the tuning), a list
#'   with any of
#'   \describe{
#'     \item{`diff_cov`}{covariance of the random walk on
#'       `log(c(sigma1, sigma2))` (default 0.01 times the unit matrix).}
#'     \item{`drift_cov`}{covariance of the drift random walk (default 0.01
#'       times the unit matrix), used by `"random_walk"`.}
#'     \item{`path_corr`}{share of the current noise kept by the path proposals,
#'       in `[0, 1]` (default 0.5).}
#'     \item{`point_corr`}{share of the current value kept by the proposals of
#'       the latent coordinate, in `[0, 1]` (default 0.5).}
#'   }
#' @param latent Settings of the latent coordinate, used when only the first
#'   coordinate is observed: a list with any of
#'   \describe{
#'     \item{`init`}{its starting values at the observation times: one number
#'       (default 0, for `"CIR"` the mean of the first coordinate) or one per
#'       observation.}
#'     \item{`mean`, `var`}{mean (default 0) and variance (default 100) of the
#'       Gaussian prior of its standardized value `x2 / sigma2`
#'       (`2 * sqrt(x2) / sigma2` for `"CIR"`) at the first observation time.}
#'   }
#' @return An object of class `kesol_fit`: a list with
#'   \describe{
#'     \item{`draws`}{the parameter draws, an array
#'       `[iteration, chain, variable]` with variables `theta1`, ...,
#'       `sigma1`, `sigma2`.}
#'     \item{`latent`}{when one coordinate is observed, the draws of the latent
#'       coordinate at the observation times, an array
#'       `[iteration, chain, observation]`; otherwise `NULL`.}
#'     \item{`acceptance`}{the acceptance records (1 accepted, 0 rejected) of the
#'       kept iterations: `path` (`[iteration, chain, interval]`), `latent`
#'       (`[iteration, chain, observation]` or `NULL`), `diffusion` and `drift`
#'       (`[iteration, chain]`, `NULL` when that update does not run).}
#'     \item{`proposal`, `tuning`}{per chain, the proposals of the main run and
#'       the record of the pilot runs (`NULL` without tuning).}
#'     \item{`data`, `settings`, `call`}{the observations and their times, the
#'       settings of the run and the call.}
#'   }
#'   Methods: [print()][print.kesol_fit], [summary()][summary.kesol_fit],
#'   [plot()][plot.kesol_fit], [coef()][coef.kesol_fit],
#'   [as.array()][as.array.kesol_fit], [as.matrix()][as.matrix.kesol_fit],
#'   [coda::as.mcmc()] and [coda::as.mcmc.list()], and, with posterior
#'   installed, `posterior::as_draws_array()` and `posterior::as_draws_df()`.
#' @seealso [simulate_diffusion()], [latent_summary()]
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1),
#'                            sigma = c(0.5, 0.4), n = 101, dt = 0.1)
#' fit <- estimate_diffusion(path, model = "OU", iter = 400,
#'                           fixed = c(theta2 = 0, theta3 = 0))
#' fit
#' summary(fit)
#'
#' \donttest{
#' # Only the first coordinate observed: the second is imputed
#' obs <- path[, c("time", "x1")]
#' fit1 <- estimate_diffusion(obs, model = "OU", iter = 1000,
#'                            fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                      theta6 = -1, sigma2 = 0.4))
#' plot(fit1, which = "latent")
#' }
#' @export
estimate_diffusion <- function(obs, dt = NULL, model = c("OU", "CIR", "FHN", "FHN5"),
                               iter = 5000, burnin = floor(iter / 2), thin = 1,
                               chains = 1, tune = TRUE, progress = interactive(),
                               points_per_interval = 10, init = NULL, fixed = NULL,
                               drift_method = NULL, prior = list(),
                               proposal = list(), latent = list()) {
  call <- caller_call(0)
  if (missing(obs)) obs <- missing_arg()
  data <- check_observations(obs, "obs", call)
  model <- check_choice(model, "model", call, model_names, default = model_names)
  data$dt <- check_spacing(dt, data$time, call)
  if (kesol_models[[model]]$sqrt_diffusion && any(data$values <= 0)) {
    abort_kesol(
      "`obs` must be positive for \"CIR\", whose diffusion is the square root of the state.",
      class = "kesol_error_argument", call = call, arg = "obs"
    )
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
  drift_fixed <- sum(names(fixed) %in% pars[seq_len(p)])
  if (is.null(drift_method)) {
    drift_method <- if (drift_fixed > 0 && drift_fixed < p) "random_walk" else "conjugate"
  } else {
    drift_method <- check_choice(drift_method, "drift_method", call, drift_methods)
    if (drift_method != "random_walk" && drift_fixed > 0 && drift_fixed < p) {
      warning_kesol(sprintf(
        "With some drift parameters fixed, `drift_method = \"%s\"` draws the free ones from their joint Gaussian, not given the fixed ones; \"random_walk\" samples their posterior.",
        drift_method
      ), call = call)
    }
  }
  prior <- check_prior(prior, call, p)
  proposal <- check_proposal(proposal, call, p)
  latent <- check_latent(latent, call, data, model)

  job <- new_job(
    data = data, model = model, m = m, iter = iter, burnin = burnin, thin = thin,
    tune_iter = tune_iter, fixed = fixed, init = init, drift_method = drift_method,
    prior = prior, proposal = proposal, latent = latent
  )
  runs <- run_chains(job, chains, progress, call)
  fit <- new_fit(runs, job, call = match.call())
  warn_diagnostics(fit, call)
  fit
}

drift_methods <- c("conjugate", "flat", "random_walk")
drift_method_codes <- c(conjugate = 1L, flat = 0L, random_walk = 2L)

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
    abort_kesol(
      sprintf("`%s` must have at least 2 observations, not %d.", arg, nrow(obs)),
      class = "kesol_error_argument", call = call, arg = arg
    )
  }
  if (!all(is.finite(obs))) {
    abort_kesol(
      sprintf("`%s` must have finite values only; it has %d missing or infinite.", arg, sum(!is.finite(obs))),
      class = "kesol_error_argument", call = call, arg = arg
    )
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
      abort_kesol(
        "`obs` must have increasing, equally spaced times in its `time` column.",
        class = "kesol_error_argument", call = call, arg = "obs"
      )
    }
    spacing <- mean(steps)
  }
  if (is.null(dt)) {
    if (is.null(spacing)) {
      abort_kesol(
        "`dt` must be given (the time between observations) when `obs` has no `time` column.",
        class = "kesol_error_argument", call = call, arg = "dt"
      )
    }
    return(spacing)
  }
  dt <- check_number(dt, "dt", call, min = 0, min_open = TRUE)
  if (!is.null(spacing) && abs(dt - spacing) > 1e-6 * spacing) {
    abort_kesol(
      sprintf("`dt` (%s) differs from the spacing of `obs$time` (%s).", format(dt), format(spacing)),
      class = "kesol_error_argument", call = call, arg = "dt"
    )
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

`%||%` <- function(x, y) if (is.null(x)) y else x

# Fixed parameters as the sampler takes them: one column per parameter (index
# counted from 1 over theta1..thetap, sigma1, sigma2; value; kind 1 = drift,
# 2 = diffusion), drift columns first in index order, diffusion columns last.
# No column at all fixes nothing.
fixed_matrix <- function(fixed, pars, p) {
  if (length(fixed) == 0) {
    return(matrix(0, 0, 0))
  }
  idx <- match(names(fixed), pars)
  ord <- order(idx)
  rbind(idx[ord], unname(fixed)[ord], ifelse(idx[ord] <= p, 1, 2))
}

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

# Everything a chain needs, in the form the sampler takes it.
new_job <- function(data, model, m, iter, burnin, thin, tune_iter, fixed, init,
                    drift_method, prior, proposal, latent) {
  pars <- param_names(model)
  p <- drift_count(model)
  both <- ncol(data$values) == 2
  sqrt_diffusion <- kesol_models[[model]]$sqrt_diffusion
  start <- stats::setNames(numeric(p + 2), pars)
  start["sigma1"] <- qv_sigma(data$values[, 1], data$dt, sqrt_diffusion)
  start["sigma2"] <- if (both) qv_sigma(data$values[, 2], data$dt, sqrt_diffusion) else 1
  start[names(init)] <- init
  start[names(fixed)] <- fixed
  drift_pars <- pars[seq_len(p)]
  list(
    obs = data$values, time = data$time %||% ((seq_len(nrow(data$values)) - 1) * data$dt),
    dt = data$dt, model = model, p = p, pars = pars, m = m,
    both_observed = both, iter = iter, burnin = burnin, thin = thin,
    tune_iter = tune_iter, tune_rounds = 6L, tune_min_rounds = 3L,
    fixed = fixed, fixed_matrix = fixed_matrix(fixed, pars, p),
    drift_free = !all(drift_pars %in% names(fixed)),
    diff_free = !all(c("sigma1", "sigma2") %in% names(fixed)),
    drift_method = drift_method, method_code = drift_method_codes[[drift_method]],
    prior = list(
      drift_mean = matrix(prior$drift_mean, 1, p), drift_cov = prior$drift_cov,
      diff_mean = matrix(prior$diff_mean, 1, 2), diff_cov = prior$diff_cov
    ),
    latent = list(mean = latent$mean, var = latent$var),
    init = list(params = start, latent = if (both) NULL else latent$init),
    proposal = proposal
  )
}

# One run of the sampler from `state` with `proposal`: `n_iter` iterations,
# every `keep`-th state and record kept.
run_sampler <- function(job, state, proposal, n_iter, keep, show = FALSE) {
  latent_init <- if (job$both_observed) matrix(0, 1, 1) else matrix(state$latent, ncol = 1)
  if (show) on.exit(.Call("kesol_progress_cleanup", PACKAGE = "KESOL"), add = TRUE)
  res <- call_entry(
    "EstfunKeep",
    job$dt, job$obs, job$m, as.integer(n_iter), 0L,
    matrix(unname(state$params), 1), job$fixed_matrix,
    job$prior$diff_mean, job$prior$diff_cov, proposal$diff_cov,
    latent_init, job$model,
    job$prior$drift_mean, job$prior$drift_cov, proposal$drift_cov,
    job$method_code, job$latent$mean, job$latent$var,
    proposal$path_corr, proposal$point_corr,
    as.integer(keep), as.integer(show)
  )
  unpack_run(res, job, state, n_iter, keep)
}

# The sampler's record as states (with fixed values filled in), records and
# the index of every kept state and iteration.
unpack_run <- function(res, job, state, n_iter, keep) {
  p <- job$p
  n_states <- n_iter %/% keep + 1L
  n_records <- (n_iter - 1L) %/% keep + 1L
  expect_shape <- function(x, rows, cols, what) {
    if (!identical(dim(x), as.integer(c(rows, cols)))) {
      stop(sprintf(
        "internal: the sampler returned %s of size %s, expected %d x %d",
        what, paste(dim(x), collapse = " x "), rows, cols
      ), call. = FALSE)
    }
    x
  }
  params <- state$params
  drift <- if (job$drift_free) {
    expect_shape(res$Drift, n_states, p, "Drift")
  } else {
    matrix(params[seq_len(p)], n_states, p, byrow = TRUE)
  }
  diffusion <- if (job$diff_free) {
    expect_shape(res$Diff, n_states, 2, "Diff")
  } else {
    matrix(params[p + 1:2], n_states, 2, byrow = TRUE)
  }
  states <- cbind(drift, diffusion)
  colnames(states) <- job$pars
  n <- nrow(job$obs)
  out <- list(
    states = states,
    state_index = (seq_len(n_states) - 1L) * keep,
    record_index = (seq_len(n_records) - 1L) * keep,
    path = t(expect_shape(res$PathAcc, n - 1, n_records, "PathAcc")),
    latent = NULL, latent_acc = NULL, diffusion_acc = NULL, drift_acc = NULL
  )
  if (!job$both_observed) {
    out$latent <- t(expect_shape(res$LatentPath, n, n_states, "LatentPath"))
    out$latent_acc <- t(expect_shape(res$PathAccPoints, n, n_records, "PathAccPoints"))
  }
  if (job$diff_free) {
    out$diffusion_acc <- as.vector(expect_shape(res$DiffAcc, n_records, 1, "DiffAcc"))
  }
  if (job$drift_free && job$drift_method == "random_walk") {
    out$drift_acc <- as.vector(expect_shape(res$DriftAcc, n_records, 1, "DriftAcc"))
  }
  out
}

# The state a run ended in, to start the next one from.
last_state <- function(run) {
  list(
    params = run$states[nrow(run$states), ],
    latent = if (is.null(run$latent)) NULL else run$latent[nrow(run$latent), ]
  )
}
