# Continuing a fit: every chain goes on from the state its last run ended in
# (parameters, values not observed, the bridge noise of every interval, the
# generator's state and the proposals), so that a fit run as n and then m
# more iterations has the draws of one run of n + m.

#' Continue a diffusion fit, or fit again with other arguments
#'
#' `update(fit, more = n)` runs every chain of `fit` for `n` more
#' iterations, from where it stopped: from its last parameters, values not
#' observed and imputed path, on its own random number stream, with its
#' tuned proposals. A fit of `iter = 2000` continued by `more = 3000` has the
#' same draws as a fit of `iter = 5000` with the same burn-in and pilot runs:
#' the burn-in stays that of the first run, counted from its start, and the
#' proposals those it tuned. (The defaults of `burnin` and of the pilot
#' runs' length depend on `iter`; give `burnin` and `tune` to compare the
#' two.) A partial fit (a run stopped early, see [estimate_diffusion()]) goes
#' on in the same way from what each chain had done: `update(fit)` completes
#' the run it was asked for, `update(fit, more = n)` adds `n` iterations to
#' it; a chain stopped in a pilot run runs that pilot run again from its
#' start, as the whole run would have.
#'
#' With any other argument, `update()` fits again: with the data as the fit
#' read them and its other arguments as their values were (both kept in the
#' fit, so that a fit made inside a function can be fitted again anywhere),
#' those given changed (new `spacing` or `time_unit` without new data
#' evaluate the fit's call where `update()` is called), as [stats::update()] does for
#' other models (`update(fit, chains = 8)`, `update(fit, iter = 10000, seed
#' = 2)`). `iter` is there, as in [estimate_diffusion()], the number of
#' iterations of the whole run, burn-in included.
#'
#' `update(fit, iter = n)` alone, which earlier releases read as `n` further
#' iterations, still does so with a warning of class
#' `"kesol_warning_deprecated"`: write `more = n` to continue, or give
#' `iter` with another argument to fit again.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param iter For a new fit: the number of iterations of each chain,
#'   burn-in included.
#' @param ... Arguments of [estimate_diffusion()] to fit again with.
#' @param more The number of further iterations of each chain (for a
#'   partial fit, beyond the run it was asked for; it may be left out).
#' @param progress Show a progress bar while the chains go on.
#' @param evaluate For a new fit: `FALSE` returns the call instead of
#'   evaluating it.
#' @return The continued fit, a `kesol_fit` of the iterations of both runs,
#'   checked by the same diagnostics as a new fit; or the new fit.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 2000, burnin = 1000,
#'                           chains = 2, seed = 3)
#' longer <- update(fit, more = 2000)   # 2000 more iterations per chain
#' dim(as.array(longer))
#' @importFrom stats update vcov confint logLik
#' @export
update.kesol_fit <- function(object, iter = NULL, ..., more = NULL, progress = interactive(), evaluate = TRUE) {
  call <- caller_call(0)
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras) > 0 && (is.null(names(extras)) || any(!nzchar(names(extras))))) {
    abort_arg("...", "`update()` takes the arguments of `estimate_diffusion()` by name, such as `chains = 3`.", call)
  }
  if (!is.null(more)) {
    if (!is.null(iter) || length(extras) > 0) {
      abort_arg("more", paste(
        "`more` continues the chains of this fit and cannot be given with other arguments,",
        "which fit again (`iter` is then the length of the new run)."
      ), call)
    }
    return(continue_fit(object, more, progress, call))
  }
  if (length(extras) == 0) {
    if (!is.null(iter)) {
      warning_kesol(sprintf(
        "`update(fit, iter = %s)` alone is deprecated: it runs %s more iterations per chain, as before; write `more = %s` for that. Beside other arguments, `iter` is the length of a new run, as in estimate_diffusion().",
        format(iter), format(iter), format(iter)
      ), call = call, class = "kesol_warning_deprecated", old = "iter", new = "more")
    }
    return(continue_fit(object, iter, progress, call))
  }
  refit(object, iter, extras, parent.frame(), evaluate)
}

