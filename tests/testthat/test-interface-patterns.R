# Bad input and honest results: one row per kind of answer the R functions
# used to get wrong (the wrong cause blamed, dates refused, factors called
# integers, hidden upper bounds, the library's wording reaching the user,
# silent results, requests too large to fit), each with the class of the
# condition and the words that matter.

pattern_obs <- withr_seed(1, simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
  sigma = c(0.5, 0.5), n = 41, dt = 0.2))

pattern_fit <- function(obs = pattern_obs, ...) {
  withr_seed(2, estimate_diffusion(obs, model = "OU", iter = 200, chains = 1, progress = FALSE, ...))
}

# A fit whose every draw has a drift that pushes the path away without
# bound: its replicated and predicted paths leave the numbers.
explosive_fit <- function() {
  fit <- pattern_fit()
  fit$draws[, , "theta1"] <- -8
  fit$draws[, , "theta4"] <- -8
  fit
}

# The condition `expr` raises (error or warning), or NULL.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity, warning = identity)
}

test_that("each pattern of unclear or silent answers now gets a condition of its class with the words that matter", {
  fit <- pattern_fit()
  none <- pattern_fit(pattern_obs[c("time", "x1")], keep_latent = "none",
    fixed = c(theta2 = 0, theta3 = 0, sigma2 = 0.5))
  big <- pattern_obs
  big[c("x1", "x2")] <- big[c("x1", "x2")] * 1e10
  no_time <- data.frame(t = pattern_obs$time, x1 = pattern_obs$x1)
  flat_terms <- drift_model(x1 = ~ -a * x1 - b * x1, x2 = ~ -c * x2)
  huge <- str2lang(paste("~", paste(sprintf("a%d * x1", 1:3000), collapse = " + ")))
  old <- options(KESOL.memory_limit = 5e8)
  on.exit(options(old))
  rows <- list(
    # 1. the cause read from the numbers, not from the library's operation
    list(quote(estimate_diffusion(no_time, spacing = 0.2, model = "OU", iter = 100, chains = 1)),
      "kesol_error_argument", c("no column named `time`", "its column `t` looks like the times",
        "in a column named exactly `time`")),
    list(quote(estimate_diffusion(pattern_obs, model = "OU", iter = 100, chains = 1,
      prior = list(drift_cov = diag(c(1e20, rep(1, 5)))))),
      "kesol_error_engine", c("`prior$drift_cov`) is degenerate", "eigenvalues run from 1 to 1e+20")),
    list(quote(estimate_diffusion(pattern_obs, model = flat_terms, iter = 100, chains = 1, drift_method = "flat")),
      "kesol_error_engine", c("drift terms of `a` and `b`", "cannot tell these parameters apart")),
    # 2. dates where numbers are needed are called dates; dates as times work
    list(quote(simulate_diffusion("OU", c(1, 0, 0, 1, 0, 0), c(1, 1), dt = as.Date("2024-01-01"))),
      "kesol_error_argument", c("`dt` must be a single positive number", "not a date (2024-01-01)")),
    list(quote(brownian_bridge(0, 1, start_time = as.Date("2024-01-01"), end_time = 3)),
      "kesol_error_argument", c("`start_time` and `end_time` must be times of one kind", "a date (2024-01-01)")),
    # 3. factors are factors
    list(quote(brownian_bridge(0, 1, n = factor("a"))),
      "kesol_error_argument", "not a factor (level \"a\")"),
    # 4. bounds stated as bounds
    list(quote(estimate_diffusion(pattern_obs, model = "OU", points_per_interval = 1e6)),
      "kesol_error_argument", "a single whole number between 2 and 100,000, not the number 1e+06"),
    # 5. the library's wording kept from the user
    list(quote(drift_model(x1 = ~ a * x1 / 0, x2 = ~ b * x2)),
      "kesol_error_drift", "divides by 0 in the term `a * x1/0`"),
    list(quote(posterior::as_draws_df(none, latent = TRUE)),
      "kesol_error_argument", c("needs the latent draws", "keep_latent = \"none\"")),
    # silent results: warned with counts, or refused
    list(quote(predict(explosive_fit(), times = 8 + c(1, 100), nsim = 50, seed = 1)),
      "kesol_warning_nonfinite", c("50 of 50 predicted paths left the finite numbers by time 108",
        "use the finite ones (0 at time 108)")),
    list(quote(simulate(explosive_fit(), nsim = 5, times = c(0, 200), seed = 1)),
      "kesol_warning_nonfinite", "5 of 5 replicated paths left the finite numbers"),
    list(quote(predict(fit, times = 9, newdata = pattern_obs)),
      "kesol_error_argument", c("does not use `newdata`", "give the future times as `times`")),
    list(quote(plot(fit, truth = c(foo = 1))),
      "kesol_error_argument", "`truth` names `foo`, which is not a parameter of this fit"),
    list(quote(plot(fit, which = "latent")),
      "kesol_warning_plot", "both coordinates were observed at every time"),
    list(quote(plot(none, which = "latent")),
      "kesol_warning_plot", "kept no draws of its latent values"),
    # requests too large for the memory available, refused with their size
    list(quote(brownian_bridge(0, 1, n = 1e9)), "kesol_error_size", c("the bridge would need about 32 GB", "a smaller `n`")),
    list(quote(simulate_diffusion("OU", c(1, 0, 0, 1, 0, 0), c(1, 1), n = 1e9)),
      "kesol_error_size", c("the simulated paths would need about 80 GB", "1,000,000,000 points")),
    list(quote(simulate(fit, nsim = 1e5, times = seq(8, 9, length.out = 1000))), "kesol_error_size",
      c("the replicated paths", "100,000 replications")),
    list(quote(predict(fit, times = 8 + 1:1000, nsim = 1e5)), "kesol_error_size", c("the predicted paths", "a smaller `nsim`"))
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # data of a scale far from the priors', and a huge fixed sigma, once ended
  # in a singular drift conditional blamed on the prior; the conditional is
  # formed from the data's information plus the prior's precision now, and
  # they fit (the classifier still reads those causes off a failure)
  expect_s3_class(estimate_diffusion(big, model = "OU", iter = 100, chains = 1, progress = FALSE), "kesol_fit")
  expect_s3_class(estimate_diffusion(pattern_obs, model = "OU", iter = 100, chains = 1, progress = FALSE,
    fixed = c(sigma1 = 1e8)), "kesol_fit")
  for (row in rows) {
    label <- deparse(row[[1]], width.cutoff = 500)[1]
    cond <- condition_of(eval(row[[1]]))
    expect_s3_class(cond, row[[2]])
    for (words in row[[3]]) expect_match(conditionMessage(cond), words, fixed = TRUE, label = label)
    expect_false(grepl("The The|drift program|C stack|hist.default", conditionMessage(cond)), label = label)
  }
  # a drift of thousands of terms or factors is compiled, not a stack
  # overflow; one nested too deep is refused with its depth
  expect_length(drift_model(x1 = eval(huge), x2 = ~ b * x2)$params, 3001)
  long <- str2lang(paste("~ a *", paste(rep("x1", 3000), collapse = " * ")))
  expect_identical(drift_model(x1 = eval(long), x2 = ~ b * x2)$params, c("a", "b"))
  nest <- quote(x1)
  for (k in 1:300) nest <- call("tanh", nest)
  deep <- condition_of(drift_model(x1 = eval(call("~", call("*", quote(a), nest))), x2 = ~ b * x2))
  expect_s3_class(deep, "kesol_error_drift")
  expect_match(conditionMessage(deep), "nests its calls 301 deep; at most 200", fixed = TRUE)
  # a progress bar changes nothing drawn
  expect_identical(predict(fit, times = 9, nsim = 20, seed = 3, progress = TRUE),
    predict(fit, times = 9, nsim = 20, seed = 3, progress = FALSE))
  expect_identical(simulate(fit, nsim = 3, seed = 3, progress = TRUE),
    simulate(fit, nsim = 3, seed = 3, progress = FALSE))
  # what the warnings count is what the result holds
  band <- suppressWarnings(predict(explosive_fit(), times = 8 + c(1, 100), nsim = 50, seed = 1))
  expect_true(all(is.na(band[band$time == 108, "mean"])))
})

test_that("the help page gives the entry points' signatures and the conditions' classes", {
  rd <- tools::Rd_db("KESOL")[["KESOL-package.Rd"]]
  text <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))), collapse = " ")
  text <- gsub("\\s+", " ", text)
  for (words in c(
    ".Call(\"BBSim\", startPoint, endPoint, numPoints, diffFactor, endTime, startTime, seed, dim",
    ".Call(\"DiffSim\", numPoints, startPoint, timeStep, theta, diffFactor, seed, thinning, model",
    ".Call(\"Estfun\", obsSpacing, observations, pointsPerInterval, numIter, seed,",
    "kesol_error_size", "kesol_warning_nonfinite", "kesol_warning_deprecated"
  )) {
    expect_match(text, words, fixed = TRUE)
  }
})
