# The fit object and its methods.

# The fit of the chains' records. A partial fit (a run stopped early) has the
# first draws of its run.
new_fit <- function(runs, job, call, partial = FALSE) {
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
        block = if (!is.null(runs[[1]]$block_acc)) vapply(runs, function(r) r$block_acc %||% NA_real_, numeric(1))
      ),
      iterations = iterations,
      proposal = lapply(runs, function(r) r$proposal),
      tuning = if (job$tune_iter > 0) lapply(runs, function(r) r$tuning),
      data = list(
        obs = job$obs, time = job$time, dt = job$dt, series = job$series,
        sampler = job$sampler, n_series = length(job$data$series),
        coords = job$data$coords, n_missing = count_missing(job$data),
        missing = job$series_job$missing,
        time_unit = job$data$time_unit, time_class = job$data$time_class
      ),
      settings = list(
        model = job$model, p = job$p, points_per_interval = job$m, max_step = job$max_step,
        iter = job$iter, burnin = job$burnin, thin = job$thin, chains = chains,
        kernel = job$kernel,
        tune = job$tune_iter > 0, tune_iter = job$tune_iter,
        drift_method = job$drift_method, fixed = job$fixed,
        init = job$init, prior = job$prior, latent = job$latent,
        proposal = job$proposal
      ),
      call = call
    ),
    class = "kesol_fit"
  )
}

fit_free_pars <- function(fit) {
  setdiff(dimnames(fit$draws)[[3]], names(fit$settings$fixed))
}

fit_header <- function(x) {
  s <- x$settings
  n_draws <- dim(x$draws)[1]
  grid <- if (!is.null(s$max_step)) {
    sprintf("grid steps at most %s", format(s$max_step))
  } else {
    sprintf("%d points per interval", s$points_per_interval)
  }
  c(
    partial_note(x),
    data_line(x$data, s$model),
    sprintf(
      "%d chain%s of %d iterations (burn-in %d, thin %d): %d draw%s per chain",
      s$chains, plural(s$chains), s$iter, s$burnin, s$thin, n_draws, plural(n_draws)
    ),
    sprintf(
      "Drift: %s; %s; proposals %s; kernel \"%s\"",
      if (length(intersect(names(s$fixed), paste0("theta", seq_len(s$p)))) == s$p) {
        "fixed"
      } else {
        s$drift_method
      },
      grid, if (s$tune) "tuned" else "as given", s$kernel %||% "classic"
    )
  )
}

# What was fitted: the observations, how many values were not observed and
# in how many series, and the spacing of the times with their unit.
data_line <- function(d, model) {
  unit <- if (!is.null(d$time_unit)) sprintf(" (%s)", d$time_unit) else ""
  n <- nrow(d$obs)
  if (!identical(d$sampler, "general")) {
    what <- if (ncol(d$obs) == 2) "x1 and x2" else "x1 (x2 latent)"
    return(sprintf(
      "%s fitted to %d observations of %s, dt = %s%s",
      model_label(model, capital = TRUE), n, what, format(signif(d$dt, 6)), unit
    ))
  }
  what <- switch(paste(d$coords, collapse = " "),
    "x1" = "x1 (x2 latent)",
    "x2" = "x2 (x1 latent)",
    "x1 and x2"
  )
  sprintf(
    "%s fitted to %s%d observation times of %s, %d of %d values not observed, %s%s",
    model_label(model, capital = TRUE), if (d$n_series > 1) sprintf("%d series, ", d$n_series) else "", n, what,
    d$n_missing, 2L * n,
    if (is.null(d$dt)) "irregular times" else sprintf("dt = %s", format(signif(d$dt, 6))), unit
  )
}

#' Print a diffusion fit
#'
#' Shows the model, the run and the posterior mean, standard deviation,
#' 95% interval and R-hat of every parameter that was not fixed.
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param digits Significant digits shown.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [summary.kesol_fit()] for quantiles, effective sample sizes,
#'   acceptance rates and proposals.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' fit
#' print(fit, digits = 2)
#' @export
print.kesol_fit <- function(x, digits = 3, ...) {
  cat("<kesol_fit>", fit_header(x), sep = "\n")
  tab <- parameter_table(x, probs = c(0.025, 0.975), ess = FALSE)
  cat("\n")
  print_table(tab, digits)
  fixed <- names(x$settings$fixed)
  if (length(fixed) > 0) {
    cat(sprintf("Fixed: %s\n", paste(sprintf("%s = %s", fixed, format(x$settings$fixed)), collapse = ", ")))
  }
  cat("Use summary() for quantiles, effective sample sizes, acceptance rates and proposals.\n")
  invisible(x)
}

