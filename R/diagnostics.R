# Convergence diagnostics of a fit: posterior's rank-normalised R-hat and bulk
# and tail effective sample sizes, the checks run after every fit, the
# parameters that move with the hidden level of x2, and proposals that tuning
# left at a bound.

diagnostic_limits <- list(rhat = 1.01, ess_per_chain = 100, weak_cor = 0.9)

# Posterior statistics of every free parameter, one row each.
parameter_table <- function(x, probs = c(0.025, 0.5, 0.975), ess = TRUE) {
  pars <- fit_free_pars(x)
  chains <- dim(x$draws)[2]
  rows <- lapply(pars, function(v) {
    # a collection of the young garbage per parameter: the diagnostics of
    # long chains leave several copies of the draws behind, which would
    # otherwise add up, at the end of a run, to as much as its latent draws
    if (ess) invisible(gc(verbose = FALSE, full = FALSE))
    d <- matrix(x$draws[, , v], ncol = chains)
    q <- stats::quantile(d, probs, names = FALSE)
    out <- c(mean = mean(d), sd = stats::sd(as.vector(d)), stats::setNames(q, quantile_names(probs)))
    if (ess) {
      out <- c(out, ess_bulk = draws_stat(posterior::ess_bulk, d), ess_tail = draws_stat(posterior::ess_tail, d))
    }
    c(out, rhat = draws_stat(posterior::rhat, d))
  })
  tab <- as.data.frame(do.call(rbind, rows), check.names = FALSE)
  rownames(tab) <- pars
  tab
}

# A diagnostic of the draws `d` (iterations x chains); NA where the draws
# cannot give one (constant, too few or not finite).
draws_stat <- function(fun, d) {
  if (!all(is.finite(d))) {
    return(NA_real_)
  }
  out <- tryCatch(suppressWarnings(fun(d)), error = function(e) NA_real_)
  if (length(out) == 1 && is.finite(out)) out else NA_real_
}

# The problems found in a fit, one message each, named by kind.
diagnostic_problems <- function(x) {
  lim <- diagnostic_limits
  chains <- dim(x$draws)[2]
  pars <- fit_free_pars(x)
  out <- character(0)
  if (length(pars) == 0 || dim(x$draws)[1] < 2) {
    return(out)
  }
  stuck <- vapply(pars, function(v) {
    any(apply(matrix(x$draws[, , v], ncol = chains), 2, function(d) isTRUE(all(d == d[1]))))
  }, logical(1))
  if (any(stuck)) {
    out[["stuck"]] <- sprintf(
      "%s never moved in at least one chain (constant draws): the sampler is stuck. Check the starting values, the prior and the data.",
      name_list(pars[stuck])
    )
  }
  acc <- acceptance_table(x)
  rates <- as.matrix(acc[, if (chains > 1) -1 else 1, drop = FALSE])
  none <- block_chains(rates, 0)
  # Every proposal accepted is a fault of a random walk whose steps are too
  # small; independent path or latent-point proposals (correlation 0) may
  # well be accepted every time.
  independent <- rbind(
    "path (per interval)" = vapply(x$proposal, function(p) p$path_corr == 0, logical(1)),
    "latent x2 (per point)" = vapply(x$proposal, function(p) isTRUE(p$point_corr == 0), logical(1))
  )
  walks <- rates
  for (b in intersect(rownames(walks), rownames(independent))) walks[b, independent[b, ]] <- NA
  all_acc <- block_chains(walks, 1)
  if (length(none) > 0) {
    out[["acceptance_none"]] <- sprintf(
      "No proposal was accepted by the %s: the chain did not move there. Check the starting values, the prior and the proposals.",
      paste(none, collapse = "; ")
    )
  }
  if (length(all_acc) > 0) {
    out[["acceptance_all"]] <- sprintf(
      "Every proposal was accepted by the %s: its proposals may be too small to explore the posterior.",
      paste(all_acc, collapse = "; ")
    )
  }
  tab <- parameter_table(x, probs = 0.5)
  high <- which(tab$rhat > lim$rhat)
  # the weakly identified parameters, pointed to by the R-hat message only
  # when there are some
  weak <- weak_pairs(x)
  if (length(high) > 0) {
    out[["rhat"]] <- sprintf(
      "R-hat is above %s for %s: the chains have not mixed. Run longer chains (`iter`, or `update(fit, iter = )` to go on from this fit)%s.",
      lim$rhat, value_list(rownames(tab)[high], sprintf("%.3f", tab$rhat[high])),
      if (nrow(weak) > 0) sprintf("; %s barely identified by the data (see the warning on weak identification)", name_list(weak$parameter)) else ""
    )
  }
  min_ess <- lim$ess_per_chain * chains
  ess_message <- function(col, what, risk) {
    low <- which(tab[[col]] < min_ess)
    if (length(low) == 0) {
      return(NULL)
    }
    sprintf(
      "%s effective sample size is below %d per chain (%d for %d chain%s) for %s: %s may be unreliable. Run longer chains (`iter`, or `update(fit, iter = )`).",
      what, lim$ess_per_chain, min_ess, chains, plural(chains),
      value_list(rownames(tab)[low], sprintf("%.0f", tab[[col]][low])), risk
    )
  }
  out <- c(
    out,
    ess_bulk = ess_message("ess_bulk", "Bulk", "posterior means and medians"),
    ess_tail = ess_message("ess_tail", "Tail", "posterior quantiles and intervals")
  )
  if (nrow(weak) > 0) {
    out[["weak"]] <- weak_message(weak)
  }
  out
}

