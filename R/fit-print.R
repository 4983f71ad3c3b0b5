# Printing and summaries of a fit: the header, the parameter table, the
# acceptance and proposal tables of the sampler, and the notes.

fit_header <- function(x) {
  s <- x$settings
  n_draws <- dim(x$draws)[1]
  grid <- if (!is.null(s$max_step)) {
    sprintf("grid steps at most %s", format(s$max_step))
  } else {
    sprintf("%d steps per interval", s$points_per_interval - 1L)
  }
  c(
    partial_note(x),
    data_line(x$data, s$model, coord_names(x)),
    noise_line(s$noise, coord_names(x)),
    sprintf(
      "%d chain%s of %d iterations (burn-in %d, thin %d): %d draw%s per chain",
      s$chains, plural(s$chains), s$iter, s$burnin, s$thin, n_draws, plural(n_draws)
    ),
    sprintf(
      "Drift: %s; %s; proposals %s",
      if (length(intersect(names(s$fixed), fit_drift_pars(x))) == s$p) {
        "fixed"
      } else {
        s$drift_method
      },
      grid, if (s$tune) "tuned" else "as given"
    ),
    kernel_line(x)
  )
}

fit_drift_pars <- function(x) dimnames(x$draws)[[3]][seq_len(x$settings$p)]

# What was fitted: the observations, how many values were not observed and
# in how many series, and the spacing of the times with their unit. The
# coordinates carry the names the user gave them (`SMI (x1)`).
data_line <- function(d, model, names = c(x1 = "x1", x2 = "x2")) {
  unit <- if (!is.null(d$time_unit)) sprintf(" (%s)", d$time_unit) else ""
  n <- nrow(d$obs)
  label <- function(k) {
    if (names[[k]] == paste0("x", k)) names[[k]] else sprintf("%s (x%d)", names[[k]], k)
  }
  spacing <- if (is.null(d$dt)) "irregular times" else sprintf("spacing %s", format(signif(d$dt, 6)))
  if (!identical(d$sampler, "general")) {
    what <- if (ncol(d$obs) == 2) paste(label(1), "and", label(2)) else sprintf("%s (%s hidden)", label(1), label(2))
    return(sprintf(
      "%s fitted to %d observations of %s, %s%s",
      model_label(model, capital = TRUE), n, what, spacing, unit
    ))
  }
  what <- switch(paste(d$coords, collapse = " "),
    "x1" = sprintf("%s (%s hidden)", label(1), label(2)),
    "x2" = sprintf("%s (%s hidden)", label(2), label(1)),
    paste(label(1), "and", label(2))
  )
  sprintf(
    "%s fitted to %s%d observation times of %s, %d of %d values not observed, %s%s",
    model_label(model, capital = TRUE), if (d$n_series > 1) sprintf("%d series, ", d$n_series) else "", n, what,
    d$n_missing, 2L * n, spacing, unit
  )
}

# The kernel and the moves it made beyond the interweaving kernel's: the
# collapsing kernel's moves of a hidden coordinate and the "OU" moves with
# the path integrated out run only where the library runs them (the same
# conditions as in src/move_hidden_update.cpp and src/move_ou_ridge.cpp).
kernel_line <- function(x) {
  kernel <- x$settings$kernel %||% "classic"
  if (kernel != "collapse") {
    return(sprintf("Kernel \"%s\"", kernel))
  }
  # a fit of an earlier release does not keep the data as read
  if (is.null(x$job$data$series)) {
    return("Kernel \"collapse\"")
  }
  moves <- collapse_moves(x)
  names <- coord_names(x)
  ran <- c(
    if (length(moves$hidden) > 0) {
      sprintf("moves of the hidden %s with the drift integrated out", paste(names[moves$hidden], collapse = " and "))
    },
    if (moves$ridge) "\"OU\" moves with the path integrated out"
  )
  if (length(ran) > 0) {
    return(sprintf("Kernel \"collapse\": the interweaving moves, %s", paste(ran, collapse = ", and ")))
  }
  sprintf("Kernel \"collapse\", here the moves of \"interweave\" only (%s)", moves$why)
}

