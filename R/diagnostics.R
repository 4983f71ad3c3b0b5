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
  hidden <- isTRUE(x$data$n_missing > 0)
  # Every proposal accepted is a fault of a random walk whose steps are too
  # small; independent path or latent-point proposals (correlation 0) may
  # well be accepted every time.
  independent <- rbind(
    "path (per interval)" = vapply(x$proposal, function(p) p$path_corr == 0, logical(1)),
    "latent x2 (per point)" = vapply(x$proposal, function(p) isTRUE(p$point_corr == 0), logical(1))
  )
  walks <- rates
  for (b in intersect(rownames(walks), rownames(independent))) walks[b, independent[b, ]] <- NA
  # an independence proposal close to the posterior may well be accepted
  # every time
  walks[rownames(walks) == "diffusion (independence)", ] <- NA
  all_acc <- block_chains(walks, 1)
  if (length(none) > 0) {
    out[["acceptance_none"]] <- paste(vapply(none, function(b) {
      sprintf("No proposal was accepted by the %s: %s", b$label, move_advice(b$row, "none", rates, b$chains, hidden))
    }, character(1)), collapse = " ")
  }
  if (length(all_acc) > 0) {
    out[["acceptance_all"]] <- paste(vapply(all_acc, function(b) {
      sprintf("Every proposal was accepted by the %s: %s", b$label, move_advice(b$row, "all", rates, b$chains, hidden))
    }, character(1)), collapse = " ")
  }
  tab <- parameter_table(x, probs = 0.5)
  high <- which(tab$rhat > lim$rhat)
  # the weakly identified parameters, pointed to by the R-hat message only
  # when there are some
  weak <- weak_pairs(x)
  weak_names <- unique(c(weak$parameter, attr(weak, "sign")$parameters))
  if (length(high) > 0) {
    out[["rhat"]] <- sprintf(
      "R-hat is above %s for %s: the chains have not mixed. Run longer chains (`iter`, or `update(fit, more = )` to go on from this fit)%s.",
      lim$rhat, value_list(rownames(tab)[high], sprintf("%.3f", tab$rhat[high])),
      if (length(weak_names) > 0) sprintf("; %s barely identified by the data (see the warning on weak identification)", name_list(weak_names)) else ""
    )
  }
  min_ess <- lim$ess_per_chain * chains
  ess_message <- function(col, what, risk) {
    low <- which(tab[[col]] < min_ess)
    if (length(low) == 0) {
      return(NULL)
    }
    sprintf(
      "%s effective sample size is below %d per chain (%d for %d chain%s) for %s: %s may be unreliable. Run longer chains (`iter`, or `update(fit, more = )`).",
      what, lim$ess_per_chain, min_ess, chains, plural(chains),
      value_list(rownames(tab)[low], sprintf("%.0f", tab[[col]][low])), risk
    )
  }
  out <- c(
    out,
    ess_bulk = ess_message("ess_bulk", "Bulk", "posterior means and medians"),
    ess_tail = ess_message("ess_tail", "Tail", "posterior quantiles and intervals")
  )
  if (length(weak_names) > 0) {
    out[["weak"]] <- weak_message(weak)
  }
  out
}

# Every move (row of the acceptance table) whose rate is `value` in some
# chain: its row, those chains and its label, "path update (chains 1, 2)".
block_chains <- function(rates, value) {
  hit <- !is.na(rates) & rates == value
  blocks <- rownames(rates)[rowSums(hit) > 0]
  lapply(blocks, function(b) {
    k <- which(hit[b, ])
    list(row = b, chains = k, label = sprintf("%s (chain%s %s)", move_label(b), plural(length(k)),
      paste(k, collapse = ", ")))
  })
}

