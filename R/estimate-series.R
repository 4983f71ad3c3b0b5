# Estimation by the general sampler, which takes several series, times of any
# spacing and values missing anywhere: the job's part for it, one run, and the
# run's records in the form the chains keep.

# The sampler's view of the data: per series its times (or its spacing), values (0 where not
# observed; the sampler ignores them), mask and grid points; the values not
# observed in the order the sampler keeps them, with their starting values;
# and which acceptance counts of the point moves belong to interior times.
series_job <- function(data, grid, init, start_mean, start_var) {
  series <- Map(function(s, m) {
    values <- s$values
    values[!s$observed & !(s$measured %||% FALSE)] <- 0
    # equally spaced series give the sampler their spacing itself, not the
    # differences of their times, which can be off by a rounding
    spacing <- if (!is.null(data$dt)) list(delta = rep(data$dt, length(s$time) - 1)) else list(time = s$time)
    c(
      spacing, list(values = unname(values), observed = unname(s$observed), points = m),
      if (!is.null(s$measured)) list(measured = unname(s$measured))
    )
  }, data$series, grid)
  missing <- missing_values(data)
  # which unknown values are states at a measurement with error
  if (any(vapply(data$series, function(s) !is.null(s$measured), logical(1)))) {
    missing$measured <- unlist(lapply(data$series, function(s) t(s$measured)[t(!s$observed)]))
  }
  # one point move per (series, time) with a value not observed
  points <- unique(missing[c("series", "index", "time")])
  last <- vapply(data$series, function(s) length(s$time), integer(1))[match(points$series, data$labels)]
  list(
    series = series, missing = missing, points = points,
    interior = points$index > 1 & points$index < last,
    latent_init = init, start_mean = start_mean, start_var = start_var
  )
}

# Starting values of the values not observed, in the sampler's order: one
# number for all, one per value, or by default the interpolation of
# default_missing_init() (a coordinate observed nowhere starts at `fallback`).
series_latent_init <- function(data, init, fallback, positive, call) {
  missing <- missing_values(data)
  m <- nrow(missing)
  if (is.null(init)) {
    start <- default_missing_init(data, fallback)
    return(unlist(lapply(seq_along(data$series), function(i) {
      t(start[[i]])[t(!data$series[[i]]$observed)]
    })))
  }
  check_vector(init, "hidden$init", call, len = m, recycle = TRUE, positive = positive)
}

# Diffusion coefficient of coordinate k from the quadratic variation over the
# intervals whose ends both observe it, in all series; 1 when there are none.
qv_sigma_series <- function(data, k, sqrt_diffusion) {
  s <- raw_qv_sigma(data, k, sqrt_diffusion)
  if (is.finite(s) && s > 0) s else 1
}

