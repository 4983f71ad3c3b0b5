# Chains: one in the R session on R's current stream, several on their own
# L'Ecuyer-CMRG streams through the future framework or one after another.

run_chains <- function(job, chains, progress, call) {
  failure <- engine_failure("The sampler", call)
  if (chains == 1) {
    return(tryCatch(list(run_chain(job, show = progress)), error = failure))
  }
  seeds <- chain_seeds(chains)
  if (!use_future()) {
    return(tryCatch(
      lapply(seq_len(chains), function(i) {
        with_stream(seeds[[i]], run_chain(job, i,
          show = progress,
          label = sprintf("chain %d/%d ", i, chains)
        ))
      }),
      error = failure
    ))
  }
  relay <- progress && requireNamespace("progressr", quietly = TRUE)
  # Without progressr, a bar can only be seen when the chains run here.
  show <- progress && !relay && inherits(future::plan(), "sequential")
  run <- function(p) {
    future.apply::future_lapply(
      seq_len(chains), chain_task,
      job = job, chains = chains, show = show, relay = p,
      future.seed = seeds, future.packages = "KESOL", future.chunk.size = 1L
    )
  }
  steps <- chains * (job$tune_iter * job$tune_rounds + job$iter)
  tryCatch(
    if (relay) with_relay(steps, run) else run(NULL),
    error = failure
  )
}

use_future <- function() {
  isTRUE(getOption("KESOL.use_future", TRUE)) &&
    requireNamespace("future.apply", quietly = TRUE)
}

chain_task <- function(i, job, chains, show, relay) {
  run_chain(job, i, show = show, relay = relay, label = sprintf("chain %d/%d ", i, chains))
}

# One seed per chain, as successive L'Ecuyer-CMRG streams started from one
# draw of R's current stream (which therefore moves on by that draw).
chain_seeds <- function(chains) {
  base <- sample.int(.Machine$integer.max, 1L)
  with_preserved_rng({
    suppressWarnings(RNGkind("L'Ecuyer-CMRG"))
    set.seed(base)
    seed <- get(".Random.seed", envir = globalenv())
    seeds <- vector("list", chains)
    for (i in seq_len(chains)) {
      seed <- parallel::nextRNGStream(seed)
      seeds[[i]] <- seed
    }
    seeds
  })
}

# Evaluates `expr` and restores R's generator kind and state afterwards.
with_preserved_rng <- function(expr) {
  env <- globalenv()
  kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    suppressWarnings(RNGkind(kind[1], kind[2], kind[3]))
    if (had_seed) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  })
  expr
}

# Evaluates `expr` on the stream `seed`, then returns to R's own stream.
with_stream <- function(seed, expr) {
  with_preserved_rng({
    assign(".Random.seed", seed, envir = globalenv())
    expr
  })
}

# Runs `run(p)` with a progressr progressor `p` of `steps` steps. Shown with
# the user's progressr handlers, or with a cli bar when none are set.
with_relay <- function(steps, run) {
  if (isTRUE(progressr::handlers(global = NA))) {
    p <- progressr::progressor(steps = steps)
    return(run(p))
  }
  handlers <- if (is.null(getOption("progressr.handlers"))) {
    list(progressr::handler_cli())
  } else {
    progressr::handlers()
  }
  progressr::with_progress(
    {
      p <- progressr::progressor(steps = steps)
      run(p)
    },
    handlers = handlers, enable = TRUE
  )
}

# One chain: pilot runs for tuning, then the main run. `relay` is a progressr
# progressor when the chain reports through progressr.
run_chain <- function(job, chain = 1L, show = FALSE, relay = NULL, label = NULL) {
  state <- job$init
  proposal <- job$proposal
  history <- NULL
  old <- options(
    KESOL.progress_handler = NULL,
    KESOL.progress_label = paste0(label, "tuning ")
  )
  on.exit(options(old), add = TRUE)
  if (job$tune_iter > 0) {
    tuned <- tune_proposals(job, state, proposal, relay, show = show && is.null(relay))
    state <- tuned$state
    proposal <- tuned$proposal
    history <- tuned$history
  }
  options(KESOL.progress_label = label)
  reported <- 0L
  if (!is.null(relay)) {
    options(KESOL.progress_handler = function(done) {
      relay(amount = done - reported)
      reported <<- done
    })
    show <- TRUE
  }
  run <- run_sampler(job, state, proposal, job$iter, job$thin, show = show)
  if (!is.null(relay)) relay(amount = job$iter - reported)
  keep_states <- run$state_index > job$burnin
  keep_records <- run$record_index >= job$burnin
  list(
    chain = chain,
    draws = run$states[keep_states, , drop = FALSE],
    latent = if (!is.null(run$latent)) run$latent[keep_states, , drop = FALSE],
    path_acc = run$path[keep_records, , drop = FALSE],
    latent_acc = if (!is.null(run$latent_acc)) run$latent_acc[keep_records, , drop = FALSE],
    diffusion_acc = if (!is.null(run$diffusion_acc)) run$diffusion_acc[keep_records],
    drift_acc = if (!is.null(run$drift_acc)) run$drift_acc[keep_records],
    proposal = proposal,
    tuning = history
  )
}