# Prints a table of numbers: effective sample sizes as whole numbers, R-hat
# with three decimals, everything else with `digits` significant digits.
print_table <- function(tab, digits) {
  out <- tab
  num <- vapply(out, is.numeric, logical(1))
  for (k in names(out)[num]) {
    v <- out[[k]]
    s <- if (k %in% c("ess_bulk", "ess_tail")) {
      sprintf("%.0f", v)
    } else if (k == "rhat") {
      sprintf("%.3f", v)
    } else {
      wide <- is.finite(v) & (abs(v) >= 1e6 | (abs(v) < 1e-4 & v != 0))
      ifelse(wide, formatC(v, digits = digits, format = "g"), formatC(v, digits = digits, format = "fg"))
    }
    s[is.na(v)] <- ""
    out[[k]] <- trimws(s)
  }
  print(out, right = TRUE, row.names = TRUE)
}

quantile_names <- function(probs) paste0(format(100 * probs, trim = TRUE, drop0trailing = TRUE), "%")

acceptance_table <- function(x) {
  acc <- x$acceptance
  chains <- x$settings$chains
  per_chain <- function(a) {
    if (is.null(a)) {
      return(NULL)
    }
    if (length(dim(a)) == 3) {
      vapply(seq_len(chains), function(k) mean(a[, k, ]), numeric(1))
    } else {
      colMeans(a)
    }
  }
  rows <- list(
    "path (per interval)" = per_chain(acc$path),
    latent = per_chain(acc$latent),
    "diffusion" = per_chain(acc$diffusion),
    "diffusion (standardized)" = per_chain(acc$diffusion_nc),
    "diffusion (independence)" = per_chain(acc$diffusion_ind),
    "blocks of hidden values" = acc$block,
    "drift" = per_chain(acc$drift)
  )
  names(rows)[2] <- if (identical(x$data$sampler, "general")) {
    "hidden values (per time)"
  } else {
    "latent x2 (per point)"
  }
  rows <- rows[!vapply(rows, is.null, logical(1))]
  rates <- matrix(unlist(rows), ncol = chains, byrow = TRUE,
    dimnames = list(names(rows), paste0("chain", seq_len(chains)))
  )
  tab <- data.frame(rate = rowMeans(rates), row.names = names(rows))
  if (chains > 1) tab <- cbind(tab, as.data.frame(rates))
  tab
}

proposal_table <- function(x) {
  s <- x$settings
  rows <- list(path_corr = vapply(x$proposal, function(p) p$path_corr, numeric(1)))
  if (x$data$n_missing > 0) {
    rows$point_corr <- vapply(x$proposal, function(p) p$point_corr, numeric(1))
  }
  if (!is.null(x$acceptance$diffusion)) {
    rows$`diff step sd (log sigma1)` <- vapply(x$proposal, function(p) sqrt(p$diff_cov[1, 1]), numeric(1))
    rows$`diff step sd (log sigma2)` <- vapply(x$proposal, function(p) sqrt(p$diff_cov[2, 2]), numeric(1))
  }
  if (!is.null(x$acceptance$diffusion_nc)) {
    rows$`standardized diff step sd (log sigma1)` <- vapply(x$proposal, function(p) sqrt(p$diff_nc_cov[1, 1]), numeric(1))
    rows$`standardized diff step sd (log sigma2)` <- vapply(x$proposal, function(p) sqrt(p$diff_nc_cov[2, 2]), numeric(1))
  }
  if (!is.null(x$acceptance$diffusion_ind)) {
    ind <- function(f) vapply(x$proposal, function(p) if (is.null(p$ind_mean)) NA_real_ else f(p), numeric(1))
    rows$`independence mean (log sigma1)` <- ind(function(p) p$ind_mean[1])
    rows$`independence mean (log sigma2)` <- ind(function(p) p$ind_mean[2])
    rows$`independence sd (log sigma1)` <- ind(function(p) sqrt(p$ind_cov[1, 1]))
    rows$`independence sd (log sigma2)` <- ind(function(p) sqrt(p$ind_cov[2, 2]))
  }
  if (!is.null(x$acceptance$block)) {
    rows$block_size <- vapply(x$proposal, function(p) as.numeric(p$block_size), numeric(1))
    rows$block_corr <- vapply(x$proposal, function(p) p$block_corr, numeric(1))
  }
  if (!is.null(x$acceptance$drift)) {
    rows$`drift step sd (mean)` <- vapply(x$proposal, function(p) mean(sqrt(diag(p$drift_cov))), numeric(1))
  }
  values <- matrix(unlist(rows), ncol = s$chains, byrow = TRUE,
    dimnames = list(names(rows), paste0("chain", seq_len(s$chains)))
  )
  as.data.frame(values, check.names = FALSE)
}

