# Continuing a fit, the seed argument, update() as a refit, and the old
# argument names.

continue_obs <- function() {
  path <- ui_path("OU", n = 21)
  list(x2_observed = path, x2_hidden = path[c("time", "x1")])
}

test_that("a fit continued by update(more =) has the draws of one longer run, for each kernel and data", {
  old <- options(KESOL.keep_warmup = TRUE)
  on.exit(options(old))
  obs <- continue_obs()
  for (kernel in c("collapse", "interweave", "classic")) {
    for (what in names(obs)) {
      fit <- function(iter, chains = 2) {
        estimate_diffusion(obs[[what]],
          model = "OU", iter = iter, burnin = 100, thin = 3, chains = chains, seed = 5,
          progress = FALSE, kernel = kernel, steps_per_interval = 3
        )
      }
      label <- paste(kernel, what)
      whole <- fit(500)
      # split after the burn-in at an iteration that is no multiple of thin,
      # then continued twice
      part <- update(update(fit(200), more = 150), more = 150)
      expect_identical(part$draws, whole$draws, label = label)
      expect_identical(part$latent, whole$latent, label = label)
      expect_identical(part$warmup, whole$warmup, label = label)
      expect_identical(part$acceptance, whole$acceptance, label = label)
      expect_identical(part$iterations, whole$iterations, label = label)
      expect_identical(part$settings$iter, 500L, label = label)
      # the call of the continued fit asks for the whole run
      expect_identical(part$call$iter, 500L, label = label)
      expect_identical(part$call$burnin, 100L, label = label)
    }
  }
  # chains on future workers go on on their own streams there
  if (requireNamespace("future", quietly = TRUE)) {
    run <- function(iter) {
      estimate_diffusion(obs$x2_hidden, model = "OU", iter = iter, burnin = 100, chains = 2,
        seed = 9, progress = FALSE, steps_per_interval = 3)
    }
    whole <- run(400)
    with_plan(future::multisession, workers = 2, {
      expect_identical(update(run(250), more = 150)$draws, whole$draws)
    })
  }
  # one chain, on the session's own stream, goes on with that stream's draws
  one <- function(iter) {
    estimate_diffusion(obs$x2_hidden, model = "OU", iter = iter, burnin = 50, chains = 1,
      progress = FALSE, steps_per_interval = 3)
  }
  set.seed(8)
  whole <- one(300)
  set.seed(8)
  first <- one(120)
  before <- rng_state()
  expect_identical(update(first, more = 180)$draws, whole$draws)
  expect_identical(rng_state(), before)
})

test_that("an interrupted run continued by update() has the draws of the whole run; one stopped in its burn-in keeps its warm-up", {
  skip_on_os("windows")
  old <- options(KESOL.use_future = FALSE, KESOL.keep_warmup = TRUE)
  on.exit(options(old))
  obs <- ui_path("OU", n = 200)[c("time", "x1")]
  run <- function(burnin) {
    estimate_diffusion(obs,
      model = "OU", iter = 3000, burnin = burnin, thin = 2, chains = 2, tune = 150,
      progress = FALSE, steps_per_interval = 9, seed = 11
    )
  }
  for (burnin in c(300, 2900)) {
    whole <- run(burnin)
    got <- NULL
    system(sprintf("(sleep 1.2; kill -INT %d)", Sys.getpid()), wait = FALSE)
    fit <- withCallingHandlers(run(burnin), kesol_warning_partial = function(w) {
      got <<- w
      invokeRestart("muffleWarning")
    })
    if (is.null(got)) skip("the run ended before the interrupt")
    label <- paste(burnin, paste(fit$partial$chains$stage, collapse = " "))
    if (dim(fit$draws)[1] == 0 && !is.null(fit$warmup)) {
      # stopped in the burn-in: no draws, but the warm-up draws, as the whole
      # run has them
      w <- dim(fit$warmup)[1]
      a <- as.array(fit)
      expect_identical(dim(a)[1], w)
      expect_identical(dimnames(a)$iteration[1], "warmup1")
      expect_identical(dim(as.array(fit, inc_warmup = FALSE))[1], 0L)
      kept <- fit$partial$chains$kept
      expect_identical(unname(whole$warmup[seq_len(w), kept, , drop = FALSE]), unname(fit$warmup), label = label)
      # and plot() draws their traces
      grDevices::png(tempfile(fileext = ".png"))
      expect_error(plot(fit), NA)
      grDevices::dev.off()
    }
    more <- update(fit)
    expect_null(more$partial)
    expect_identical(more$draws, whole$draws, label = label)
    expect_identical(more$latent, whole$latent, label = label)
    expect_identical(more$warmup, whole$warmup, label = label)
    # the partial fit is left as it was: it continues the same way again
    expect_identical(update(fit)$latent, whole$latent, label = label)
  }
})

