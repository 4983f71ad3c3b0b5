# The fit object and its methods.

# The fit of the chains' records. A partial fit (a run stopped early) has the
# first draws of its run.
new_fit <- function(runs, job, call, partial = FALSE, seeds = NULL) {
  chains <- length(runs)
  pars <- job$pars
  n_draws <- nrow(runs[[1]]$draws)
  stack <- function(get, width, names, na = NA_real_) {
    first <- get(runs[[1]])
    if (is.null(first)) {
      return(NULL)
    }
    rows <- NROW(first)
    out <- array(na, c(rows, chains, width),
      dimnames = list(iteration = NULL, chain = NULL, variable = names)
    )
    for (k in seq_len(chains)) out[, k, ] <- get(runs[[k]])
    out
  }
  as_chain_matrix <- function(get) {
    first <- get(runs[[1]])
    if (is.null(first)) {
      return(NULL)
    }
    out <- vapply(runs, get, integer(length(first)))
    matrix(out, ncol = chains, dimnames = list(iteration = NULL, chain = NULL))
  }
  iterations <- seq(job$burnin %/% job$thin + 1L, job$iter %/% job$thin) * job$thin
  if (partial) iterations <- iterations[seq_len(n_draws)]
  if (length(iterations) != n_draws) {
    stop("internal: the kept draws do not match the run length", call. = FALSE)
  }
  structure(
    list(
      draws = stack(function(r) r$draws, length(pars), pars),
      latent = stack_latent(runs, job$latent_names),
      latent_summary = pool_latent_summaries(runs, job$latent_names),
      acceptance = list(
        path = stack(function(r) r$path_acc, length(job$interval_names), job$interval_names, NA_real_),
        latent = stack(function(r) r$latent_acc, length(job$point_names), job$point_names, NA_real_),
        diffusion = as_chain_matrix(function(r) r$diffusion_acc),
        drift = as_chain_matrix(function(r) r$drift_acc),
        diffusion_nc = as_chain_matrix(function(r) r$nc_acc),
        diffusion_ind = as_chain_matrix(function(r) r$ind_acc),
        block = if (!is.null(runs[[1]]$block_acc)) vapply(runs, function(r) r$block_acc %||% NA_real_, numeric(1)),
        rho = if (!is.null(runs[[1]]$rho_acc)) vapply(runs, function(r) r$rho_acc %||% NA_real_, numeric(1)),
        noise = if (!is.null(runs[[1]]$noise_acc)) {
          t(vapply(runs, function(r) r$noise_acc %||% c(NA_real_, NA_real_), numeric(2)))
        }
      ),
      iterations = iterations,
      # the parameters at every `thin`-th iteration of the burn-in: kept by a
      # partial fit (or with options(KESOL.keep_warmup = TRUE))
      warmup = if (partial || isTRUE(getOption("KESOL.keep_warmup"))) {
        stack(function(r) r$warmup, length(pars), pars)
      },
      proposal = lapply(runs, function(r) r$proposal),
      tuning = if (job$tune_iter > 0) lapply(runs, function(r) r$tuning),
      data = list(
        obs = job$obs, time = job$time, dt = job$dt, series = job$series,
        sampler = job$sampler, n_series = length(job$data$series),
        coords = job$data$coords, n_missing = count_missing(job$data),
        missing = job$series_job$missing,
        time_unit = job$data$time_unit, time_class = job$data$time_class,
        names = job$data$names
      ),
      settings = list(
        model = job$model, p = job$p, points_per_interval = job$m,
        steps_per_interval = if (!is.null(job$m)) job$m - 1L, max_step = job$max_step,
        iter = job$iter, burnin = job$burnin, thin = job$thin, chains = chains,
        kernel = job$kernel,
        tune = job$tune_iter > 0, tune_iter = job$tune_iter,
        drift_method = job$drift_method, fixed = job$fixed,
        init = job$init, prior = job$prior, latent = job$latent,
        proposal = job$proposal, given = job$given, noise = job$noise,
        diffusion = job$diffusion %||% "diagonal"
      ),
      call = call,
      # what continues the chains (see continue_fit())
      resume = lapply(runs, function(r) r$resume),
      seeds = seeds,
      job = job
    ),
    class = "kesol_fit"
  )
}