# Which of the collapsing kernel's own moves ran in a fit: the coordinates
# moved as a hidden coordinate, whether the "OU" ridge moves ran, and why
# none did.
collapse_moves <- function(x) {
  s <- x$settings
  job <- x$job
  data <- noise_engine_data(job$data, s$noise)
  model <- s$model
  drift_fixed <- any(fit_drift_pars(x) %in% names(s$fixed))
  direct <- s$drift_method %in% c("conjugate", "flat")
  cir <- sqrt_diffusion_of(model)
  usable <- !cir && !drift_fixed && direct
  measured <- s$noise$noisy %||% c(FALSE, FALSE)
  hidden <- which(vapply(1:2, function(k) {
    !measured[k] && any(vapply(data$series, function(ser) !any(ser$observed[, k]), logical(1)))
  }, logical(1)))
  unobserved <- count_missing(data) > 0
  ridge <- !is_user_model(model) && identical(model, "OU") && !drift_fixed && direct &&
    is.null(s$noise) && unobserved
  why <- if (cir) {
    "the model is \"CIR\""
  } else if (drift_fixed) {
    "a drift parameter is fixed"
  } else if (!direct) {
    sprintf("drift_method \"%s\"", s$drift_method)
  } else if (!unobserved) {
    "every value is observed"
  } else if (!is.null(s$noise) && identical(model, "OU")) {
    "no coordinate is hidden throughout a series, and the \"OU\" moves with the path integrated out do not run with noise"
  } else {
    "no coordinate is hidden throughout a series"
  }
  list(hidden = if (usable) hidden else integer(0), ridge = ridge, why = why)
}

#' Print a diffusion fit
#'
#' Shows the model (with the coordinates under the names the data's columns
#' or [drift_model()] gave them), the run, the kernel and which of its moves
#' ran, the priors (in a line or two, each as `normal(mean, sd s)`; see
#' [prior_summary()]) and the posterior mean, standard deviation, 95%
#' interval and R-hat of every parameter that was not fixed; then the
#' warnings the run gave when it ended, if any (see [summary.kesol_fit()]).
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param digits Significant digits shown.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [summary.kesol_fit()] for quantiles and effective sample sizes,
#'   and with `sampler = TRUE` the acceptance rates and proposals.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' fit
#' print(fit, digits = 2)
#' @export
print.kesol_fit <- function(x, digits = 3, ...) {
  cat("<kesol_fit>", fit_header(x), prior_lines(x), sep = "\n")
  cat("\n")
  if (dim(x$draws)[1] > 0) {
    print_table(parameter_table(x, probs = c(0.025, 0.975), ess = FALSE), digits)
  } else {
    cat("No draws: the run stopped before its first kept draw; `update(fit)` continues it.\n")
  }
  print_fixed(x$settings$fixed)
  print_run_warnings(x)
  cat("Use summary() for quantiles and effective sample sizes, prior_summary() for the priors.\n")
  invisible(x)
}

# The warnings the run gave when it ended, as print() repeats them: a fit
# that warned says so wherever it is printed.
print_run_warnings <- function(x) {
  if (is.null(x$run_warned)) {
    return(invisible())
  }
  w <- unname(diagnostic_problems(x))
  if (length(w) == 0) {
    return(invisible())
  }
  cat(sprintf("\nWarning: the run gave %d warning%s when it ended:\n", length(w), plural(length(w))))
  cat(paste0("- ", strwrap_note(w)), sep = "\n")
  cat("\n")
}

print_fixed <- function(fixed) {
  if (length(fixed) > 0) {
    cat(sprintf("Fixed: %s\n", paste(sprintf("%s = %s", names(fixed), format(fixed)), collapse = ", ")))
  }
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
    "drift" = per_chain(acc$drift),
    "rho" = acc$rho
  )
  # the joint walks of (log sigma_k, log tau_k) of an estimated noise sd
  for (k in which(x$settings$noise$free %||% c(FALSE, FALSE))) {
    if (!is.null(acc$noise)) rows[[sprintf("noise sd (tau%d)", k)]] <- acc$noise[, k]
  }
  names(rows)[2] <- if (identical(x$data$sampler, "general")) {
    "hidden values (per time)"
  } else {
    "latent x2 (per point)"
  }
  # moves that did not run have no row (the path moves where "OU"'s ridge
  # move draws the path)
  rows <- rows[!vapply(rows, function(r) is.null(r) || all(is.na(r)), logical(1))]
  # a fit stopped before its main run has no rates
  if (length(rows) == 0 || dim(x$draws)[1] == 0) {
    return(data.frame(rate = numeric(0)))
  }
  rates <- matrix(unlist(rows), ncol = chains, byrow = TRUE,
    dimnames = list(names(rows), paste0("chain", seq_len(chains)))
  )
  tab <- data.frame(rate = rowMeans(rates), row.names = names(rows))
  if (chains > 1) tab <- cbind(tab, as.data.frame(rates))
  tab
}

