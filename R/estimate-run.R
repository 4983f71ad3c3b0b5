# One run of the sampler: how it reports progress, the call, and the state
# it ended in.

# How a run reports progress: `show` it or not, the bar's `label` (NULL for
# none) and an R `handler` called with the iterations done (NULL: a cli bar).
run_progress <- function(show = FALSE, label = NULL, handler = NULL) {
  list(show = show, label = label, handler = handler)
}

# One run of the sampler (the general engine; see run_series()).
run_sampler <- function(job, state, proposal, n_iter, keep, progress = run_progress(),
                        keep_latent = job$keep_latent %||% "all") {
  run_series(job, state, proposal, n_iter, keep, progress, keep_latent = keep_latent)
}

# The state a run ended in, to start the next one from.
last_state <- function(run) run$final
