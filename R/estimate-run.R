# One run of the sampler: its settings for the library, the call, and the
# records it returns.

# How a run reports progress: `show` it or not, the bar's `label` (NULL for
# none) and an R `handler` called with the iterations done (NULL: a cli bar).
run_progress <- function(show = FALSE, label = NULL, handler = NULL) {
  list(show = show, label = label, handler = handler)
}

# The settings of one run of `n_iter` iterations from `state` with `proposal`,
# keeping every `keep`-th state and record: the list the library reads.
run_settings <- function(job, state, proposal, n_iter, keep, progress = run_progress()) {
  list(
    observations = job$obs, obs_spacing = job$dt, points_per_interval = job$m,
    num_iter = as.integer(n_iter), model = job$model,
    init = matrix(unname(state$params), 1),
    fixed_index = as.integer(job$fixed_index), fixed_value = as.double(job$fixed_value),
    drift_free = job$drift_free, diff_free = job$diff_free,
    diff_prior_mean = job$prior$diff_mean, diff_prior_cov = job$prior$diff_cov,
    diff_prop_cov = proposal$diff_cov,
    latent_init = if (job$both_observed) matrix(0, 1, 1) else matrix(state$latent, ncol = 1),
    drift_prior_mean = job$prior$drift_mean, drift_prior_cov = job$prior$drift_cov,
    drift_prop_cov = proposal$drift_cov, drift_method = job$method_code,
    latent_start_mean = job$latent$mean, latent_start_var = job$latent$var,
    path_corr = proposal$path_corr, point_corr = proposal$point_corr,
    keep_step = as.integer(keep), progress = isTRUE(progress$show),
    progress_label = progress$label, progress_handler = progress$handler
  )
}

# One run of the sampler. Returns the kept states (named by parameter), the
# iteration of every kept state and record, and the acceptance records.
run_sampler <- function(job, state, proposal, n_iter, keep, progress = run_progress(),
                        keep_latent = job$keep_latent %||% "all") {
  if (job$sampler == "general") {
    return(run_series(job, state, proposal, n_iter, keep, progress, keep_latent = keep_latent))
  }
  if (isTRUE(progress$show)) on.exit(native_progress_cleanup(), add = TRUE)
  res <- native_estimate(run_settings(job, state, proposal, n_iter, keep, progress))
  colnames(res$states) <- job$pars
  list(
    states = res$states,
    state_index = (seq_len(nrow(res$states)) - 1L) * keep,
    record_index = (seq_len(nrow(res$path_acc)) - 1L) * keep,
    path = res$path_acc, latent = res$latent, latent_acc = res$latent_acc,
    diffusion_acc = res$diffusion_acc, drift_acc = res$drift_acc
  )
}

# The state a run ended in, to start the next one from.
# Each run draws its bridge noise afresh; only a continued chain takes it.
last_state <- function(run) {
  if (!is.null(run$final)) {
    return(run$final[c("params", "latent")])
  }
  list(
    params = run$states[nrow(run$states), ],
    latent = if (is.null(run$latent)) NULL else run$latent[nrow(run$latent), ]
  )
}