#' Summarise a diffusion fit
#'
#' Posterior mean, standard deviation and quantiles of every parameter that
#' was not fixed, with its convergence diagnostics: the bulk and tail
#' effective sample sizes and the rank-normalised split R-hat, as
#' [posterior::ess_bulk()], [posterior::ess_tail()] and [posterior::rhat()]
#' compute them from all chains. Then the acceptance rate of every update,
#' the proposals of the main run (the tuned values when `tune = TRUE`) and
#' notes on what the diagnostics found.
#'
#' R-hat above 1.01, or an effective sample size below 100 per chain, says
#' that the chains are too short to be trusted;
#' [estimate_diffusion()] warns about these when the run ends. The notes
#' report parameters the data barely identify: with only `x1` observed, a
#' shift of the hidden `x2` can be absorbed by drift parameters, which then
#' have a posterior correlation near +1 or -1 (at least 0.9 in size) with
#' the level of `x2` (the mean of its hidden values).
#' They also say when tuning ended at its bound: path or latent-point
#' proposals that are already independent (`path_corr` or `point_corr` 0)
#' and still accepted more often than the target, which is no fault.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param probs Probabilities of the quantiles reported.
#' @param ... Not used.
#' @return An object of class `summary.kesol_fit`: a list with the data frames
#'   `parameters` (columns `mean`, `sd`, one per quantile, `ess_bulk`,
#'   `ess_tail`, `rhat`), `acceptance` and `proposals`, the weakly
#'   identified parameters `weak` (columns `parameter` and `cor`, the
#'   correlation with the level of `x2`), the notes
#'   on tuning `notes`, the fixed values `fixed` and the text `header`.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' s <- summary(fit, probs = c(0.05, 0.95))
#' s
#' s$parameters[, c("ess_bulk", "ess_tail", "rhat")]
#' @export
summary.kesol_fit <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  if (!(is.numeric(probs) && length(probs) >= 1 && all(probs >= 0 & probs <= 1))) {
    abort_argument("probs", "a numeric vector of probabilities", probs, caller_call(0))
  }
  structure(
    list(
      parameters = parameter_table(object, probs),
      acceptance = acceptance_table(object),
      proposals = proposal_table(object),
      weak = weak_pairs(object),
      notes = tuning_notes(object),
      tuned = object$settings$tune,
      fixed = object$settings$fixed,
      header = fit_header(object)
    ),
    class = "summary.kesol_fit"
  )
}

#' @export
print.summary.kesol_fit <- function(x, digits = 3, ...) {
  cat(x$header, sep = "\n")
  cat("\nParameters:\n")
  print_table(x$parameters, digits)
  if (length(x$fixed) > 0) {
    cat(sprintf("Fixed: %s\n", paste(sprintf("%s = %s", names(x$fixed), format(x$fixed)), collapse = ", ")))
  }
  cat("\nAcceptance rates:\n")
  print_table(x$acceptance, digits)
  cat(sprintf("\nProposals (%s):\n", if (x$tuned) "tuned" else "as given"))
  print_table(x$proposals, digits)
  notes <- c(if (NROW(x$weak) > 0) weak_message(x$weak), x$notes)
  if (length(notes) > 0) {
    cat("\nNotes:\n")
    cat(paste0("- ", strwrap_note(notes)), sep = "\n")
  }
  invisible(x)
}

