# Proposal tuning by short pilot runs.
#
# Each random-walk proposal is scaled after a pilot run by the factor that
# would move its acceptance rate to the middle of the target range if the
# rate behaved like that of a one-dimensional Gaussian random walk,
# 2 * pnorm(-scale / 2). The covariances of the drift and diffusion random
# walks also take the shape of the pilot draws (their empirical covariance,
# kept at the size of the proposal that produced them), since parameters on
# different scales are badly served by a round proposal. For the path and
# latent-coordinate proposals (and the block moves of the interweaving
# kernel) the scale is the innovation share sqrt(1 - corr^2), at most 1
# (independent proposals).
#
# The interweaving kernel's sigma moves with the hidden values held on the
# standardized scale also take from each pilot run the reference they
# standardize around (the pilot's mean of every hidden value) and the
# independence proposal of log sigma (the pilot's mean and twice its
# covariance, so that the proposal covers the tails). Its centred walk keeps
# its own shape: given the hidden values, sigma is far more tightly held than
# in the pilot draws, whose shape would not fit it.

tune_target <- c(low = 0.25, high = 0.45)

tune_factor <- function(rate, target = mean(tune_target)) {
  rate <- min(max(rate, 0.01), 0.99)
  f <- stats::qnorm(target / 2) / stats::qnorm(rate / 2)
  min(max(f, 0.25), 4)
}

# The updates whose proposals are tuned in a job.
tuned_updates <- function(job) {
  c(
    "path",
    if (job$latent_tuned) "latent",
    if (job$diff_free) "diffusion",
    if (job$drift_free && job$drift_method == "random_walk") "drift",
    if (job$diff_free && interweaving(job)) "diffusion_nc",
    if (interweaving(job) && job$latent_tuned && job$proposal$block_size > 0) "block",
    # the joint walks of (log sigma_k, log tau_k) of the estimated noise sds
    # (with rho: the walks of log tau_k alone)
    if (isTRUE(job$noise$estimate)) paste0("noise", which(job$noise$free)),
    # the walk on atanh(rho) of correlated Brownian motions
    if (isTRUE(job$rho_free)) "rho"
  )
}

interweaving <- function(job) job$kernel %in% c("collapse", "interweave")

# Acceptance rates of a pilot run, by update.
pilot_rates <- function(run, updates) {
  rates <- c(
    path = mean(run$path),
    latent = if ("latent" %in% updates) latent_rate(run) else NA,
    diffusion = if ("diffusion" %in% updates) mean(run$diffusion_acc) else NA,
    drift = if ("drift" %in% updates) mean(run$drift_acc) else NA,
    diffusion_nc = if ("diffusion_nc" %in% updates) mean(run$nc_acc) else NA,
    # no block fitted in the pilot: leave its setting alone
    block = if ("block" %in% updates) run$block_acc %||% mean(tune_target) else NA,
    noise1 = run$noise_acc[1] %||% NA, noise2 = run$noise_acc[2] %||% NA,
    rho = run$rho_acc %||% NA
  )
  rates[updates]
}

# The acceptance rate of the moves of hidden values at interior times (the
# moves at a series' first and last time have other proposals); all moves
# when there are no interior ones.
latent_rate <- function(run) {
  if (is.null(run$latent_interior)) {
    return(mean(run$latent_acc[, -c(1, ncol(run$latent_acc))]))
  }
  inner <- run$latent_interior
  mean(run$latent_acc[, if (any(inner)) inner else TRUE])
}

innovation <- function(corr) sqrt(1 - corr^2)

