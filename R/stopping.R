# The end of a run of estimate_diffusion(): the fit of the chains' records,
# or, for a run stopped early, a partial fit of the iterations done.
#
# A run stops early on an interrupt (Ctrl-C, Esc), on a time limit, on an
# error of R code it called (a progress handler), on a failed chain (an
# error of the library, a state that is not finite, a worker that died). The
# partial fit keeps the largest block of draws the chains offer: the chains
# that reached a common number of kept draws, cut to that number, chosen to
# keep the most draws in all. It is returned with a warning after an
# interrupt; after an error, the error is raised with the fit in its element
# `fit` (the condition R raised, such as a time limit, is raised unchanged).

finish_chains <- function(runs, job, call, mcall, seeds = attr(runs, "seeds")) {
  warn_rescaled(runs, job, call)
  stop <- stop_reason(runs)
  if (is.null(stop)) {
    return(new_fit(runs, job, call = mcall, seeds = seeds))
  }
  # the chains' whole records, to continue them from (see continue_fit()):
  # their latent draws taken out of their boxes, since the cut copies them
  whole <- lapply(runs, function(r) {
    if (is.null(r)) return(NULL)
    r$latent <- take_record(r$latent)
    r
  })
  lengths <- vapply(runs, function(r) NROW(r$draws), integer(1))
  # a run stopped in its burn-in offers its warm-up draws instead
  warm <- all(lengths == 0)
  keep <- partial_block(if (warm) vapply(runs, function(r) NROW(r$warmup), integer(1)) else lengths)
  kept_runs <- lapply(whole[keep$chains], function(r) {
    r$latent <- record_box(r$latent)
    r <- cut_run(r, if (warm) 0L else keep$draws, warmup = if (warm) keep$draws)
    r$draws <- r$draws %||% matrix(numeric(0), 0, length(job$pars), dimnames = list(NULL, job$pars))
    r
  })
  fit <- new_fit(kept_runs, job, call = mcall, partial = TRUE, seeds = seeds)
  fit$resume <- lapply(whole, function(r) r$resume)
  fit$partial <- list(
    runs = lapply(whole, function(r) {
      if (!is.null(r)) r$latent <- record_box(r$latent)
      r
    }),
    reason = stop$reason, message = stop$message, condition = stop$condition,
    chains = data.frame(
      chain = seq_along(runs),
      stage = vapply(runs, function(r) r$stage %||% "not started", character(1)),
      iterations = vapply(runs, function(r) as.integer(r$done %||% 0L), integer(1)),
      draws = lengths, kept = seq_along(runs) %in% keep$chains
    )
  )
  note <- partial_summary(fit)
  if (stop$reason == "interrupt") {
    warn_partial(paste0("The run was interrupted: ", note), call)
    return(fit)
  }
  if (stop$engine) {
    abort_kesol(
      paste0(
        engine_message(stop$condition, "sampler", stop$where, stop$move, job = job),
        "\nThe partial fit of the iterations done is the element `fit` of this error."
      ),
      class = "kesol_error_engine", call = call, parent = stop$condition, fit = fit
    )
  }
  warn_partial(paste0(
    sprintf("The run stopped with an error (%s): ", stop$message), note,
    " The fit is the element `fit` of the error."
  ), call)
  cond <- stop$condition
  cond$fit <- fit
  base::stop(cond)
}

