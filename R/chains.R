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
  # Chains still running elsewhere when this call ends early (Ctrl-C, an
  # error) see this file appear and stop.
  stop_file <- tempfile("kesol-stop-")
  finished <- FALSE
  on.exit(if (!finished) file.create(stop_file), add = TRUE)
  relay <- progress && requireNamespace("progressr", quietly = TRUE)
  run <- function(p) {
    future.apply::future_lapply(
      seq_len(chains), chain_task,
      job = job, relay = p, stop_file = stop_file,
      future.seed = seeds, future.packages = "KESOL", future.chunk.size = 1L
    )
  }
  steps <- chains * (job$tune_iter * job$tune_rounds + job$iter)
  out <- tryCatch(
    if (relay) with_relay(steps, run) else run(NULL),
    error = failure
  )
  finished <- TRUE
  out
}

use_future <- function() {
  isTRUE(getOption("KESOL.use_future", TRUE)) &&
    requireNamespace("future.apply", quietly = TRUE)
}

# A chain on a future worker: it reports to `relay` (a progressr progressor,
# or NULL) and stops when `stop_file` exists. A worker started from a terminal
# also receives the user's Ctrl-C; the chain then ends with an error, so that
# the worker still returns a result and stays usable.
chain_task <- function(i, job, relay, stop_file) {
  tryCatch(
    run_chain(job, i, reporter = chain_reporter(relay, stop_file)),
    interrupt = function(e) stop("the chain was interrupted", call. = FALSE)
  )
}

# Its `tick` is the progress handler of the chain's runs, called by the
# sampler now and then while a run goes on: it relays the iterations done
# since the last report and stops the run once `stop_file` exists.
chain_reporter <- function(relay, stop_file) {
  reported <- 0L
  list(
    start = function() reported <<- 0L,
    tick = function(done) {
      if (file.exists(stop_file)) {
        stop("the run was cancelled", call. = FALSE)
      }
      if (!is.null(relay) && done > reported) {
        relay(amount = done - reported)
        reported <<- done
      }
    },
    finish = function(total) {
      if (!is.null(relay) && total > reported) relay(amount = total - reported)
      reported <<- total
    }
  )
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

# One chain: pilot runs for tuning, then the main run. A chain in the R
# session shows a cli bar when `show`; a chain on a worker has a `reporter`.
run_chain <- function(job, chain = 1L, show = FALSE, label = NULL, reporter = NULL) {
  state <- job$init
  proposal <- job$proposal
  history <- NULL
  show <- show || !is.null(reporter)
  handler <- if (!is.null(reporter)) reporter$tick
  if (job$tune_iter > 0) {
    tuned <- tune_proposals(job, state, proposal,
      progress = run_progress(show, paste0(label, "tuning "), handler), reporter = reporter
    )
    state <- tuned$state
    proposal <- tuned$proposal
    history <- tuned$history
  }
  if (!is.null(reporter)) reporter$start()
  progress <- run_progress(show, label, handler)
  general <- job$sampler == "general"
  # the general sampler keeps only the states after the burn-in
  run <- if (general) {
    run_series(job, state, proposal, job$iter, job$thin, progress, burnin = job$burnin)
  } else {
    run_sampler(job, state, proposal, job$iter, job$thin, progress = progress)
  }
  if (!is.null(reporter)) reporter$finish(job$iter)
  keep_states <- if (general) TRUE else run$state_index > job$burnin
  keep_records <- if (general) TRUE else run$record_index >= job$burnin
  list(
    chain = chain,
    draws = run$states[keep_states, , drop = FALSE],
    latent = if (!is.null(run$latent)) run$latent[keep_states, , drop = FALSE],
    path_acc = run$path[keep_records, , drop = FALSE],
    latent_acc = if (!is.null(run$latent_acc)) run$latent_acc[keep_records, , drop = FALSE],
    diffusion_acc = if (!is.null(run$diffusion_acc)) run$diffusion_acc[keep_records],
    drift_acc = if (!is.null(run$drift_acc)) run$drift_acc[keep_records],
    nc_acc = run$nc_acc, ind_acc = run$ind_acc, block_acc = run$block_acc,
    proposal = proposal,
    tuning = history
  )
}