# A new fit with the fit's arguments, those in `extras` (expressions of the
# caller's frame `env`) and `iter` changed. The fit keeps its arguments by
# value (`args`); they are bound in a frame of their own, above the
# caller's, so that the new call names them and not their values. A fit of
# an earlier release, without them, has its call evaluated in `env`.
refit <- function(object, iter, extras, env, evaluate) {
  new_call <- stats::getCall(object)
  if (!is.null(iter)) new_call$iter <- iter
  for (nm in names(extras)) new_call[[nm]] <- extras[[nm]]
  if (!evaluate) {
    return(new_call)
  }
  args <- object$args
  # a fit of an earlier release, or other data or times asked for without
  # new data: the call evaluated where update() was called
  reread <- c("spacing", "dt", "time_unit")
  if (is.null(args) || is.null(object$job$data) ||
    (any(names(extras) %in% reread) && !"obs" %in% names(extras))) {
    return(eval(new_call, env))
  }
  # the values of the call's variables and of the new arguments, bound in a
  # frame of their own that the call names; constants stay in the call
  values <- lapply(extras, eval, envir = env)
  if (!is.null(iter)) values$iter <- iter
  if (!"obs" %in% names(values)) {
    # the data as the fit read them
    values$obs <- structure(object$job$data, class = "kesol_observations")
  }
  args[names(values)] <- values
  frame <- list2env(args, parent = env)
  frame$estimate_diffusion <- estimate_diffusion
  new_call[[1]] <- quote(estimate_diffusion)
  for (nm in names(args)) new_call[[nm]] <- as.name(nm)
  eval(new_call, frame)
}

# The fit with every chain run on to iteration `job$iter + iter`.
continue_fit <- function(fit, iter, progress, call) {
  job <- fit$job
  if (is.null(job) || is.null(fit$resume)) {
    abort_arg("object", "This fit holds no state to continue from; fit it again with `estimate_diffusion()`.", call)
  }
  if (!identical(job$keep_latent %||% "all", "all")) {
    abort_arg("object", sprintf(
      "A fit with `keep_latent = \"%s\"` cannot be continued: its summary of the values not observed cannot take further draws. Fit again with a larger `iter`.",
      job$keep_latent
    ), call)
  }
  if (is.null(iter) && is.null(fit$partial)) {
    abort_arg("more", "`more`, the number of further iterations, is needed to continue a whole fit (`update(fit, more = 1000)`).", call)
  }
  more <- if (is.null(iter)) 0L else {
    check_number(iter, "more", call, min = 1, max = .Machine$integer.max - 1 - job$iter,
      whole = TRUE, what = "a single whole number >= 1"
    )
  }
  progress <- check_flag(progress, "progress", call)
  job$iter <- as.integer(job$iter + more)
  chains <- job$chains
  records <- chain_records(fit)
  resume <- lapply(seq_len(chains), function(k) {
    records[[k]]$resume %||% list(stage = "not started", rng = fit$seeds[[k]])
  })
  if (any(vapply(resume, function(r) is.null(r$rng), logical(1)))) {
    abort_arg("object", "A chain of this fit never started and its random number stream is unknown; fit it again.", call)
  }
  check_job_size(job, call)
  runs <- run_chains(job, chains, progress, resume = resume)
  merged <- lapply(seq_len(chains), function(k) merge_run(records[[k]], runs[[k]], job))
  attr(merged, "stopped") <- attr(runs, "stopped")
  mcall <- fit$call
  mcall$iter <- job$iter
  mcall$burnin <- job$burnin
  out <- finish_chains(merged, job, call, mcall, seeds = fit$seeds)
  # the call says the run's length and burn-in
  out$args <- fit$args
  out$args[c("iter", "burnin")] <- NULL
  check_fit_end(out, call)
}