test_that("seed gives the same fit and paths whatever the session's generator and the plan, and leaves it alone", {
  obs <- continue_obs()$x2_hidden
  fit <- function(...) {
    estimate_diffusion(obs, model = "OU", iter = 200, chains = 2, progress = FALSE,
      steps_per_interval = 3, seed = 42, ...)
  }
  set.seed(1)
  ref <- fit()
  before <- rng_state()
  expect_identical(fit()$draws, ref$draws)
  expect_identical(rng_state(), before)
  old_kind <- RNGkind()
  suppressWarnings(RNGkind("L'Ecuyer-CMRG", "Box-Muller", "Rounding"))
  set.seed(99)
  expect_identical(fit()$draws, ref$draws)
  expect_identical(RNGkind(), c("L'Ecuyer-CMRG", "Box-Muller", "Rounding"))
  suppressWarnings(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
  old <- options(KESOL.use_future = FALSE)
  expect_identical(fit()$draws, ref$draws)
  options(old)
  if (requireNamespace("future", quietly = TRUE)) {
    with_plan(future::multisession, workers = 2, expect_identical(fit()$draws, ref$draws))
  }
  # without a seed, the session's stream decides, as before
  set.seed(3)
  a <- estimate_diffusion(obs, model = "OU", iter = 200, chains = 2, progress = FALSE, steps_per_interval = 3)
  set.seed(3)
  b <- estimate_diffusion(obs, model = "OU", iter = 200, chains = 2, progress = FALSE, steps_per_interval = 3)
  expect_identical(a$draws, b$draws)
  expect_false(identical(a$draws, ref$draws))
  sim <- function(seed) simulate_diffusion("OU", c(1, 0, 0, 1, 0, 0), c(0.5, 0.5), n = 20, dt = 0.1, seed = seed)
  set.seed(5)
  p1 <- sim(7)
  before <- rng_state()
  set.seed(6)
  expect_identical(sim(7), p1)
  set.seed(7)
  expect_identical(sim(NULL), p1)
  expect_error(sim("a"), class = "kesol_error_argument")
})

test_that("update() with other arguments fits again; a whole fit needs iter to continue", {
  obs <- continue_obs()$x2_observed
  fit <- estimate_diffusion(obs, model = "OU", iter = 200, chains = 2, progress = FALSE,
    steps_per_interval = 3, seed = 1)
  again <- update(fit, chains = 1, iter = 300)
  expect_identical(dim(again$draws)[2], 1L)
  expect_identical(again$settings$iter, 300L)
  expect_identical(update(fit, seed = 1)$draws, fit$draws)
  cl <- update(fit, thin = 2, evaluate = FALSE)
  expect_identical(cl$thin, 2)
  expect_error(update(fit), class = "kesol_error_argument", regexp = "iter")
  summarized <- estimate_diffusion(obs[c("time", "x1")], model = "OU", iter = 100, chains = 1,
    progress = FALSE, keep_latent = "summary", seed = 1)
  expect_error(update(summarized, more = 10), class = "kesol_error_argument", regexp = "keep_latent")
})

test_that("the old names spacing, steps_per_interval and hidden had still work, with a deprecation warning", {
  path <- continue_obs()$x2_hidden
  x1 <- path$x1
  new <- estimate_diffusion(x1, spacing = 0.1, model = "OU", iter = 100, chains = 1, progress = FALSE,
    steps_per_interval = 3, hidden = list(var = 4), seed = 2)
  expect_warning(
    expect_warning(
      expect_warning(
        old <- estimate_diffusion(x1, dt = 0.1, model = "OU", iter = 100, chains = 1, progress = FALSE,
          points_per_interval = 4, latent = list(var = 4), seed = 2),
        class = "kesol_warning_deprecated"
      ),
      class = "kesol_warning_deprecated"
    ),
    class = "kesol_warning_deprecated"
  )
  expect_identical(old$draws, new$draws)
  expect_error(
    suppressWarnings(estimate_diffusion(x1, spacing = 0.1, dt = 0.1, model = "OU", iter = 10)),
    class = "kesol_error_argument", regexp = "old name"
  )
})

test_that("a chain stopped in a pilot run runs that round again from its start, as if it had not stopped", {
  # pilot runs long enough for the progress reports (every 0.25 s) to stop one
  obs <- ui_path("OU", n = 150)[c("time", "x1")]
  settings <- KESOL:::check_estimation(
    obs = obs, dt = NULL, model = "OU", iter = 400, burnin = 200, thin = 1, chains = 1,
    tune = 1500, progress = FALSE, steps_per_interval = 9, max_step = NULL, init = NULL,
    fixed = NULL, drift_method = NULL, prior = list(), proposal = list(), latent = list(),
    call = quote(f())
  )
  job <- KESOL:::new_job(settings)
  set.seed(21)
  seed <- KESOL:::chain_seeds(1)[[1]]
  whole <- KESOL:::with_stream(seed, KESOL:::run_chain(job, 1))
  # the chain's first progress report asks it to stop: it stops at the next
  stop_file <- tempfile("kesol-stop-")
  on.exit(unlink(stop_file))
  relay <- function(amount) file.create(stop_file)
  part <- KESOL:::with_stream(seed, KESOL:::run_chain(job, 1, reporter = KESOL:::chain_reporter(relay, stop_file)))
  expect_identical(part$stage, "tuning")
  expect_identical(part$resume$stage, "tuning")
  more <- KESOL:::with_stream(part$resume$rng, KESOL:::run_chain(job, 1, resume = part$resume))
  expect_identical(more$draws, whole$draws)
  expect_identical(more$proposal, whole$proposal)
  expect_identical(more$tuning, whole$tuning)
  expect_identical(KESOL:::take_record(more$latent), KESOL:::take_record(whole$latent))
})
