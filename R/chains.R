# Chains: one in the R session on R's current stream, several on their own
# L'Ecuyer-CMRG streams through the future framework or one after another.
#
# Stopping keeps what was done: an interrupt, a time limit or a failed chain
# stops every chain within a second, and each chain hands back what it had
# recorded, with the condition that stopped it (see finish_chains()).

# The chains' records, one per chain (NULL for a chain never started). The
# condition that stopped the call in this session while chains ran on
# workers, if any, is the attribute "stopped".
run_chains <- function(job, chains, progress) {
  if (chains == 1) {
    return(list(guard_chain(1L, run_chain(job, show = progress))))
  }
  seeds <- chain_seeds(chains)
  if (!use_future()) {
    out <- vector("list", chains)
    for (i in seq_len(chains)) {
      out[[i]] <- guard_chain(i, with_stream(seeds[[i]], run_chain(job, i,
        show = progress, label = sprintf("chain %d/%d ", i, chains)
      )))
      if (!is.null(out[[i]]$stopped)) break
    }
    return(out)
  }
  stop_file <- tempfile("kesol-stop-")
  on.exit(unlink(stop_file), add = TRUE)
  relay <- progress && requireNamespace("progressr", quietly = TRUE)
  run <- function(p) run_futures(job, chains, seeds, p, stop_file)
  steps <- as.numeric(chains) * (job$tune_iter * job$tune_rounds + as.numeric(job$iter))
  if (relay) with_relay(steps, run) else run(NULL)
}

use_future <- function() {
  isTRUE(getOption("KESOL.use_future", TRUE)) &&
    requireNamespace("future", quietly = TRUE)
}

# A chain's record; a condition met outside the sampler's runs (an interrupt
# or an error of R code between them, an error of the library refusing the
# settings) ends the chain with nothing kept.
guard_chain <- function(i, expr) {
  nothing <- function(e) chain_nothing(i, e)
  tryCatch(expr, interrupt = nothing, error = nothing)
}

chain_nothing <- function(i, cond, stage = "start") {
  list(chain = i, draws = NULL, stopped = cond, stage = stage, done = 0L)
}

# Chains as futures, one each, collected as they finish. The first chain to
# stop early, or an interrupt or error in this session while they run,
# creates `stop_file`, which the others see within a quarter of a second and
# stop. A worker that died is reported as its chain's failure, and the plan
# is then set up again so that it has all its workers.
run_futures <- function(job, chains, seeds, relay, stop_file) {
  futures <- vector("list", chains)
  out <- vector("list", chains)
  pending <- logical(chains)
  here <- NULL
  broken <- FALSE
  stop_all <- function() if (!file.exists(stop_file)) file.create(stop_file)
  collect <- function(i) {
    out[[i]] <<- tryCatch(future::value(futures[[i]]), error = function(e) {
      broken <<- broken || inherits(e, "FutureError")
      chain_nothing(i, e, stage = "worker")
    })
    pending[i] <<- FALSE
    if (!is.null(out[[i]]$stopped)) stop_all()
  }
  collect_resolved <- function() {
    for (k in which(pending)) if (future::resolved(futures[[k]])) collect(k)
  }
  # An interrupt or error here stops the chains; a second one ends the call.
  guarded <- function(expr) {
    tryCatch(expr,
      interrupt = function(e) {
        if (!is.null(here)) invokeRestart("abort")
        here <<- e
        stop_all()
      },
      error = function(e) {
        if (!is.null(here)) stop(e)
        here <<- e
        stop_all()
      }
    )
  }
  guarded(for (i in seq_len(chains)) {
    if (file.exists(stop_file)) break
    futures[[i]] <- future::future(chain_task(i, job, relay, stop_file),
      seed = seeds[[i]], packages = "KESOL", label = sprintf("KESOL chain %d", i),
      globals = list(chain_task = chain_task, i = i, job = job, relay = relay, stop_file = stop_file)
    )
    pending[i] <- TRUE
    collect_resolved()
  })
  while (any(pending)) {
    guarded({
      collect_resolved()
      if (any(pending)) Sys.sleep(0.02)
    })
  }
  if (broken) {
    # setting the plan again starts its workers afresh
    strategies <- future::plan("list")
    future::plan(strategies)
  }
  structure(out, stopped = here)
}

# A chain on a future worker: it reports to `relay` (a progressr progressor,
# or NULL) and stops when `stop_file` exists. A worker started from a terminal
# also receives the user's Ctrl-C, and the chain then stops with what it did.
chain_task <- function(i, job, relay, stop_file) {
  guard_chain(i, run_chain(job, i, reporter = chain_reporter(relay, stop_file)))
}

# Its `tick` is the progress handler of the chain's runs, called by the
# sampler now and then while a run goes on: it relays the iterations done
# since the last report and stops the run once `stop_file` exists.
chain_reporter <- function(relay, stop_file) {
  reported <- 0L
  list(
    start = function() reported <<- 0L,
    tick = function(done) {
      if (file.exists(stop_file)) stop(cancelled())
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

# The condition that stops a chain because another one stopped.
cancelled <- function() {
  structure(
    class = c("kesol_cancelled", "error", "condition"),
    list(message = "the chain was stopped because the run stopped", call = NULL)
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
    if (!is.null(tuned$stopped)) {
      return(list(
        chain = chain, draws = matrix(numeric(0), 0, length(job$pars), dimnames = list(NULL, job$pars)),
        proposal = tuned$proposal, tuning = tuned$history, stage = "tuning", done = 0L,
        stopped = tuned$stopped, stop_move = tuned$stop_move
      ))
    }
    state <- tuned$state
    proposal <- tuned$proposal
    history <- tuned$history
  }
  if (!is.null(reporter)) reporter$start()
  progress <- run_progress(show, label, handler)
  # the general sampler keeps only the states after the burn-in
  run <- run_series(job, state, proposal, job$iter, job$thin, progress, burnin = job$burnin)
  if (!is.null(reporter) && is.null(run$stopped)) reporter$finish(job$iter)
  list(
    chain = chain,
    draws = run$states,
    latent = run$latent,
    latent_summary = run$latent_summary,
    path_acc = run$path,
    latent_acc = run$latent_acc,
    diffusion_acc = run$diffusion_acc,
    drift_acc = run$drift_acc,
    nc_acc = run$nc_acc, ind_acc = run$ind_acc, block_acc = run$block_acc,
    proposal = proposal,
    tuning = history,
    stage = "main", done = run$done, stopped = run$stopped, stop_move = run$stop_move
  )
}