# The names of the two coordinates as the user knows them: those a drift of
# one's own gives them, else the names of the data's columns, else x1 and
# x2. Print, summary, latent_summary(), the draws and the plots label the
# coordinates with them; the draws' arrays keep x1, x2 inside.
coord_names <- function(fit) {
  out <- c(x1 = "x1", x2 = "x2")
  model <- fit$settings$model
  if (is_user_model(model) && !identical(unname(model$coords), c("x1", "x2"))) {
    out[] <- model$coords
    return(out)
  }
  given <- fit$data$names
  if (!is.null(given)) out[!is.na(given)] <- given[!is.na(given)]
  if (anyDuplicated(out)) out[] <- c("x1", "x2")
  out
}

# Names such as "x2[3]" or "x1[2,5]" with the coordinates' names in front.
rename_coordinates <- function(names, fit) {
  cn <- coord_names(fit)
  if (identical(unname(cn), c("x1", "x2"))) {
    return(names)
  }
  k <- match(sub("\\[.*", "", names), c("x1", "x2"))
  hit <- !is.na(k)
  names[hit] <- paste0(cn[k[hit]], substring(names[hit], 3))
  names
}

fit_free_pars <- function(fit) {
  setdiff(dimnames(fit$draws)[[3]], names(fit$settings$fixed))
}

#' Posterior means of a diffusion fit
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param ... Not used.
#' @return A named numeric vector: the posterior mean of every parameter
#'   (fixed parameters at their value).
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2,
#'                           fixed = c(sigma2 = 0.5))
#' coef(fit)
#' @export
coef.kesol_fit <- function(object, ...) {
  check_has_draws(object, "coef", caller_call(0))
  apply(object$draws, 3, mean)
}

#' Number of observations of a diffusion fit
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param ... Not used.
#' @return The number of observation times.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' nobs(fit)
#' @export
nobs.kesol_fit <- function(object, ...) {
  nrow(object$data$obs)
}

#' Fitted values and residuals: not defined for a diffusion fit
#'
#' A diffusion has no fitted values or residuals in the regression sense:
#' its observations are one random path. These methods stop with an error
#' that says what to use instead: [latent_summary()] for the hidden
#' coordinate at the observation times, [predict()][predict.kesol_fit] for
#' future times, and [simulate()][simulate.kesol_fit] for replicated data to
#' check the model against.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param ... Not used.
#' @return None: both stop with an error of class `kesol_error_unsupported`.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' try(fitted(fit))
#' try(residuals(fit))
#' @export
fitted.kesol_fit <- function(object, ...) {
  call <- caller_call(0)
  abort_kesol(
    paste(
      "A diffusion fit has no fitted values.",
      "Use `latent_summary()` for the hidden coordinate at the observation times,",
      "`predict()` for future times and `simulate()` for replicated paths."
    ),
    class = "kesol_error_unsupported", call = call
  )
}

#' @rdname fitted.kesol_fit
#' @export
residuals.kesol_fit <- function(object, ...) {
  call <- caller_call(0)
  abort_kesol(
    paste(
      "A diffusion fit has no residuals.",
      "Use `simulate()` for replicated paths to check the model against the data,",
      "or `plot(fit, which = \"predictive\")` for that check drawn."
    ),
    class = "kesol_error_unsupported", call = call
  )
}

#' Posterior covariance, intervals and likelihood of a diffusion fit
#'
#' `vcov()` is the posterior covariance matrix of the parameters that were
#' not fixed, over all draws of all chains. `confint()` gives posterior
#' intervals: the equal-tailed interval between the `(1 - level) / 2` and
#' `(1 + level) / 2` quantiles of the draws (a credible interval, not a
#' confidence interval in the frequentist sense).
#'
#' `logLik()` stops with an error: the sampler evaluates the likelihood of
#' the data together with the imputed path and hidden values, a density of
#' the augmented data whose value depends on the grid of the imputed path;
#' the likelihood of the observations alone, which AIC, BIC or likelihood
#' ratios need, integrates that path out and is not computed. Compare models
#' by their posterior predictive checks ([plot()][plot.kesol_fit] with
#' `which = "predictive"`) instead.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param parm Parameters (names or positions among those not fixed); all by
#'   default.
#' @param level Probability of the interval.
#' @param ... Not used.
#' @return `vcov()`: a matrix named by parameter. `confint()`: a matrix with
#'   one row per parameter and the columns of the two quantiles (such as
#'   `"2.5 %"` and `"97.5 %"`). `logLik()`: none, an error of class
#'   `kesol_error_unsupported`.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2,
#'                           fixed = c(sigma2 = 0.5))
#' vcov(fit)
#' confint(fit, level = 0.9)
#' try(logLik(fit))
#' @export
vcov.kesol_fit <- function(object, ...) {
  call <- caller_call(0)
  check_has_draws(object, "vcov", call)
  free <- check_free_pars(object, "vcov", call)
  m <- as.matrix(object)[, free, drop = FALSE]
  stats::cov(m)
}