strwrap_note <- function(notes) {
  vapply(notes, function(n) paste(strwrap(n, width = 76, exdent = 2), collapse = "\n"), character(1),
    USE.NAMES = FALSE
  )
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
#'                           fixed = c(theta2 = 0, theta3 = 0))
#' coef(fit)
#' @export
coef.kesol_fit <- function(object, ...) {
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

#' Draws of a diffusion fit as an array, matrix or data frame
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param ... Not used.
#' @return `as.array()`: the draws, an array `[iteration, chain, variable]`.
#'   `as.matrix()`: one row per draw (the draws of chain 1 first), one column
#'   per parameter. `as.data.frame()`: the same with the columns `.chain` and
#'   `.iteration` (the iteration number of the draw) in front.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' dim(as.array(fit))
#' head(as.matrix(fit), 3)
#' head(as.data.frame(fit), 3)
#' @export
as.array.kesol_fit <- function(x, ...) {
  x$draws
}

#' @rdname as.array.kesol_fit
#' @export
as.matrix.kesol_fit <- function(x, ...) {
  d <- dim(x$draws)
  out <- matrix(x$draws, d[1] * d[2], d[3])
  colnames(out) <- dimnames(x$draws)[[3]]
  out
}

#' @rdname as.array.kesol_fit
#' @param row.names,optional Not used.
#' @export
as.data.frame.kesol_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  d <- dim(x$draws)
  cbind(
    data.frame(.chain = rep(seq_len(d[2]), each = d[1]), .iteration = rep(x$iterations, d[2])),
    as.data.frame(as.matrix(x))
  )
}

#' Draws of a diffusion fit for coda
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param combine_chains For `as.mcmc()` with several chains: `FALSE` (the
#'   default) gives an `mcmc.list`, `TRUE` one `mcmc` of all draws.
#' @param ... Not used.
#' @return `as.mcmc()`: an [coda::mcmc()] object for one chain;
#'   `as.mcmc.list()`: an [coda::mcmc.list()] with one element per chain. The
#'   iteration numbers are those of the run (after burn-in, by `thin`).
#' @examples
#' set.seed(3)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' coda::effectiveSize(coda::as.mcmc.list(fit))
#' coda::as.mcmc(fit, combine_chains = TRUE)[1:3, ]
#' @method as.mcmc kesol_fit
#' @export
as.mcmc.kesol_fit <- function(x, combine_chains = FALSE, ...) {
  if (dim(x$draws)[2] == 1 || isTRUE(combine_chains)) {
    if (dim(x$draws)[2] == 1) {
      return(coda::mcmc(as.matrix(x), start = x$iterations[1], thin = x$settings$thin))
    }
    return(coda::mcmc(as.matrix(x)))
  }
  as.mcmc.list.kesol_fit(x)
}

#' @rdname as.mcmc.kesol_fit
#' @method as.mcmc.list kesol_fit
#' @export
as.mcmc.list.kesol_fit <- function(x, ...) {
  chains <- dim(x$draws)[2]
  coda::mcmc.list(lapply(seq_len(chains), function(k) {
    m <- matrix(x$draws[, k, ], ncol = dim(x$draws)[3])
    colnames(m) <- dimnames(x$draws)[[3]]
    coda::mcmc(m, start = x$iterations[1], thin = x$settings$thin)
  }))
}

#' Draws of a diffusion fit for posterior and bayesplot
#'
#' The `as_draws_*()` functions of the posterior package take a fit directly
#' and give its parameter draws, or with `latent = TRUE` also the draws of
#' the hidden coordinate at the observation times, as the variables `x2[1]`,
#' `x2[2]`, and so on. [posterior::variables()], [posterior::ndraws()],
#' [posterior::nchains()] and [posterior::niterations()] work on a fit as on
#' its draws. The `mcmc_*()` plots of bayesplot take `as.array(fit)` or
#' `posterior::as_draws_array(fit)`.
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param latent `TRUE` to add the draws of the latent coordinate (only when
#'   the fit has one).
#' @param ... Passed on to posterior's conversion.
#' @return `as_draws_array()`, `as_draws_df()`, `as_draws_matrix()`,
#'   `as_draws_list()`, `as_draws_rvars()`: the draws in that format;
#'   `as_draws()` a `draws_array`. `variables()`: the parameter names;
#'   `ndraws()`, `nchains()`, `niterations()`: the number of draws in all,
#'   of chains and of draws per chain.
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 21, dt = 0.2)
#' fit <- estimate_diffusion(path[c("time", "x1")], model = "OU", iter = 2000,
#'                           chains = 2,
#'                           fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                     theta5 = 0, theta6 = 0, sigma2 = 0.5))
#' posterior::variables(fit)
#' posterior::nchains(fit)
#' d <- posterior::as_draws_df(fit, latent = TRUE)
#' posterior::summarise_draws(posterior::subset_draws(d, c("theta1", "x2[1]")))
#' @name kesol_draws
NULL

# The parameter draws (and the latent draws with `latent`) as one array
# [iteration, chain, variable].
fit_draws <- function(x, latent, call) {
  latent <- check_flag(latent, "latent", call)
  if (!latent) {
    return(x$draws)
  }
  if (is.null(x$latent)) {
    abort_kesol("`latent = TRUE` needs a latent coordinate, but both coordinates were observed.",
      class = "kesol_error_argument", call = call, arg = "latent"
    )
  }
  d <- dim(x$draws)
  vars <- c(dimnames(x$draws)[[3]], dimnames(x$latent)[[3]])
  array(c(x$draws, x$latent), c(d[1], d[2], length(vars)),
    dimnames = list(iteration = NULL, chain = NULL, variable = vars)
  )
}

#' @rdname kesol_draws
#' @export
as_draws_array.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_array(fit_draws(x, latent, sys.call()), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_df.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_df(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_matrix.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_matrix(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_list.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_list(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_rvars.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_rvars(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_array(fit_draws(x, latent, sys.call()), ...)
}

#' @rdname kesol_draws
#' @export
variables.kesol_fit <- function(x, ...) {
  dimnames(x$draws)[[3]]
}

#' @rdname kesol_draws
#' @export
ndraws.kesol_fit <- function(x) {
  dim(x$draws)[1] * dim(x$draws)[2]
}

#' @rdname kesol_draws
#' @export
nchains.kesol_fit <- function(x) {
  dim(x$draws)[2]
}

#' @rdname kesol_draws
#' @export
niterations.kesol_fit <- function(x) {
  dim(x$draws)[1]
}

#' The values a fit did not observe
#'
#' Posterior mean and quantiles of every value that was not observed: the
#' second coordinate at the observation times when only the first was
#' observed, or each value given as `NA`, in any series and coordinate. For a
#' fit with `keep_latent = "summary"` they come from the chains' summaries:
#' exact means, and quantiles interpolated between the P-square markers
#' (estimates at 2.5, 25, 50, 75 and 97.5 %, linear in between), averaged
#' over the chains.
#'
#' @param fit A `kesol_fit` from [estimate_diffusion()].
#' @param probs Probabilities of the quantiles.
#' @return A data frame with one row per value not observed, in the order of
#'   the draws in `fit$latent` (series, then time, then `x1` before `x2`): the
#'   columns `series` (when the fit has several series), `time` (of the kind
#'   the data had, e.g. dates), `coordinate` (`"x1"` or `"x2"`), `mean` and one
#'   column per quantile (`"2.5%"`, `"50%"` and `"97.5%"` by default).
#' @seealso [plot.kesol_fit()] draws the band, [kesol_draws] gives the draws
#'   themselves (`latent = TRUE`).
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 21, dt = 0.2)
#' fit <- estimate_diffusion(path[c("time", "x1")], model = "OU", iter = 2000,
#'                           chains = 2,
#'                           fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                     theta5 = 0, theta6 = 0, sigma2 = 0.5))
#' band <- latent_summary(fit, probs = c(0.1, 0.9))
#' head(band)
#' # how often the band covers the true hidden path
#' mean(band[["10%"]] <= path$x2 & path$x2 <= band[["90%"]])
#' @export
latent_summary <- function(fit, probs = c(0.025, 0.5, 0.975)) {
  call <- caller_call(0)
  if (!inherits(fit, "kesol_fit")) {
    abort_argument("fit", "a fit from `estimate_diffusion()`", fit, call)
  }
  if (is.null(fit$latent) && is.null(fit$latent_summary)) {
    if (fit$data$n_missing > 0) {
      abort_arg("fit", "`fit` kept no draws of the values not observed (keep_latent = \"none\").", call)
    }
    abort_arg("fit", "`fit` has no values that were not observed: both coordinates were observed at every time.", call)
  }
  if (!(is.numeric(probs) && length(probs) >= 1 && all(probs >= 0 & probs <= 1))) {
    abort_argument("probs", "a numeric vector of probabilities", probs, call)
  }
  if (is.null(fit$latent)) {
    return(cbind(latent_where(fit), summary_quantiles(fit$latent_summary, probs)))
  }
  n <- dim(fit$latent)[3]
  d <- matrix(fit$latent, ncol = n)
  q <- t(apply(d, 2, stats::quantile, probs = probs, names = FALSE))
  if (length(probs) == 1) q <- t(q)
  colnames(q) <- quantile_names(probs)
  cbind(latent_where(fit), data.frame(mean = colMeans(d)), as.data.frame(q, check.names = FALSE))
}

# Series, time and coordinate of every value not observed.
latent_where <- function(fit) {
  m <- fit$data$missing %||% data.frame(series = "1", time = fit$data$time, coordinate = "x2")
  out <- data.frame(
    time = restore_time(m$time, fit$data$time_class), coordinate = m$coordinate,
    stringsAsFactors = FALSE
  )
  if (length(unique(fit$data$series %||% "1")) > 1) out <- cbind(series = m$series, out)
  out
}
