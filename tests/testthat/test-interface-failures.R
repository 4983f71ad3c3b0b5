# Honest failures of the R functions: bad or odd inputs end with a condition
# of their class that says what went wrong, paths never leave the numbers
# silently, runs stopped early keep what they did, and memory fits the run.

failure_obs <- data.frame(time = seq(0, 1, by = 0.1), x1 = 1, x2 = 1)

test_that("bad or odd inputs end with a condition of their class, in the user's terms, without console echo", {
  x <- failure_obs
  cases <- list(
    # sizes refused before anything runs
    list(quote(estimate_diffusion(x, model = "OU", chains = 1, iter = 2e9)), "kesol_error_size", "more values than one array can hold"),
    list(quote(estimate_diffusion(rnorm(3000), spacing = 0.1, model = "OU", iter = 2e4, chains = 2)), "kesol_error_size", "keep_latent = \"summary\""),
    list(quote(estimate_diffusion(x, model = "OU", chains = 1, keep_latent = "some")), "kesol_error_argument", "keep_latent"),
    # the library's failures, translated
    list(quote(estimate_diffusion(x, model = "OU", chains = 1, iter = 50, tune = FALSE, init = c(sigma1 = 1e-300))), "kesol_error_engine", "sigma1 = 1e-300 (from `init`) is (nearly) 0"),
    list(quote(estimate_diffusion(x, model = "OU", chains = 1, iter = 50, prior = list(drift_cov = 1e-320))), "kesol_error_engine", "prior$drift_cov"),
    # paths that leave the numbers
    list(quote(simulate_diffusion("CIR", c(1, 0, 0, 1, 1, 1), c(1, 1), n = 1000, dt = 0.1)), "kesol_error_nonfinite", "went below 0"),
    list(quote(simulate_diffusion("CIR", c(1, 0, 0, 1, 1, 1), c(1, 1), times = cumsum(rep(0.9, 300)), max_step = 0.5)), "kesol_error_nonfinite", "smaller `max_step`"),
    list(quote(simulate_diffusion("FHN", c(100, 0, 1, 0), c(1, 1), n = 1000, dt = 0.1)), "kesol_error_nonfinite", "smaller `dt`"),
    list(quote(simulate_diffusion("OU", c(-5, 0, 0, -5, 0, 0), c(1, 1), n = 1e4, dt = 0.1)), "kesol_error_nonfinite", "without bound"),
    list(quote(simulate_diffusion("OU", c(1, 0, 0, 1, 0, 0), c(1, 1), scheme = "reflected")), "kesol_error_argument", "\"CIR\" only")
  )
  old <- options(KESOL.memory_limit = 5e8)
  on.exit(options(old))
  for (cs in cases) {
    set.seed(1)
    echo <- capture.output(e <- tryCatch(eval(cs[[1]]), error = identity))
    label <- deparse(cs[[1]])[1]
    expect_s3_class(e, cs[[2]])
    expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = label)
    expect_false(any(grepl("error:", echo, fixed = TRUE)), label = label)
  }
  # a failed chain keeps the library's message and the iterations it did
  e <- tryCatch(estimate_diffusion(x, model = "OU", chains = 1, iter = 50, tune = FALSE, init = c(sigma1 = 1e-300)), error = identity)
  expect_identical(conditionMessage(e$parent), "solve(): solution not found")
  expect_s3_class(e$fit, "kesol_fit")
  expect_identical(e$fit$partial$reason, "error")
})

# A path of "CIR" by the three schemes, re-derived from R's generator: the
# increments first, then the steps.
r_cir <- function(n, x0, dt, th, sigma, scheme) {
  W <- matrix(vapply(seq_len(2 * (n - 1)), function(i) r_randn() * sqrt(dt) + 0, 0), n - 1, 2)
  X <- matrix(x0, n, 2, byrow = TRUE)
  for (i in seq_len(n)[-1]) {
    x <- X[i - 1, ]
    q <- if (scheme == "truncated") pmax(x, 0) else x
    step <- (x + dt * r_drift(q[1], q[2], th, "CIR")) + W[i - 1, ] * sigma * sqrt(q)
    X[i, ] <- if (scheme == "reflected") abs(step) else step
  }
  if (scheme == "truncated") pmax(X, 0) else X
}