# A fit stopped before its first kept draw has nothing to summarise: an
# error that says so, and how to go on.
check_has_draws <- function(fit, what, call, need = 1) {
  if (dim(fit$draws)[1] * dim(fit$draws)[2] >= need) {
    return(invisible())
  }
  abort_kesol(sprintf(
    "`%s()` needs draws, but this fit has %s: its run stopped %s. `update(fit)` continues it%s.",
    what, if (dim(fit$draws)[1] == 0) "none" else "too few",
    partial_stage(fit),
    if (NROW(fit$warmup) > 0) "; `as.array(fit)` has its warm-up draws" else ""
  ), class = c("kesol_error_no_draws", "kesol_error_argument"), call = call, arg = "object")
}

partial_stage <- function(fit) {
  stages <- fit$partial$chains$stage
  if (is.null(stages)) {
    return("early")
  }
  if (all(stages %in% c("tuning", "start", "not started"))) "in its pilot runs, before the main run" else "in its burn-in, before any draw was kept"
}

# The parameters that were not fixed; none (every parameter fixed) is an
# error that says so.
check_free_pars <- function(fit, what, call) {
  free <- fit_free_pars(fit)
  if (length(free) == 0) {
    abort_arg("object", sprintf(
      "`%s()` describes the parameters that were estimated, but every parameter of this fit was fixed (`fixed`).", what
    ), call)
  }
  free
}

#' @rdname vcov.kesol_fit
#' @export
confint.kesol_fit <- function(object, parm, level = 0.95, ...) {
  call <- caller_call(0)
  level <- check_number(level, "level", call, min = 0, max = 1, min_open = TRUE,
    what = "a single number between 0 and 1"
  )
  check_has_draws(object, "confint", call)
  free <- check_free_pars(object, "confint", call)
  if (missing(parm)) parm <- free
  what <- sprintf("names of parameters among %s, or their positions (1 to %d)", name_list(free), length(free))
  if (is.numeric(parm)) {
    if (!(length(parm) > 0 && all(is.finite(parm)) && all(is_whole(parm)) && all(parm >= 1 & parm <= length(free)))) {
      abort_argument("parm", what, parm, call)
    }
    parm <- free[parm]
  }
  if (!(is.character(parm) && length(parm) > 0 && all(parm %in% free))) {
    fixed <- intersect(parm, names(object$settings$fixed))
    abort_argument("parm", what, parm, call,
      note = if (is.character(parm) && length(fixed) > 0) sprintf("%s %s fixed, with no interval.", name_list(fixed), if (length(fixed) == 1) "was" else "were")
    )
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  m <- as.matrix(object)[, parm, drop = FALSE]
  out <- t(apply(m, 2, stats::quantile, probs = probs, names = FALSE))
  dimnames(out) <- list(parm, paste(format(100 * probs, trim = TRUE, digits = 3), "%"))
  out
}

#' @rdname vcov.kesol_fit
#' @export
logLik.kesol_fit <- function(object, ...) {
  call <- caller_call(0)
  abort_kesol(
    paste(
      "A diffusion fit has no log-likelihood of its observations: the sampler evaluates the likelihood",
      "of the data with the imputed path between them, which depends on that path and its grid.",
      "The likelihood of the observations alone (for AIC, BIC or likelihood ratios) is not computed;",
      "compare models by their posterior predictive checks (`plot(fit, which = \"predictive\")`)."
    ),
    class = "kesol_error_unsupported", call = call
  )
}