proposal_table <- function(x) {
  s <- x$settings
  # a chain stopped in its pilot runs has no proposals of a main run
  if (length(x$proposal) < s$chains || any(vapply(x$proposal, is.null, logical(1)))) {
    return(data.frame())
  }
  rows <- list(path_corr = vapply(x$proposal, function(p) p$path_corr, numeric(1)))
  if (x$data$n_missing > 0 || !is.null(s$noise)) {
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
  # the non-centred walks of the estimated noise sds
  for (k in which(s$noise$free %||% c(FALSE, FALSE))) {
    rows[[sprintf("noise walk step sd (tau%d)", k)]] <- vapply(x$proposal, function(p) p$noise_step[k], numeric(1))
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
#' The run, then the posterior mean, standard deviation and quantiles of
#' every parameter that was not fixed, with its convergence diagnostics: the
#' bulk and tail effective sample sizes and the rank-normalised split R-hat,
#' as [posterior::ess_bulk()], [posterior::ess_tail()] and
#' [posterior::rhat()] compute them from all chains; then the warnings the
#' fit gave. With `sampler = TRUE` also the sampler's internals: the
#' acceptance rate of every update, the proposals of the main run (the tuned
#' values when `tune = TRUE`) and notes on tuning.
#'
#' R-hat above 1.01, or an effective sample size below 100 per chain, says
#' that the chains are too short to be trusted ([update()][update.kesol_fit]
#' runs them longer); [estimate_diffusion()] warns about these when the run
#' ends. The warnings also name parameters the data barely identify: with
#' only `x1` observed, a shift of the hidden `x2` can be absorbed by drift
#' parameters, which then have a posterior correlation near +1 or -1 (at
#' least 0.9 in size) with the level of `x2` (the mean of its hidden values).
#' The notes on tuning (with `sampler = TRUE`) say when tuning ended at its
#' bound: path or latent-point proposals that are already independent
#' (`path_corr` or `point_corr` 0) and still accepted more often than the
#' target, which is no fault.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param probs Probabilities of the quantiles reported.
#' @param sampler `TRUE` to add the acceptance rates, proposals and notes on
#'   tuning.
#' @param ... Not used.
#' @return An object of class `summary.kesol_fit`: a list with the data frame
#'   `parameters` (columns `mean`, `sd`, one per quantile, `ess_bulk`,
#'   `ess_tail`, `rhat`), the `warnings` (the messages of the diagnostics),
#'   the weakly identified parameters `weak` (columns `parameter` and `cor`,
#'   the correlation with the level of `x2`), the fixed values `fixed`, the
#'   text `header`, and the sampler's `acceptance` and `proposals` (data
#'   frames) and tuning `notes`, which are printed with `sampler = TRUE`.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' s <- summary(fit, probs = c(0.05, 0.95))
#' s
#' s$parameters[, c("ess_bulk", "ess_tail", "rhat")]
#' summary(fit, sampler = TRUE)
#' @export
summary.kesol_fit <- function(object, probs = c(0.025, 0.5, 0.975), sampler = FALSE, ...) {
  call <- caller_call(0)
  if (!(is.numeric(probs) && length(probs) >= 1 && all(probs >= 0 & probs <= 1))) {
    abort_argument("probs", "a numeric vector of probabilities", probs, call)
  }
  structure(
    list(
      parameters = parameter_table(object, probs),
      warnings = unname(diagnostic_problems(object)),
      acceptance = acceptance_table(object),
      proposals = proposal_table(object),
      weak = weak_pairs(object),
      notes = tuning_notes(object),
      tuned = object$settings$tune,
      fixed = object$settings$fixed,
      header = fit_header(object),
      sampler = check_flag(sampler, "sampler", call),
      no_draws = dim(object$draws)[1] == 0
    ),
    class = "summary.kesol_fit"
  )
}

#' @export
print.summary.kesol_fit <- function(x, digits = 3, ...) {
  cat(x$header, sep = "\n")
  if (isTRUE(x$no_draws)) {
    cat("\nNo draws: the run stopped before its first kept draw; `update(fit)` continues it.\n")
    return(invisible(x))
  }
  cat("\nParameters:\n")
  print_table(x$parameters, digits)
  print_fixed(x$fixed)
  if (length(x$warnings) > 0) {
    cat("\nWarnings:\n")
    cat(paste0("- ", strwrap_note(x$warnings)), sep = "\n")
  }
  if (!isTRUE(x$sampler)) {
    cat("\nSampler internals (acceptance, proposals): summary(fit, sampler = TRUE).\n")
    return(invisible(x))
  }
  cat("\nAcceptance rates:\n")
  print_table(x$acceptance, digits)
  cat(sprintf("\nProposals (%s):\n", if (x$tuned) "tuned" else "as given"))
  print_table(x$proposals, digits)
  if (length(x$notes) > 0) {
    cat("\nNotes on tuning:\n")
    cat(paste0("- ", strwrap_note(x$notes)), sep = "\n")
  }
  invisible(x)
}

strwrap_note <- function(notes) {
  vapply(notes, function(n) paste(strwrap(n, width = 76, exdent = 2), collapse = "\n"), character(1),
    USE.NAMES = FALSE
  )
}