# The moves by their rows in the acceptance table: the name a warning gives
# each, and what the user can do when none or all of its proposals are
# accepted.
move_help <- list(
  "path (per interval)" = list(
    name = "path update",
    none = "the imputed path did not move. Its proposals are too bold for the data: raise `proposal$path_corr` toward 1 for smaller moves (or tune, `tune = TRUE`), and check the starting values and the prior.",
    all = "its proposals may be too small to explore the posterior: lower `proposal$path_corr`, or tune (`tune = TRUE`)."
  ),
  hidden = list(
    name = "update of the hidden values",
    none = "the hidden values did not move. Raise `proposal$point_corr` toward 1 for smaller moves (or tune, `tune = TRUE`), and check their starting values (`hidden$init`) and the prior.",
    all = "its proposals may be too small to explore the posterior: lower `proposal$point_corr`, or tune (`tune = TRUE`)."
  ),
  "diffusion" = list(
    name = "diffusion update",
    none = "its random walk of sigma is too bold: make its steps smaller (`proposal$diff_cov`) or tune (`tune = TRUE`), and check the starting values and the prior of sigma.",
    all = "the steps of its random walk of sigma may be too small to explore the posterior: make `proposal$diff_cov` larger, or tune (`tune = TRUE`)."
  ),
  "diffusion (standardized)" = list(
    name = "standardized diffusion update",
    none = "its random walk of sigma (the hidden values held on sigma's scale) is too bold: make its steps smaller (`proposal$diff_nc_cov`) or tune (`tune = TRUE`), and check the starting values and the prior of sigma.",
    all = "the steps of its random walk of sigma may be too small to explore the posterior: make `proposal$diff_nc_cov` larger, or tune (`tune = TRUE`)."
  ),
  "diffusion (independence)" = list(
    name = "independence diffusion update",
    none = "its proposal of sigma is a Gaussian fitted to the pilot runs' draws of log sigma, and the chain has left the region where the pilot runs were. Tune with longer pilot runs (`tune = 1000`, say) or run longer chains; while R-hat is above its limit the chains have not settled yet.",
    # with values not observed: sigma given the hidden values held on its
    # scale is narrower than sigma's posterior, which the proposal follows
    none_hidden = "its proposal of sigma follows the posterior of sigma (fitted to the pilot runs' draws), but it moves sigma with the hidden values held on sigma's scale, and given those values sigma is often known far more narrowly, so with values hidden this move is seldom accepted. It costs little; nothing needs to be done unless R-hat or the effective sample sizes of sigma1 or sigma2 warn too, and then longer chains (`iter`, or `update(fit, iter = )`) are the remedy."
  ),
  "blocks of hidden values" = list(
    name = "block moves of the hidden values",
    none = "make the blocks shorter (`proposal$block_size`) or keep more of their deviation (`proposal$block_corr` toward 1), or tune (`tune = TRUE`).",
    all = "its proposals may be too small to explore the posterior: make the blocks longer (`proposal$block_size`) or lower `proposal$block_corr`, or tune (`tune = TRUE`)."
  ),
  "drift" = list(
    name = "drift update",
    none = "make its steps smaller (`proposal$drift_cov`) or tune (`tune = TRUE`), and check the starting values and the prior of the drift.",
    all = "its steps may be too small to explore the posterior: make `proposal$drift_cov` larger, or tune (`tune = TRUE`)."
  )
)

move_key <- function(row) {
  if (row %in% c("latent x2 (per point)", "hidden values (per time)")) "hidden" else row
}

move_label <- function(row) move_help[[move_key(row)]]$name %||% paste(sub(" \\(.*\\)$", "", row), "update")

# What a warning on the move of row `row` says after its name (`hidden`: the
# data have values not observed): for a sigma
# move that accepted nothing, first whether sigma's other moves moved it in
# those chains (sigma then still moved, and only that move failed).
move_advice <- function(row, kind, rates, chains, hidden = FALSE) {
  help <- move_help[[move_key(row)]]
  advice <- (if (hidden) help[[paste0(kind, "_hidden")]]) %||% help[[kind]] %||%
    "check the starting values, the prior and the proposals."
  sigma_rows <- c("diffusion", "diffusion (standardized)", "diffusion (independence)")
  if (kind == "none" && row %in% sigma_rows) {
    others <- intersect(setdiff(sigma_rows, row), rownames(rates))
    moved <- others[vapply(others, function(o) all(rates[o, chains] > 0), logical(1))]
    if (length(moved) > 0) {
      advice <- sprintf("only this move of sigma failed, %s moved it. %s",
        and_list(paste("the", vapply(moved, move_label, character(1)))),
        paste0(toupper(substring(advice, 1, 1)), substring(advice, 2)))
    }
  }
  advice
}

name_list <- function(x) paste(x, collapse = ", ")
and_list <- function(x) if (length(x) < 2) paste(x) else paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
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