# Each chain's whole record: a partial fit keeps them; a whole fit's are
# taken from its arrays.
chain_records <- function(fit) {
  if (!is.null(fit$partial)) {
    # fresh boxes: continuing the fit must leave its own records as they are
    return(lapply(fit$partial$runs, function(r) {
      if (!is.null(r) && is.environment(r$latent)) r$latent <- record_box(r$latent$x)
      r
    }))
  }
  d <- dim(fit$draws)
  pars <- dimnames(fit$draws)[[3]]
  col <- function(a, k) if (!is.null(a)) a[, k]
  slab <- function(a, k) {
    if (!is.null(a)) matrix(a[, k, ], ncol = dim(a)[3], dimnames = list(NULL, dimnames(a)[[3]]))
  }
  acc <- fit$acceptance
  lapply(seq_len(d[2]), function(k) {
    list(
      chain = k, draws = slab(fit$draws, k), warmup = slab(fit$warmup, k),
      latent = record_box(if (!is.null(fit$latent)) unname(slab(fit$latent, k))),
      diffusion_acc = col(acc$diffusion, k), drift_acc = col(acc$drift, k),
      nc_acc = col(acc$diffusion_nc, k), ind_acc = col(acc$diffusion_ind, k),
      proposal = fit$proposal[[k]], tuning = fit$tuning[[k]],
      stage = "main", done = fit$resume[[k]]$done, resume = fit$resume[[k]]
    )
  })
}

# A chain's record of its runs so far (`old`) followed by that of its
# continuation (`new`). A chain stopped in tuning or never started ran its
# continuation from the start: `new` is all of it.
merge_run <- function(old, new, job) {
  if (is.null(new)) {
    return(old)
  }
  if (is.null(old) || !identical(old$stage, "main")) {
    return(new)
  }
  if (is.null(new$resume)) {
    # the continuation failed before it ran: the chain keeps what it had
    old$stopped <- new$stopped
    return(old)
  }
  both <- function(a, b) {
    if (is.null(a) && is.null(b)) NULL else if (is.matrix(a) || is.matrix(b)) rbind(a, b) else c(a, b)
  }
  counts <- old$resume$counts
  add <- new$counts
  counts <- list(
    path = counts$path + add$path, point = counts$point + add$point,
    iter = counts$iter + add$iter, block = counts$block + add$block,
    path_iter = (counts$path_iter %||% counts$iter) + (add$path_iter %||% add$iter),
    rho = if (!is.null(counts$rho) && !is.null(add$rho)) counts$rho + add$rho,
    noise = if (!is.null(counts$noise) && !is.null(add$noise)) counts$noise + add$noise
  )
  out <- new
  out$draws <- rbind(old$draws, new$draws)
  out$warmup <- both(old$warmup, new$warmup)
  out$latent <- record_box(both(take_record(old$latent), take_record(new$latent)))
  out$diffusion_acc <- both(old$diffusion_acc, new$diffusion_acc)
  out$drift_acc <- both(old$drift_acc, new$drift_acc)
  out$nc_acc <- both(old$nc_acc, new$nc_acc)
  out$ind_acc <- both(old$ind_acc, new$ind_acc)
  # the path moves' rates over the iterations they ran in (NA if none)
  path_rate <- function(acc) if (counts$path_iter > 0) acc / counts$path_iter else rep(NA_real_, length(acc))
  out$path_acc <- matrix(path_rate(counts$path), 1)
  out$latent_acc <- if (length(counts$point) > 0) matrix(path_rate(counts$point), 1)
  out$block_acc <- if (job$kernel %in% c("collapse", "interweave") && length(counts$block) == 2 && counts$block[2] > 0) {
    counts$block[1] / counts$block[2]
  }
  # the walks on atanh(rho): accepted over tried, both runs together (a
  # record without the counts keeps the continuation's own rate)
  if (!is.null(counts$rho)) out$rho_acc <- if (counts$rho[2] > 0) counts$rho[1] / counts$rho[2]
  # the joint walks of (log sigma_k, log tau_k) likewise
  if (!is.null(counts$noise) && any(counts$noise[c(2, 4)] > 0)) {
    out$noise_acc <- counts$noise[c(1, 3)] / pmax(counts$noise[c(2, 4)], 1)
  }
  out$counts <- counts
  out$resume$counts <- counts
  out$proposal <- old$proposal
  out$tuning <- old$tuning
  out
}