# The proposal after one pilot run with acceptance `rates` (and, for the
# random walks, the `shapes` of the pilot draws), and whether the run was
# already on target (rates in range, or beyond reach at a bound).
adjust_proposal <- function(proposal, rates, shapes = list()) {
  settled <- TRUE
  for (u in names(rates)) {
    rate <- rates[[u]]
    # a move that did not run in the pilot (the path moves where "OU"'s
    # ridge move draws the path) keeps its proposal
    if (is.na(rate)) next
    in_range <- rate >= tune_target[["low"]] && rate <= tune_target[["high"]]
    f <- tune_factor(rate)
    if (u %in% c("path", "latent", "block")) {
      key <- c(path = "path_corr", latent = "point_corr", block = "block_corr")[[u]]
      s <- innovation(proposal[[key]])
      at_bound <- rate > tune_target[["high"]] && s >= 1
      if (!in_range && !at_bound) {
        settled <- FALSE
        s <- min(1, max(0.005, s * f))
        proposal[[key]] <- sqrt(1 - s^2)
      }
    } else if (u == "rho") {
      if (!in_range) {
        settled <- FALSE
        proposal$rho_step <- min(max(proposal$rho_step * f, 0.001), 3)
      }
    } else if (u %in% c("noise1", "noise2")) {
      k <- if (u == "noise1") 1L else 2L
      if (!in_range) {
        settled <- FALSE
        proposal$noise_step[k] <- min(max(proposal$noise_step[k] * f, 0.01), 10)
      }
    } else {
      key <- c(diffusion = "diff_cov", diffusion_nc = "diff_nc_cov", drift = "drift_cov")[[u]]
      if (!in_range) {
        settled <- FALSE
        cov <- proposal[[key]]
        if (!is.null(shapes[[u]])) cov <- reshape_cov(cov, shapes[[u]])
        proposal[[key]] <- cov * f^2
      }
    }
  }
  list(proposal = proposal, settled = settled)
}

# Empirical covariance of what a random walk moves (the free drift
# parameters, or the logarithms of the free diffusion coefficients) over the
# second half of a pilot run; NULL when the draws cannot give a shape.
pilot_shape <- function(run, update, job) {
  pars <- if (update == "drift") job$pars[seq_len(job$p)] else c("sigma1", "sigma2")
  free <- setdiff(pars, names(job$fixed))
  x <- run$states[, free, drop = FALSE]
  if (update != "drift") x <- log(x)
  x <- x[seq(ceiling(nrow(x) / 2), nrow(x)), , drop = FALSE]
  if (nrow(unique(x)) < 2 * length(free) + 5) {
    return(NULL)
  }
  cov <- stats::cov(x)
  ev <- eigen(cov, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(ev)) || min(ev) <= 1e-10 * max(ev)) {
    return(NULL)
  }
  list(index = match(free, pars), cov = cov)
}

# Geometric mean of the eigenvalues: the size of a covariance.
cov_size <- function(cov) {
  exp(mean(log(eigen(cov, symmetric = TRUE, only.values = TRUE)$values)))
}

# `cov` with the block of the free parameters replaced by `shape` at the
# block's size; the free parameters no longer covary with the fixed ones.
reshape_cov <- function(cov, shape) {
  i <- shape$index
  size <- cov_size(cov[i, i, drop = FALSE])
  cov[i, ] <- 0
  cov[, i] <- 0
  cov[i, i] <- shape$cov * (size / cov_size(shape$cov))
  cov
}

