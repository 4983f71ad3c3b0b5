# Data for the tests of the R interface.

# A short simulated path (both coordinates), from its own seed.
ui_path <- function(model = "OU", n = 30, seed = 5) {
  theta <- switch(model,
    OU = c(1, 0.2, -0.3, 1.5, 0.5, -0.5),
    CIR = c(1, 0, 0, 1, 1, 1),
    FHN = c(5, 0.1, 1.2, 0.5),
    FHN5 = c(3, 2, 0.1, 1.2, 0.5)
  )
  start <- if (model == "CIR") c(1, 1) else c(0, 0)
  withr_seed(seed, simulate_diffusion(model, theta,
    sigma = c(0.3, 0.25), start = start,
    n = n * 10, dt = 0.01, keep_every = 10, method = if (model == "OU") "euler"
  ))
}

# Evaluates `expr` after set.seed(seed), leaving R's stream as it was.
withr_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  expr
}

# Runs `expr` with future's plan set to `plan(...)`, then restores the plan.
with_plan <- function(strategy, expr, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  expr
}

rng_state <- function() get(".Random.seed", globalenv())

# Most tests run short chains on purpose; the checks that warn about short or
# stuck runs are tested on their own, with this option back on.
options(KESOL.check_fit = FALSE)

with_fit_checks <- function(expr) {
  old <- options(KESOL.check_fit = TRUE)
  on.exit(options(old), add = TRUE)
  expr
}

# An argument error naming `arg`, raised before anything is drawn.
expect_argument_error <- function(fun, args, arg, label) {
  set.seed(17)
  before <- rng_state()
  err <- tryCatch(do.call(fun, args), error = identity)
  expect_s3_class(err, "kesol_error_argument")
  expect_identical(err$arg, arg, label = label)
  expect_match(conditionMessage(err), paste0("`", arg, "`"), fixed = TRUE, label = label)
  expect_identical(rng_state(), before, label = label)
}