test_that("a CIR path that would go below 0: Euler steps refuse it, the other schemes stay at or above 0", {
  theta <- c(1, 0, 0, 1, 1, 1)
  set.seed(1)
  e <- tryCatch(simulate_diffusion("CIR", theta, c(1, 1), n = 400, dt = 0.1), error = identity)
  expect_s3_class(e, "kesol_error_nonfinite")
  k <- nrow(e$path)
  expect_match(conditionMessage(e), sprintf("at time %s", format(e$time)), fixed = TRUE)
  expect_identical(e$time, k * 0.1)
  for (scheme in c("truncated", "reflected")) {
    set.seed(1)
    got <- simulate_diffusion("CIR", theta, c(1, 1), n = 400, dt = 0.1, scheme = scheme)
    set.seed(1)
    expect_identical(unname(as.matrix(got[c("x1", "x2")])), r_cir(400, c(1, 1), 0.1, theta, c(1, 1), scheme))
    x <- as.matrix(got[c("x1", "x2")])
    expect_true(all(x >= 0) && (scheme == "truncated" || all(x > 0)))
    # the same path as Euler's up to the first step below 0
    expect_identical(unname(x[seq_len(k), ]), unname(as.matrix(e$path[c("x1", "x2")])))
  }
  # a path that stays positive is Euler's under every scheme
  set.seed(3)
  euler <- simulate_diffusion("CIR", theta, c(0.3, 0.3), n = 100, dt = 0.1)
  set.seed(3)
  expect_identical(simulate_diffusion("CIR", theta, c(0.3, 0.3), n = 100, dt = 0.1, scheme = "reflected"), euler)
})

test_that("an interrupt stops every chain at once and returns the iterations done, marked partial", {
  skip_on_os("windows")
  old <- options(KESOL.use_future = FALSE)
  on.exit(options(old))
  obs <- ui_path("OU", n = 30)[c("time", "x1")]
  run <- function(iter) {
    estimate_diffusion(obs,
      model = "OU", iter = iter, burnin = 100, chains = 2, tune = FALSE, progress = FALSE,
      steps_per_interval = 3
    )
  }
  set.seed(5)
  system(sprintf("(sleep 1.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
  t0 <- proc.time()[["elapsed"]]
  # 1e6 iterations take about a minute: long enough to be interrupted, and a
  # result small enough that the memory check does not refuse it on a busy machine
  expect_warning(fit <- run(1e6), "interrupted", class = "kesol_warning_partial")
  expect_lt(proc.time()[["elapsed"]] - t0, 4)
  expect_identical(fit$partial$reason, "interrupt")
  expect_identical(fit$partial$chains$stage, c("main", "not started"))
  n <- dim(fit$draws)[1]
  expect_gt(n, 0)
  expect_identical(dim(fit$draws)[2], 1L)
  expect_identical(fit$iterations, 100L + seq_len(n))
  expect_match(capture.output(print(fit))[2], "PARTIAL FIT: the run was interrupted", fixed = TRUE)
  # the draws kept are the first draws of the whole run
  set.seed(5)
  whole <- run(100 + n)
  expect_identical(fit$draws[, 1, ], whole$draws[, 1, ])
  expect_identical(fit$latent[, 1, ], whole$latent[, 1, ])
})

test_that("chains on workers: a time limit reaches tryCatch(error = ) with the partial fit, a dead worker keeps the others", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  obs <- ui_path("OU", n = 30)[c("time", "x1")]
  run <- function() {
    estimate_diffusion(obs,
      model = "OU", iter = 1e6, burnin = 100, chains = 2, tune = FALSE, progress = FALSE,
      steps_per_interval = 3
    )
  }
  with_plan(future::multisession, workers = 2, {
    pid <- function() future::future({
      Sys.sleep(0.5)
      Sys.getpid()
    })
    jobs <- list(pid(), pid())
    pids <- vapply(jobs, future::value, numeric(1))
    t0 <- proc.time()[["elapsed"]]
    expect_warning(
      e <- tryCatch({
        setTimeLimit(elapsed = 3, transient = TRUE)
        run()
      }, error = identity),
      "time limit", class = "kesol_warning_partial"
    )
    setTimeLimit()
    expect_lt(proc.time()[["elapsed"]] - t0, 9)
    expect_identical(class(e), c("simpleError", "error", "condition"))
    expect_identical(conditionMessage(e), "reached elapsed time limit")
    expect_identical(e$fit$partial$reason, "time limit")
    expect_identical(e$fit$partial$chains$stage, c("main", "main"))
    expect_gt(dim(e$fit$draws)[1], 0)

    system(sprintf("(sleep 3; kill -9 %d)", as.integer(pids[1])), wait = FALSE)
    expect_warning(e <- tryCatch(run(), error = identity), class = "kesol_warning_partial")
    expect_s3_class(e, "FutureError")
    tab <- e$fit$partial$chains
    expect_setequal(tab$stage, c("worker", "main"))
    expect_true(tab$kept[tab$stage == "main"] && tab$draws[tab$stage == "main"] > 0)
    # the plan has both workers again
    again <- list(pid(), pid())
    expect_length(unique(vapply(again, future::value, numeric(1))), 2)
  })
})

test_that("a run's peak memory stays within its result's size, which summaries shrink", {
  skip_on_os(c("windows", "mac"))
  lib <- dirname(find.package("KESOL"))
  code <- paste(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(KESOL))",
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "set.seed(1)",
    "obs <- simulate_diffusion('OU', c(1, 0, 0, 1, 0, 0), c(0.3, 0.3), n = 200, dt = 0.1)[c('time', 'x1')]",
    "keep <- commandArgs(TRUE)[1]",
    "invisible(gc()); base <- hwm()",
    "fit <- estimate_diffusion(obs, model = 'OU', chains = 1, iter = 60000, tune = FALSE, progress = FALSE, steps_per_interval = 2, keep_latent = keep)",
    "cat(hwm() - base, as.numeric(object.size(fit)))",
    sep = "; "
  )
  measure <- function(keep) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code), keep),
      stdout = TRUE
    )
    as.numeric(strsplit(out[length(out)], " ")[[1]])
  }
  all <- measure("all")
  expect_gt(all[2], 40e6)
  expect_lt(all[1], 2 * all[2])
  summ <- measure("summary")
  # both keep the same parameter draws and settings; the latent draws are
  # what the summary drops
  expect_lt(summ[2], all[2] / 15)
  expect_lt(summ[1], 0.75 * all[1])
})