# Why the chains stopped, or NULL when every chain ran to its end: the first
# failure of a chain (in chain order), else a condition met in this session
# while the chains ran, else the first interrupt; chains stopped because
# another one stopped are not a reason.
stop_reason <- function(runs) {
  conds <- lapply(runs, function(r) r$stopped)
  here <- attr(runs, "stopped")
  own <- !vapply(conds, function(c) is.null(c) || inherits(c, "kesol_cancelled"), logical(1))
  is_interrupt <- function(c) inherits(c, "interrupt")
  errors <- which(own & !vapply(conds, is_interrupt, logical(1)))
  k <- NULL
  cond <- if (length(errors)) {
    k <- errors[1]
    conds[[k]]
  } else if (!is.null(here)) {
    here
  } else if (any(own)) {
    k <- which(own)[1]
    conds[[k]]
  }
  if (is.null(cond) && !any(vapply(runs, is.null, logical(1)))) {
    return(NULL)
  }
  if (is.null(cond)) cond <- cancelled()
  run <- if (!is.null(k)) runs[[k]]
  interrupt <- is_interrupt(cond)
  list(
    condition = cond,
    reason = if (interrupt) "interrupt" else if (grepl("time limit", conditionMessage(cond))) "time limit" else "error",
    message = if (interrupt) "interrupt" else conditionMessage(cond),
    engine = inherits(cond, "C++Error"),
    move = run$stop_move,
    where = if (!is.null(run)) {
      paste0(
        if (length(runs) > 1) sprintf("in chain %d ", run$chain) else "",
        if (identical(run$stage, "tuning")) "in a pilot run" else sprintf("at iteration %d", run$done + 1L)
      )
    }
  )
}

# The chains and the number of draws of the partial fit: the common length
# that keeps the most draws (ties to the longer one), and the chains that
# reached it; the first chain, with no draws, when none has any.
partial_block <- function(lengths) {
  sizes <- sort(unique(lengths[lengths > 0]), decreasing = TRUE)
  if (length(sizes) == 0) {
    return(list(chains = 1L, draws = 0L))
  }
  total <- vapply(sizes, function(l) l * sum(lengths >= l), numeric(1))
  l <- sizes[which.max(total)]
  list(chains = which(lengths >= l), draws = as.integer(l))
}

# A chain's record cut to its first `n` kept draws (and their 0/1 records).
cut_run <- function(run, n, warmup = NULL) {
  rows <- seq_len(n)
  if (!is.null(warmup) && !is.null(run$warmup)) run$warmup <- run$warmup[seq_len(warmup), , drop = FALSE]
  take <- function(x) {
    if (is.null(x)) {
      return(NULL)
    }
    if (is.matrix(x)) x[rows, , drop = FALSE] else x[rows]
  }
  run$draws <- take(run$draws)
  run$latent <- record_box(take(take_record(run$latent)))
  run$diffusion_acc <- take(run$diffusion_acc)
  run$drift_acc <- take(run$drift_acc)
  run$nc_acc <- take(run$nc_acc)
  run$ind_acc <- take(run$ind_acc)
  run
}

# One sentence on what the partial fit holds.
partial_summary <- function(fit) {
  p <- fit$partial
  tab <- p$chains
  kept <- tab$chain[tab$kept]
  n <- dim(fit$draws)[1]
  if (n == 0) {
    w <- NROW(fit$warmup)
    return(sprintf(
      "it stopped before any draw was kept (%s)%s. `update()` continues it.",
      paste(sprintf("chain %d: %s", tab$chain, tab$stage), collapse = ", "),
      if (w > 0) sprintf("; it keeps %d warm-up draw%s per chain (`as.array()`)", w, plural(w)) else ""
    ))
  }
  sprintf(
    "the fit is partial, with %d draw%s of %s (out of %d per chain in a whole run); `update()` continues it.",
    n, plural(n),
    if (nrow(tab) == 1) "the chain" else sprintf("chain%s %s", plural(length(kept)), paste(kept, collapse = ", ")),
    fit$settings$iter %/% fit$settings$thin - fit$settings$burnin %/% fit$settings$thin
  )
}

# The line print() and summary() show for a partial fit.
partial_note <- function(x) {
  if (is.null(x$partial)) {
    return(character())
  }
  what <- switch(x$partial$reason,
    interrupt = "interrupted",
    `time limit` = "stopped by a time limit",
    sprintf("stopped by an error (%s)", x$partial$message)
  )
  sprintf("PARTIAL FIT: the run was %s; %s", what, partial_summary(x))
}

warn_partial <- function(message, call) {
  warning(structure(
    class = c("kesol_warning_partial", "kesol_warning", "warning", "condition"),
    list(message = message, call = call)
  ))
}