# Runs the pilot runs of one chain. Returns the tuned proposal, the state to
# start the main run from and a record of the rounds; for a pilot run stopped
# early, also why (`stopped`). Pilot runs keep the parameters and acceptance
# counts tuning needs, no latent values.
#
# A pilot run stopped early leaves in `resume` what its chain needs to run
# that round again from its start: the round, its state and proposal, the
# rounds before it, and the generator's state at its start (`rng`), so that
# the continued chain draws what the whole run would have drawn. `from` is
# such a record to go on from.
tune_proposals <- function(job, state, proposal, progress = run_progress(), reporter = NULL,
                           from = NULL) {
  updates <- tuned_updates(job)
  start <- from$start %||% proposal
  history <- from$history %||% list()
  first <- from$round %||% 1L
  if (!is.null(from)) {
    state <- from$state
    proposal <- from$proposal
  }
  for (round in seq(first, job$tune_rounds)) {
    if (!is.null(reporter)) reporter$start()
    rng <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    # pilot runs keep the parameters and acceptance counts tuning needs, and
    # the latent values only for the references of the interweaving kernel
    run <- run_sampler(job, state, proposal, job$tune_iter,
      keep = pilot_keep(job), progress = progress,
      keep_latent = if (interweaving(job)) "all" else "none"
    )
    if (!is.null(run$stopped)) {
      return(list(
        proposal = proposal, state = state, history = do.call(rbind, history),
        stopped = run$stopped, stop_move = run$stop_move, done = run$done,
        resume = list(
          round = round, state = state, proposal = proposal, history = history,
          start = start, rng = rng
        )
      ))
    }
    run$latent <- take_record(run$latent)
    if (!is.null(reporter)) reporter$finish(job$tune_iter)
    state <- last_state(run)
    rates <- pilot_rates(run, updates)
    history[[round]] <- data.frame(
      round = round, update = names(rates), rate = unname(rates),
      setting = vapply(names(rates), proposal_setting, numeric(1),
        proposal = proposal, start = start
      ),
      row.names = NULL
    )
    shaped <- intersect(updates, c(if (!interweaving(job)) "diffusion", "diffusion_nc", "drift"))
    shapes <- lapply(stats::setNames(nm = shaped), pilot_shape, run = run, job = job)
    step <- adjust_proposal(proposal, rates, shapes)
    if (interweaving(job)) step$proposal <- pilot_references(step$proposal, run, job)
    if (step$settled && round >= job$tune_min_rounds) {
      if (interweaving(job)) proposal <- pilot_references(proposal, run, job)
      break
    }
    proposal <- step$proposal
  }
  if (!is.null(reporter)) {
    # the progress total counts every possible pilot run
    reporter$start()
    reporter$finish(job$tune_iter * (job$tune_rounds - round))
  }
  list(proposal = proposal, state = state, history = do.call(rbind, history))
}

# One number per update describing its proposal: the correlation for the path
# and the latent coordinate, the size relative to the starting covariance for
# the random walks.
proposal_setting <- function(update, proposal, start) {
  switch(update,
    path = proposal$path_corr,
    latent = proposal$point_corr,
    diffusion = sqrt(cov_size(proposal$diff_cov) / cov_size(start$diff_cov)),
    drift = sqrt(cov_size(proposal$drift_cov) / cov_size(start$drift_cov)),
    diffusion_nc = sqrt(cov_size(proposal$diff_nc_cov) / cov_size(start$diff_nc_cov)),
    block = proposal$block_corr,
    noise1 = proposal$noise_step[1],
    noise2 = proposal$noise_step[2],
    rho = proposal$rho_step
  )
}

# Every how many iterations a pilot run keeps its state: all of them, unless
# the hidden values kept would take more than about 160 MB.
pilot_keep <- function(job) {
  n_latent <- length(job$latent_names)
  as.integer(max(1, ceiling(job$tune_iter * n_latent / 2e7)))
}

# What the non-centred sigma moves take from a pilot run's second half: the
# mean of every hidden value as the reference, and the mean and twice the
# covariance of log sigma as the independence proposal (a fixed sigma gets a
# unit variance, which its move never uses).
pilot_references <- function(proposal, run, job) {
  half <- function(x) x[seq(ceiling(nrow(x) / 2), nrow(x)), , drop = FALSE]
  if (!is.null(run$latent)) proposal$ref <- colMeans(half(run$latent))
  if (job$diff_free) {
    shape <- pilot_shape(run, "diffusion_nc", job)
    if (!is.null(shape)) {
      x <- log(half(run$states[, c("sigma1", "sigma2"), drop = FALSE]))
      cov <- diag(1, 2)
      cov[shape$index, shape$index] <- 2 * shape$cov
      proposal$ind_mean <- unname(colMeans(x))
      proposal$ind_cov <- cov
    }
  }
  rho_pilot_proposal(proposal, run, job)
}