# "path update (chains 1, 2)" for every block whose rate is `value` in some
# chain.
block_chains <- function(rates, value) {
  hit <- !is.na(rates) & rates == value
  blocks <- rownames(rates)[rowSums(hit) > 0]
  vapply(blocks, function(b) {
    k <- which(hit[b, ])
    sprintf("%s update (chain%s %s)", block_label(b), plural(length(k)), paste(k, collapse = ", "))
  }, character(1), USE.NAMES = FALSE)
}

block_label <- function(row) sub(" \\(.*\\)$", "", row)

name_list <- function(x) paste(x, collapse = ", ")
value_list <- function(x, v) paste(sprintf("%s (%s)", x, v), collapse = ", ")

# Raises each problem of a fit as a warning of class
# "kesol_warning_diagnostics", as soon as the run is done.
warn_diagnostics <- function(x, call = NULL) {
  if (!isTRUE(getOption("KESOL.check_fit", TRUE))) {
    return(invisible(x))
  }
  for (msg in diagnostic_problems(x)) {
    warning(structure(
      class = c("kesol_warning_diagnostics", "kesol_warning", "warning", "condition"),
      list(message = msg, call = call)
    ))
  }
  invisible(x)
}

# Weak identification when only the first coordinate was observed: a shift
# of the hidden coordinate can be absorbed by drift parameters, which then
# move with the level of x2 (the mean of its latent values over the
# observation times) along a ridge the data cannot resolve. Reported are the
# free parameters whose posterior correlation with that level is near +1 or
# -1. (Correlations between parameters alone, such as an intercept with a
# slope, say nothing about the hidden coordinate and are not reported.)
weak_pairs <- function(x) {
  none <- data.frame(parameter = character(0), cor = numeric(0))
  if (is.null(x$latent) || !identical(x$data$coords, "x1") || dim(x$draws)[1] * dim(x$draws)[2] < 3) {
    return(none)
  }
  x2 <- grep("^x2\\[", dimnames(x$latent)[[3]])
  # means over the values of x2 without a slice of the latent array: a slice
  # copies it, and even one value at a time leaves the whole array's worth of
  # garbage behind before the collector runs
  level <- if (length(x2) == dim(x$latent)[3]) {
    as.vector(rowMeans(x$latent, dims = 2))
  } else {
    acc <- 0
    for (k in x2) acc <- acc + as.vector(x$latent[, , k])
    acc / length(x2)
  }
  if (!all(is.finite(level)) || stats::sd(level) == 0) {
    return(none)
  }
  pars <- fit_free_pars(x)
  r <- vapply(pars, function(v) {
    d <- as.vector(x$draws[, , v])
    if (!all(is.finite(d)) || stats::sd(d) == 0) NA_real_ else stats::cor(d, level)
  }, numeric(1))
  hit <- which(abs(r) >= diagnostic_limits$weak_cor)
  hit <- hit[order(-abs(r[hit]))]
  out <- data.frame(parameter = pars[hit], cor = unname(r[hit]), stringsAsFactors = FALSE)
  # for a built-in model, what its data identify (R/identification.R)
  attr(out, "identified") <- identified_note(x$settings$model, x$data$coords, x$settings$diffusion)
  out
}

weak_message <- function(weak) {
  one <- nrow(weak) == 1
  msg <- sprintf(
    "Weak identification with x1 observed only: %s %s with the hidden level of x2 (posterior correlation %s with its mean), so the data barely tell %s.",
    name_list(weak$parameter), if (one) "moves" else "move",
    name_list(sprintf("%.2f", weak$cor)),
    if (one) "its value from that level" else "their values from that level"
  )
  # a built-in model says which combinations its data identify and what to
  # fix; otherwise the parameters named are the ones to pin
  identified <- attr(weak, "identified") %||% sprintf(
    "A narrower prior on %s, or fixing %s, identifies the model.",
    if (one) "it" else "one of them", if (one) "it" else "one"
  )
  paste(msg, identified)
}

# Path and latent-point proposals that tuning made independent (correlation
# 0) while their acceptance rate stayed above the target: bolder proposals
# do not exist, and the high rate is no fault.
tuning_notes <- function(x) {
  if (!isTRUE(x$settings$tune)) {
    return(character(0))
  }
  acc <- x$acceptance
  per_chain <- function(a) vapply(seq_len(dim(a)[2]), function(k) mean(a[, k, ]), numeric(1))
  notes <- character(0)
  blocks <- list(
    list(key = "path_corr", acc = acc$path, what = "path"),
    list(key = "point_corr", acc = acc$latent, what = "hidden-value")
  )
  for (b in blocks) {
    if (is.null(b$acc)) next
    corr <- vapply(x$proposal, function(p) p[[b$key]], numeric(1))
    rate <- per_chain(b$acc)
    at <- which(corr == 0 & rate > tune_target[["high"]])
    if (length(at) == 0) next
    notes <- c(notes, sprintf(
      "The %s proposals reached their bound in chain%s %s: %s = 0 (independent proposals) and the acceptance rate (%s) is still above %s. Tuning cannot make them bolder; the high rate is fine.",
      b$what, plural(length(at)), paste(at, collapse = ", "), b$key,
      paste(sprintf("%.2f", rate[at]), collapse = ", "), tune_target[["high"]]
    ))
  }
  notes
}
