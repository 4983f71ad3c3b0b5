# The priors shown, prior_summary(), the short summary, warnings that say only
# what is true, vcov(), confint(), logLik() and as.data.frame().

methods_fit <- local({
  path <- ui_path("OU", n = 25)
  estimate_diffusion(path[c("time", "x1")],
    model = "OU", iter = 400, chains = 2, progress = FALSE, steps_per_interval = 3, seed = 4,
    fixed = c(theta3 = 0, sigma2 = 0.5), prior = list(drift_cov = c(theta2 = 4), diff_mean = c(-1, 0)),
    hidden = list(var = 9)
  )
})

test_that("prior_summary() lists every parameter's prior as used, defaults marked; print() names them", {
  tab <- prior_summary(methods_fit)
  expect_identical(tab$parameter, c(paste0("theta", 1:6), "sigma1", "sigma2", "x2 at a series' first time"))
  expect_identical(tab$prior, c("normal", "normal", "fixed", rep("normal", 4), "fixed", "normal"))
  expect_identical(tab$source, c("default", "given", "given", "default", "default", "default",
    "given", "given", "given"))
  expect_equal(tab$sd[1:2], c(10, 2))
  expect_identical(tab$scale[7:9], c("log(sigma1)", "sigma2", "x2 / sigma2"))
  expect_equal(tab$mean[c(3, 7, 8)], c(0, -1, 0.5))
  expect_equal(tab$sd[9], 3)
  # the generic found first dispatches to the same method
  if (requireNamespace("rstantools", quietly = TRUE)) {
    expect_identical(rstantools::prior_summary(methods_fit), tab)
  }
  out <- paste(trimws(capture.output(print(methods_fit))), collapse = " ")
  expect_match(out, "Priors: theta1, theta4, theta5, theta6 ~ normal(0, sd 10);", fixed = TRUE)
  expect_match(out, "theta2 ~ normal(0, sd 2) [given]", fixed = TRUE)
  expect_match(out, "log(sigma1) ~ normal(-1, sd 3.16) [given]", fixed = TRUE)
  expect_match(out, "x2 / sigma2 ~ normal(0, sd 3) [given]; the others are defaults.", fixed = TRUE)
  flat <- estimate_diffusion(ui_path("OU", n = 10), model = "OU", iter = 50, chains = 1, progress = FALSE,
    drift_method = "flat", seed = 1)
  expect_identical(prior_summary(flat)$prior[1:6], rep("flat", 6))
  expect_false("x2 at a series' first time" %in% prior_summary(flat)$parameter)
})

test_that("the R-hat warning points to weakly identified parameters only when there are some", {
  path <- ui_path("FHN", n = 15)
  fits <- list(
    both = estimate_diffusion(path, model = "FHN", iter = 60, chains = 2, progress = FALSE,
      steps_per_interval = 3, seed = 5),
    hidden = estimate_diffusion(path[c("time", "x1")], model = "FHN", iter = 300, chains = 2,
      progress = FALSE, steps_per_interval = 3, seed = 2)
  )
  seen <- logical(0)
  for (nm in names(fits)) {
    probs <- KESOL:::diagnostic_problems(fits[[nm]])
    weak <- summary(fits[[nm]])$weak
    expect_identical("weak" %in% names(probs), nrow(weak) > 0, label = nm)
    if ("rhat" %in% names(probs)) {
      seen[nm] <- nrow(weak) > 0
      expect_identical(grepl("barely identified", probs[["rhat"]]), nrow(weak) > 0, label = nm)
      if (nrow(weak) > 0) expect_match(probs[["rhat"]], weak$parameter[1], fixed = TRUE)
      expect_false(grepl("summary() names", probs[["rhat"]], fixed = TRUE))
    }
    # the summary lists the same warnings
    expect_identical(summary(fits[[nm]])$warnings, unname(probs), label = nm)
  }
  expect_true("both" %in% names(seen))
})

test_that("vcov() and confint() are the posterior's; logLik() refuses; as.data.frame() has one row per draw", {
  fit <- methods_fit
  free <- c("theta1", "theta2", paste0("theta", 4:6), "sigma1")
  m <- as.matrix(fit)[, free]
  expect_identical(dimnames(vcov(fit)), list(free, free))
  expect_equal(vcov(fit), stats::cov(m))
  ci <- confint(fit, c("theta1", "sigma1"), level = 0.9)
  expect_identical(dimnames(ci), list(c("theta1", "sigma1"), c("5 %", "95 %")))
  expect_equal(ci["sigma1", ], unname(stats::quantile(m[, "sigma1"], c(0.05, 0.95))), ignore_attr = TRUE)
  expect_identical(rownames(confint(fit)), free)
  expect_identical(rownames(confint(fit, 2)), "theta2")
  expect_error(confint(fit, "theta3"), class = "kesol_error_argument")
  expect_error(confint(fit, level = 1.5), class = "kesol_error_argument")
  expect_error(logLik(fit), class = "kesol_error_unsupported", regexp = "imputed path")
  df <- as.data.frame(fit)
  expect_identical(nrow(df), length(fit$draws[, , 1]))
  expect_identical(names(df)[1:2], c(".chain", ".iteration"))
})