# The problem of one run of `n_iter` iterations from `state` with `proposal`:
# states s with s %% keep == 0 and s > burnin are kept.
series_problem <- function(job, state, proposal, n_iter, keep, burnin, progress,
                           keep_latent = job$keep_latent %||% "all", first_iter = 0L,
                           warmup_thin = 0L) {
  sj <- job$series_job
  p <- job$p
  params <- unname(state$params)
  series <- sj$series
  interweave <- job$kernel %in% c("collapse", "interweave")
  # the values not observed (in the sampler's order) put into each series'
  # n x 2 matrix of values
  fill_missing <- function(values, name) {
    offset <- 0L
    for (i in seq_along(series)) {
      s <- series[[i]]
      x <- t(s$values)
      idx <- which(t(!s$observed))
      x[idx] <- values[offset + seq_along(idx)]
      offset <- offset + length(idx)
      series[[i]][[name]] <<- t(x)
    }
  }
  if (nrow(sj$missing) > 0) {
    fill_missing(state$latent, "init")
    # the reference of the non-centred sigma moves: the pilot's means of the
    # hidden values, or their starting values before any pilot
    if (interweave) fill_missing(proposal$ref %||% state$latent, "ref")
  } else {
    series <- lapply(series, function(s) c(s, list(init = s$values)))
  }
  # a continued run starts from the bridge noise its chain ended with
  if (!is.null(state$noise)) {
    for (i in seq_along(series)) series[[i]]$noise <- state$noise[[i]]
  }
  moves <- if (interweave) {
    c(
      list(
        centred_sigma = TRUE, noncentred_sigma = TRUE, diff_nc_prop_cov = proposal$diff_nc_cov,
        block_size = as.integer(proposal$block_size), block_corr = proposal$block_corr
      ),
      # the collapsing kernel: moves of a coordinate hidden throughout a series
      # (with rho, the translation, scaling and flip; the block move and the
      # "OU" moves with the path integrated out assume a diagonal diffusion)
      if (identical(job$kernel, "collapse")) {
        list(hidden_moves = TRUE,
             hidden_block = isTRUE(job$hidden_block) && !identical(job$diffusion, "correlated"),
             hidden_block_rows = job$hidden_block_rows %||% 0L)
      },
      if (!is.null(proposal$ind_mean)) {
        list(diff_ind_prop_mean = proposal$ind_mean, diff_ind_prop_cov = proposal$ind_cov)
      }
    )
  }
  list(
    series = series, model = if (!is_user_model(job$model)) job$model,
    drift = if (is_user_model(job$model)) job$model$program,
    theta = params[seq_len(p)], sigma = params[p + 1:2],
    fixed = list(
      index = as.integer(job$engine_fixed$index %||% job$fixed_index),
      value = as.double(job$engine_fixed$value %||% job$fixed_value)
    ),
    drift_method = job$method_code,
    drift_prior_mean = job$prior$drift_mean, drift_prior_cov = job$prior$drift_cov,
    drift_prop_cov = proposal$drift_cov,
    diff_prior_mean = job$prior$diff_mean, diff_prior_cov = job$prior$diff_cov,
    diff_prop_cov = proposal$diff_cov,
    path_corr = proposal$path_corr, point_corr = proposal$point_corr,
    start_mean = sj$start_mean, start_var = sj$start_var,
    iter = as.integer(n_iter), thin = as.integer(keep), burnin = as.integer(burnin),
    first_iter = as.integer(first_iter), warmup_thin = as.integer(warmup_thin),
    seed = state$stream_seed,
    threads = if (is.null(state$stream_seed)) 1L else as.integer(job$threads %||% 1L),
    # grid points per thread below which a run takes fewer threads (the
    # engine's default when NULL); the tests lower it to run small problems
    # on the workers
    thread_min_rows = getOption("KESOL.thread_min_rows"),
    # the path moves before "OU"'s ridge move even where it draws the path
    # anew (their work lost; the tests' check that it changes no draw)
    path_before_ridge = getOption("KESOL.path_before_ridge"),
    keep_latent = keep_latent, summary_probs = latent_summary_probs,
    progress = isTRUE(progress$show), progress_label = progress$label,
    progress_handler = progress$handler, moves = moves,
    noise = noise_problem(job, state$params),
    correlated = correlated_problem(job, state$params, proposal)
  )
}

# The probabilities whose quantile markers a summary of the latent values keeps.
latent_summary_probs <- c(0.025, 0.25, 0.5, 0.75, 0.975)

