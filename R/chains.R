# Chains: one in the R session on R's current stream, several on their own
# L'Ecuyer-CMRG streams through the future framework or one after another.
#
# Stopping keeps what was done: an interrupt, a time limit or a failed chain
# stops every chain within a second, and each chain hands back what it had
# recorded, with the condition that stopped it (see finish_chains()).

# The chains' records, one per chain (NULL for a chain never started). The
# condition that stopped the call in this session while chains ran on
# workers, if any, is the attribute "stopped".
#
# `resume`, one record per chain (see run_chain()), continues the chains of
# a fit, each on the generator state its record holds; the seeds the
# chains started from are the attribute "seeds" (NULL for one chain on R's
# own stream), so that a chain that never ran can start later as it would
# have.
run_chains <- function(job, chains, progress, resume = NULL) {
  if (chains == 1 && is.null(resume)) {
    start <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    out <- list(guard_chain(1L, run_chain(job, show = progress)))
    return(structure(out, seeds = list(start)))
  }
  seeds <- if (is.null(resume)) chain_seeds(chains) else lapply(resume, function(r) r$rng)
  if (chains == 1 || !use_future()) {
    out <- vector("list", chains)
    for (i in seq_len(chains)) {
      out[[i]] <- guard_chain(i, with_stream(seeds[[i]], run_chain(job, i,
        show = progress, label = if (chains > 1) sprintf("chain %d/%d ", i, chains),
        resume = resume[[i]]
      )))
      if (!is.null(out[[i]]$stopped)) break
    }
    return(structure(out, seeds = seeds))
  }
  stop_file <- tempfile("kesol-stop-")
  on.exit(unlink(stop_file), add = TRUE)
  relay <- progress && requireNamespace("progressr", quietly = TRUE)
  run <- function(p) run_futures(job, chains, seeds, p, stop_file, resume)
  steps <- as.numeric(chains) * (job$tune_iter * job$tune_rounds + as.numeric(job$iter))
  out <- if (relay) with_relay(steps, run) else run(NULL)
  structure(out, seeds = seeds)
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
run_futures <- function(job, chains, seeds, relay, stop_file, resume = NULL) {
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
    resume_i <- resume[[i]]
    futures[[i]] <- future::future(chain_task(i, job, relay, stop_file, resume_i),
      seed = seeds[[i]], packages = "KESOL", label = sprintf("KESOL chain %d", i),
      globals = list(
        chain_task = chain_task, i = i, job = job, relay = relay, stop_file = stop_file,
        resume_i = resume[[i]]
      )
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
chain_task <- function(i, job, relay, stop_file, resume = NULL) {
  guard_chain(i, run_chain(job, i, reporter = chain_reporter(relay, stop_file), resume = resume))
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
#
# Its record ends with `resume`: what the chain needs to go on as if it had
# not stopped (see continue_fit()). `resume` given, the chain goes on from
# such a record, on the generator state it holds (set by the caller): a
# pilot round stopped early runs again from its start, a main run goes on
# from its last state to iteration `job$iter`.
run_chain <- function(job, chain = 1L, show = FALSE, label = NULL, reporter = NULL,
                      resume = NULL) {
  state <- job$init
  proposal <- job$proposal
  history <- NULL
  done <- 0L
  show <- show || !is.null(reporter)
  handler <- if (!is.null(reporter)) reporter$tick
  if (identical(resume$stage, "main")) {
    state <- resume$state
    proposal <- resume$proposal
    history <- resume$tuning
    done <- resume$done
  } else if (job$tune_iter > 0) {
    tuned <- tune_proposals(job, state, proposal,
      progress = run_progress(show, paste0(label, "tuning "), handler), reporter = reporter,
      from = if (identical(resume$stage, "tuning")) resume$pilot
    )
    if (!is.null(tuned$stopped)) {
      return(list(
        chain = chain, draws = matrix(numeric(0), 0, length(job$pars), dimnames = list(NULL, job$pars)),
        proposal = tuned$proposal, tuning = tuned$history, stage = "tuning", done = 0L,
        stopped = tuned$stopped, stop_move = tuned$stop_move,
        resume = list(stage = "tuning", pilot = tuned$resume, rng = tuned$resume$rng)
      ))
    }
    state <- tuned$state
    proposal <- tuned$proposal
    history <- tuned$history
  }
  if (!is.null(reporter)) reporter$start()
  progress <- run_progress(show, label, handler)
  # the general sampler keeps the states after the burn-in, and the
  # parameters of the burn-in at every `job$warmup_thin`-th iteration
  run <- run_series(job, state, proposal, job$iter - done, job$thin, progress,
    burnin = job$burnin, first_iter = done, warmup_thin = job$warmup_thin
  )
  if (!is.null(reporter) && is.null(run$stopped)) reporter$finish(job$iter - done)
  done <- done + run$done
  list(
    chain = chain,
    draws = run$states,
    warmup = run$warmup,
    latent = run$latent,
    latent_summary = run$latent_summary,
    path_acc = run$path,
    latent_acc = run$latent_acc,
    diffusion_acc = run$diffusion_acc,
    drift_acc = run$drift_acc,
    nc_acc = run$nc_acc, ind_acc = run$ind_acc, block_acc = run$block_acc,
    drift_rescaled = run$drift_rescaled,
    rho_acc = run$rho_acc, noise_acc = run$noise_acc,
    counts = run$counts,
    proposal = proposal,
    tuning = history,
    stage = "main", done = done, stopped = run$stopped, stop_move = run$stop_move,
    resume = list(
      stage = "main", done = done, state = run$final, proposal = proposal, tuning = history,
      counts = run$counts, rng = get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    )
  )
}

# `threads` of estimate_diffusion(): a whole number >= 1. The chains that
# run at once (on future workers: at most as many as the plan has) times
# `threads` should stay within the cores; beyond them a warning of class
# "kesol_warning_threads".
check_threads <- function(threads, chains, call) {
  threads <- check_number(threads, "threads", call, min = 1, max = 1024, whole = TRUE,
    what = "a single whole number >= 1"
  )
  if (threads > 1 && serial_draws()) {
    abort_arg("threads", "`threads` > 1 needs the sampler's own streams; `options(KESOL.serial_draws = TRUE)` draws from R's generator on one thread.", call)
  }
  cores <- getOption("KESOL.cores", parallel::detectCores())
  at_once <- if (chains > 1 && use_future()) min(chains, future::nbrOfWorkers()) else 1
  if (is.numeric(cores) && length(cores) == 1 && !is.na(cores) && at_once * threads > cores) {
    warning_kesol(sprintf(
      "%s asks for %d threads on %d cores; the chains will compete for them. Use fewer `threads`%s.",
      if (at_once > 1) sprintf("%d chains at once with %d threads each", at_once, threads)
      else sprintf("`threads = %d`", threads),
      at_once * threads, as.integer(cores),
      if (at_once > 1) " or a plan with fewer workers" else ""
    ), call = call, class = "kesol_warning_threads")
  }
  as.integer(threads)
}

# options(KESOL.serial_draws = TRUE): every draw of the sampler from R's
# generator in one sequence, on one thread, as before threads existed (the
# draws of earlier releases, and of Estfun with the classic kernel).
serial_draws <- function() isTRUE(getOption("KESOL.serial_draws", FALSE))

# The seed of a run's own random streams: two 32-bit halves drawn from R's
# current generator, so that set.seed(), `seed` and the chains' streams
# reproduce it.
stream_seed <- function() floor(stats::runif(2) * 2^32)