test_that("a drift precision beyond the solves' range prints nothing, is drawn exactly and warns by class with its cause", {
  # sigma1 fixed 16 orders of magnitude below the increments: the drift's
  # precision spans more than double precision holds, which the matrix library
  # would call singular and "solve" approximately, with a line per update
  set.seed(1)
  obs <- simulate_diffusion("OU", c(1, 0.5, -0.5, 1, 0.2, -0.1), c(0.4, 0.3),
    n = 400, dt = 0.01, keep_every = 10, method = "euler"
  )
  obs$x2[c(5, 9, 20)] <- NA
  warned <- list()
  run <- function() {
    withCallingHandlers(
      estimate_diffusion(obs,
        model = "OU", chains = 1, iter = 40, burnin = 10, tune = FALSE, progress = FALSE,
        fixed = c(sigma1 = 1e-16), seed = 3
      ),
      warning = function(w) {
        warned[[length(warned) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    )
  }
  messages <- capture.output(output <- capture.output(fit <- run()), type = "message")
  printed <- c(messages, output)
  expect_false(any(grepl("solve()|chol()|warning:", printed, fixed = FALSE)), label = paste(printed, collapse = "\n"))
  numerics <- Filter(function(w) inherits(w, "kesol_warning_numerics"), warned)
  expect_length(numerics, 1)
  expect_identical(numerics[[1]]$counts, 40)
  expect_match(conditionMessage(numerics[[1]]), "sigma1 = 1e-16 (from `fixed`)", fixed = TRUE)
  expect_match(conditionMessage(numerics[[1]]), "Try sigma1 near", fixed = TRUE)
  # the drift parameters of x2, weakly held next to those of x1, still move
  # (the least-squares solution would freeze them at the prior's mean)
  expect_true(all(apply(fit$draws[, 1, c("theta4", "theta5", "theta6")], 2, stats::sd) > 0.01))
})

test_that("a failure from a sigma far from the data's increments blames that sigma, with the size the increments show", {
  set.seed(5)
  obs <- simulate_diffusion("OU", c(1, 0.2, -0.3, 1.5, 0.5, -0.5), sigma = c(0.3, 0.25),
    n = 300, dt = 0.01, keep_every = 10, method = "euler"
  )
  cases <- list(
    list(init = c(sigma1 = 1e-300), name = "sigma1", from = "init", true = 0.3),
    list(fixed = c(sigma2 = 1e-200), name = "sigma2", from = "fixed", true = 0.25),
    list(init = c(sigma1 = 1e200), name = "sigma1", from = "init", true = 0.3)
  )
  for (cs in cases) {
    label <- paste(cs$name, cs$from)
    e <- tryCatch(estimate_diffusion(obs,
      model = "OU", chains = 1, iter = 20, tune = FALSE, progress = FALSE,
      init = cs$init, fixed = cs$fixed
    ), error = identity)
    expect_s3_class(e, "kesol_error_engine")
    msg <- conditionMessage(e)
    expect_match(msg, sprintf("%s = [^ ]+ \\(from `%s`\\) is [^ ]+ times the size the increments of the data show", cs$name, cs$from), label = label)
    seen <- as.numeric(sub(".*show \\(about ([0-9.e+-]+)\\).*", "\\1", msg))
    expect_equal(seen, cs$true, tolerance = 0.2, label = label)
    expect_match(msg, sprintf("Try %s near %s", cs$name, format(signif(seen, 3))), fixed = TRUE, label = label)
  }
})