# One run of the general sampler. Returns the kept states (fixed parameters
# filled in), the kept draws of the values not observed (in a record_box(),
# or their summary, as `keep_latent` says), the acceptance rates of the path moves per interval
# and of the point moves per (series, time) over the iterations after
# `burnin` (one-row matrices), the 0/1 records of the parameter moves per
# kept iteration, and the state after the last iteration. A run stopped early
# says why (`stopped`, the condition, and `stop_move`) and how far it came
# (`done`, the iterations completed); what it kept is what it recorded.
run_series <- function(job, state, proposal, n_iter, keep, progress = run_progress(),
                       burnin = 0L, keep_latent = job$keep_latent %||% "all",
                       first_iter = 0L, warmup_thin = 0L) {
  if (isTRUE(progress$show)) on.exit(native_progress_cleanup(), add = TRUE)
  # a run draws from streams of its own, made from one seed: a continued
  # run keeps its chain's, any other draws one
  if (is.null(state$stream_seed) && !serial_draws()) state$stream_seed <- stream_seed()
  res <- native_sample(series_problem(job, state, proposal, n_iter, keep, burnin, progress,
    keep_latent = keep_latent, first_iter = first_iter, warmup_thin = warmup_thin
  ))
  # the kept latent draws, the largest part by far, go on in a box, never copied
  latent <- record_box(res$latent)
  res$latent <- NULL
  p <- job$p
  # states first_iter + 1 .. last were made; kept: s %% keep == 0, s > burnin
  last <- first_iter + res$done_iter
  n_kept <- max(0L, last %/% keep - max(burnin, first_iter) %/% keep)
  n_warm <- if (warmup_thin > 0) max(0L, min(last, burnin) %/% warmup_thin - first_iter %/% warmup_thin) else 0L
  params <- state$params
  param_states <- function(theta, sigma, n) {
    fill <- function(x, cols, values) x %||% matrix(rep(values, each = n), n, length(cols))
    out <- cbind(fill(theta, seq_len(p), params[seq_len(p)]), fill(sigma, 1:2, params[p + 1:2]))
    # the estimated noise sds (their draws are written in by the caller)
    tau <- job$pars[-seq_len(p + 2)]
    if (length(tau) > 0) out <- cbind(out, matrix(rep(unname(params[tau]), each = n), n, length(tau)))
    colnames(out) <- job$pars
    if (length(job$fixed_index) > 0) out[, job$fixed_index] <- rep(job$fixed_value, each = n)
    out
  }
  states <- param_states(res$theta, res$sigma, n_kept)
  if (!is.null(res$rho)) states[, "rho"] <- res$rho
  free_tau <- which(job$noise$free %||% c(FALSE, FALSE))
  if (length(free_tau) > 0) states[, paste0("tau", free_tau)] <- res$tau[, free_tau]
  counted <- max(1L, res$counted_iter)
  # the path and latent-point moves' rates over the iterations they ran in
  # (none where "OU"'s ridge move drew the path in their place: NA)
  path_iter <- res$path_iter %||% res$counted_iter
  path_rate <- function(acc) if (path_iter > 0) acc / path_iter else rep(NA_real_, length(acc))
  rho <- if (identical(job$diffusion, "correlated")) res$rho_acc[3]
  final <- c(res$final$theta, res$final$sigma, rho, res$final$tau[free_tau])
  names(final) <- job$pars
  list(
    states = states, latent = latent,
    path = matrix(path_rate(res$path_acc), 1), latent_acc = if (length(res$point_acc) > 0) matrix(path_rate(res$point_acc), 1),
    latent_interior = job$series_job$interior,
    diffusion_acc = res$diff_acc, drift_acc = res$drift_acc,
    # the interweaving kernel's further moves: 0/1 per kept iteration of the
    # two non-centred sigma moves, the block moves' rate after the burn-in
    nc_acc = res$diff_nc_acc, ind_acc = res$diff_ind_acc,
    # the joint walks of (log sigma_k, log tau_k): their rates after the burn-in
    noise_acc = if (!is.null(res$tau_acc) && any(res$tau_acc[c(2, 4)] > 0)) {
      res$tau_acc[c(1, 3)] / pmax(res$tau_acc[c(2, 4)], 1)
    },
    block_acc = if (job$kernel %in% c("collapse", "interweave") && length(res$block_acc) == 2 && res$block_acc[2] > 0) {
      res$block_acc[1] / res$block_acc[2]
    },
    latent_summary = res$latent_summary,
    # drift updates whose precision spanned more than the solves' precision
    # can tell from singular (solved rescaled; see warn_rescaled())
    drift_rescaled = res$drift_rescaled %||% 0,
    warmup = if (warmup_thin > 0) {
      w <- param_states(res$warmup_theta, res$warmup_sigma, n_warm)
      if (!is.null(res$warmup_rho)) w[, "rho"] <- res$warmup_rho
      w
    },
    # the walks on atanh(rho): their rate after the burn-in
    rho_acc = if (isTRUE(job$rho_free) && res$rho_acc[2] > 0) res$rho_acc[1] / res$rho_acc[2],
    # acceptance counts, to add up over the runs of a continued chain
    counts = list(
      path = res$path_acc, point = res$point_acc, iter = res$counted_iter, path_iter = path_iter,
      block = res$block_acc, rho = if (isTRUE(job$rho_free)) res$rho_acc[1:2],
      noise = if (!is.null(res$tau_acc)) res$tau_acc[1:4]
    ),
    final = list(
      params = final, latent = if (length(res$final$latent) > 0) res$final$latent,
      noise = res$final$noise, stream_seed = state$stream_seed
    ),
    stopped = res$stopped, stop_move = res$stop_move, done = res$done_iter
  )
}