# Weak identification when only the first coordinate was observed: the
# hidden coordinate can be shifted (and for "OU", or a drift of one's own,
# scaled, sign included) with drift parameters absorbing the change, which
# then move with the level of x2 (the mean of its latent values over the
# observation times) or with its scale (their standard deviation) along a
# ridge the data cannot resolve. Reported are the free parameters whose
# posterior correlation with that level, or else with that scale, is near +1
# or -1 (column `with`), and, for "OU", a sign of x2 that the draws take
# both ways (attribute "sign": theta2 > 0 in a share of the draws away from
# 0 and 1). (Correlations between parameters alone, such as an intercept
# with a slope, say nothing about the hidden coordinate and are not
# reported.)
weak_pairs <- function(x) {
  none <- data.frame(parameter = character(0), cor = numeric(0), with = character(0))
  if (is.null(x$latent) || !identical(x$data$coords, "x1") || dim(x$draws)[1] * dim(x$draws)[2] < 3) {
    return(none)
  }
  model <- x$settings$model
  x2 <- grep("^x2\\[", dimnames(x$latent)[[3]])
  # means over the values of x2 without a slice of the latent array: a slice
  # copies it, and even one value at a time leaves the whole array's worth of
  # garbage behind before the collector runs
  acc <- acc2 <- 0
  for (k in x2) {
    v <- as.vector(x$latent[, , k])
    acc <- acc + v
    acc2 <- acc2 + v * v
  }
  level <- acc / length(x2)
  spread <- sqrt(pmax(acc2 / length(x2) - level^2, 0))
  if (!all(is.finite(level)) || stats::sd(level) == 0) {
    return(none)
  }
  pars <- fit_free_pars(x)
  cor_with <- function(z) {
    vapply(pars, function(v) {
      d <- as.vector(x$draws[, , v])
      if (!all(is.finite(d)) || stats::sd(d) == 0 || stats::sd(z) == 0) NA_real_ else stats::cor(d, z)
    }, numeric(1))
  }
  r <- cor_with(level)
  hit <- which(abs(r) >= diagnostic_limits$weak_cor)
  hit <- hit[order(-abs(r[hit]))]
  out <- data.frame(parameter = pars[hit], cor = unname(r[hit]), with = rep("level", length(hit)),
    stringsAsFactors = FALSE)
  # the scale of x2 is identified for "FHN" and "FHN5" (x2's coefficient is
  # tied to x1's) and for "CIR"; not for "OU" nor, in general, for a drift of
  # one's own
  if (!is.character(model) || identical(model, "OU")) {
    rs <- cor_with(spread)
    hs <- setdiff(which(abs(rs) >= diagnostic_limits$weak_cor), hit)
    hs <- hs[order(-abs(rs[hs]))]
    out <- rbind(out, data.frame(parameter = pars[hs], cor = unname(rs[hs]),
      with = rep("scale", length(hs)), stringsAsFactors = FALSE))
  }
  d <- x$draws
  par <- stats::setNames(colMeans(matrix(d, ncol = dim(d)[3])), dimnames(d)[[3]])
  fixed <- names(x$settings$fixed)
  if (identical(model, "OU") && "theta2" %in% pars && hidden_sign_free(model, par, fixed)) {
    share <- mean(as.vector(d[, , "theta2"]) > 0)
    if (min(share, 1 - share) >= 0.05) {
      attr(out, "sign") <- list(share = share, parameters = intersect(c("theta2", "theta3"), pars))
    }
  }
  # for a built-in model, what its data identify (R/identification.R)
  attr(out, "identified") <- identified_note(model, x$data$coords, fixed, par,
                                             x$settings$diffusion)
  out
}

weak_message <- function(weak) {
  moves <- function(rows) if (nrow(rows) == 1) "moves" else "move"
  level <- weak[weak$with == "level", , drop = FALSE]
  scale <- weak[weak$with == "scale", , drop = FALSE]
  sign <- attr(weak, "sign")
  parts <- c(
    if (nrow(level) > 0) sprintf("%s %s with the hidden level of x2 (posterior correlation %s with its mean)",
      name_list(level$parameter), moves(level), name_list(sprintf("%.2f", level$cor))),
    if (nrow(scale) > 0) sprintf("%s %s with the scale of x2 (posterior correlation %s with the standard deviation of its values)",
      name_list(scale$parameter), moves(scale), name_list(sprintf("%.2f", scale$cor))),
    if (!is.null(sign)) sprintf("the sign of x2 is not fixed by the data: theta2 > 0 in %.0f%% of the draws, and %s %s sign with x2",
      100 * sign$share, name_list(sign$parameters), if (length(sign$parameters) == 1) "changes" else "change")
  )
  named <- unique(c(weak$parameter, sign$parameters))
  one <- length(named) == 1
  msg <- sprintf(
    "Weak identification with x1 observed only: %s, so the data barely tell %s from the %s of x2.",
    paste(parts, collapse = "; "),
    if (one) "its value" else "their values",
    and_list(c(if (nrow(level) > 0) "level", if (nrow(scale) > 0) "scale", if (!is.null(sign)) "sign"))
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
