# Convergence diagnostics, the warnings after a run and the notes of summary().

diag_fit <- local({
  path <- ui_path("OU", n = 25)
  withr_seed(8, estimate_diffusion(path,
    model = "OU", iter = 600, chains = 3, progress = FALSE,
    steps_per_interval = 3, fixed = c(theta2 = 0, theta3 = 0)
  ))
})

diagnostic_classes <- function(expr) {
  classes <- character(0)
  value <- withCallingHandlers(expr, kesol_warning_diagnostics = function(w) {
    classes <<- c(classes, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, messages = classes)
}

test_that("the diagnostics are posterior's own on the same draws", {
  one_chain <- withr_seed(3, estimate_diffusion(ui_path("FHN", n = 12)[c("time", "x1")],
    model = "FHN", iter = 200, chains = 1, progress = FALSE, steps_per_interval = 2
  ))
  for (fit in list(diag_fit, one_chain)) {
    tab <- summary(fit)$parameters
    expect_identical(names(tab)[c(1, 2, 6:8)], c("mean", "sd", "ess_bulk", "ess_tail", "rhat"))
    ref <- posterior::summarise_draws(
      posterior::as_draws_array(fit), "rhat", "ess_bulk", "ess_tail"
    )
    ref <- ref[match(rownames(tab), ref$variable), ]
    expect_equal(tab$rhat, as.numeric(ref$rhat))
    expect_equal(tab$ess_bulk, as.numeric(ref$ess_bulk))
    expect_equal(tab$ess_tail, as.numeric(ref$ess_tail))
  }
  # one chain still has a (split) R-hat
  expect_true(all(is.finite(summary(one_chain)$parameters$rhat)))
  out <- capture.output(print(diag_fit))
  expect_true(any(grepl("rhat", out)) && !any(grepl("ess", out)))
})

test_that("a stuck run and a short run warn after the run", {
  path <- ui_path("FHN", n = 15)
  stuck <- with_fit_checks(diagnostic_classes(withr_seed(4, estimate_diffusion(path[c("time", "x1")],
    model = "FHN", iter = 300, chains = 2, progress = FALSE, steps_per_interval = 3,
    prior = list(drift_mean = 1e300)
  ))))
  msgs <- stuck$messages
  expect_true(any(grepl("never moved", msgs) & grepl("theta1", msgs)))
  expect_true(any(grepl("No proposal was accepted by the path update (chains 1, 2)", msgs, fixed = TRUE)))
  # numbers that large print in exponent form, not as hundreds of digits
  expect_false(any(grepl("[0-9]{20}", capture.output(print(stuck$value)))))

  short <- with_fit_checks(diagnostic_classes(withr_seed(5, estimate_diffusion(path,
    model = "FHN", iter = 60, chains = 2, progress = FALSE, steps_per_interval = 3
  ))))
  expect_true(any(grepl("^Bulk effective sample size is below 100 per chain \\(200 for 2 chains\\)", short$messages)))
  expect_true(any(grepl("^Tail effective sample size", short$messages)))
  expect_false(any(grepl("never moved|No proposal", short$messages)))
  # with no drift every independent path proposal is accepted, which is no fault
  drift0 <- c(theta1 = 0, theta2 = 0, theta3 = 0, theta4 = 0, theta5 = 0, theta6 = 0)
  flat <- with_fit_checks(diagnostic_classes(withr_seed(6, estimate_diffusion(ui_path("OU", n = 8),
    model = "OU", iter = 200, chains = 2, progress = FALSE, steps_per_interval = 3, fixed = drift0
  ))))
  expect_identical(mean(flat$value$acceptance$path), 1)
  expect_false(any(grepl("Every proposal", flat$messages)))
  # the option turns the checks off; the fit is the same
  expect_no_warning(quiet <- withr_seed(5, estimate_diffusion(path,
    model = "FHN", iter = 60, chains = 2, progress = FALSE, steps_per_interval = 3
  )))
  expect_identical(quiet$draws, short$value$draws)
})

test_that("the README's run, under the default priors, converges and warns only of what the data do not identify", {
  readme <- function() {
    set.seed(1)
    path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                               n = 10000, dt = 0.001, keep_every = 100)
    estimate_diffusion(path[c("time", "x1")], model = "FHN",
                       iter = 40000, thin = 10)
  }
  run <- if (requireNamespace("future.apply", quietly = TRUE)) {
    function() with_plan(future::multisession, readme(), workers = 2)
  } else {
    readme
  }
  got <- withr_seed(1, with_fit_checks(diagnostic_classes(run())))
  fit <- got$value
  expect_length(got$messages, 1)
  expect_match(got$messages[[1]], "Weak identification", fixed = TRUE)
  tab <- summary(fit)$parameters
  expect_true(all(tab$rhat < 1.01 & tab$ess_bulk > 400 & tab$ess_tail > 400))
  expect_setequal(summary(fit)$weak$parameter, c("theta2", "theta4"))
})

test_that("parameters traded against the hidden level of x2 are named as weakly identified", {
  set.seed(1)
  path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                             n = 10000, dt = 0.001, keep_every = 100)
  got <- with_fit_checks(diagnostic_classes(withr_seed(3, estimate_diffusion(path[c("time", "x1")],
    model = "FHN", chains = 2, progress = FALSE
  ))))
  weak <- summary(got$value)$weak
  expect_identical(weak$parameter[1], "theta2")
  level <- rowMeans(matrix(got$value$latent, ncol = 100))
  r <- vapply(c("theta1", "theta2", "theta3", "theta4", "sigma1", "sigma2"), function(v) {
    cor(as.vector(got$value$draws[, , v]), level)
  }, numeric(1))
  expect_equal(weak$cor, unname(r[weak$parameter]))
  expect_identical(sort(weak$parameter), sort(names(r)[abs(r) >= 0.9]))
  expect_true(any(grepl("^Weak identification with x1 observed only: theta2.* with the hidden level of x2",
    got$messages)))
  expect_output(print(summary(got$value)), "Weak identification")
  # both coordinates observed: nothing hidden to trade against
  both <- withr_seed(3, estimate_diffusion(path, model = "FHN", iter = 300, chains = 1, progress = FALSE))
  expect_identical(nrow(summary(both)$weak), 0L)
})

test_that("summary() says when tuning ended at its bound", {
  s <- summary(diag_fit, sampler = TRUE)
  at_bound <- vapply(diag_fit$proposal, function(p) p$path_corr, numeric(1)) == 0
  rate <- apply(diag_fit$acceptance$path, 2, mean)
  expect_true(any(at_bound & rate > 0.45)) # the fixture is such a run
  expect_match(s$notes, "path proposals reached their bound in chain")
  expect_output(print(s), "Notes on tuning:")
  untuned <- estimate_diffusion(ui_path("OU", n = 8), model = "OU", chains = 1, iter = 50, tune = FALSE,
    progress = FALSE, proposal = list(path_corr = 0)
  )
  expect_length(summary(untuned)$notes, 0)
})
