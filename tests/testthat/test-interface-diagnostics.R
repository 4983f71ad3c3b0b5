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

test_that("a move that accepted nothing is named, with what to do; an independence move accepted always is no fault", {
  fit <- withr_seed(2, estimate_diffusion(ui_path("OU", n = 12)[c("time", "x1")],
    model = "OU", kernel = "interweave", iter = 200, chains = 2, tune = 100, progress = FALSE,
    steps_per_interval = 3
  ))
  with_rates <- function(...) {
    f <- fit
    set <- list(...)
    for (k in names(set)) f$acceptance[[k]][] <- set[[k]]
    f
  }
  # the independence sigma move failed, sigma's two random walks moved
  msgs <- KESOL:::diagnostic_problems(with_rates(diffusion_ind = 0L, diffusion = 1L, diffusion_nc = 1L))
  none <- msgs[["acceptance_none"]]
  expect_match(none, "No proposal was accepted by the independence diffusion update (chains 1, 2): only this move of sigma failed, the diffusion update and the standardized diffusion update moved it.", fixed = TRUE)
  expect_match(none, "with values hidden this move is seldom accepted", fixed = TRUE)
  # a sigma walk that failed alone names itself and its proposal setting
  msgs <- KESOL:::diagnostic_problems(with_rates(diffusion_nc = 0L, diffusion = 1L, diffusion_ind = 1L))
  expect_match(msgs[["acceptance_none"]], "^No proposal was accepted by the standardized diffusion update \\(chains 1, 2\\): only this move of sigma failed, the diffusion update and the independence diffusion update moved it\\..*`proposal\\$diff_nc_cov`")
  # every sigma move failing: no "only this move" and each its own advice
  msgs <- KESOL:::diagnostic_problems(with_rates(diffusion_nc = 0L, diffusion = 0L, diffusion_ind = 0L))
  expect_false(grepl("only this move", msgs[["acceptance_none"]]))
  expect_match(msgs[["acceptance_none"]], "`proposal$diff_cov`", fixed = TRUE)
  # an independence proposal accepted every time fits the posterior well
  msgs <- KESOL:::diagnostic_problems(with_rates(diffusion_ind = 1L))
  expect_false(any(grepl("independence", msgs)))
  # a random walk accepted every time is named with its setting
  msgs <- KESOL:::diagnostic_problems(with_rates(diffusion = 1L))
  expect_match(msgs[["acceptance_all"]], "^Every proposal was accepted by the diffusion update \\(chains 1, 2\\):.*`proposal\\$diff_cov` larger")
})

test_that("the directions of a hidden x2 are those that leave the law of x1 unchanged", {
  # Euler steps are linear in x2 for "OU": moving x2 along a direction and
  # the parameters along its tangent leaves x1's path unchanged to first
  # order (exactly for a shift), with the same increments
  par <- c(theta1 = 1, theta2 = 0.8, theta3 = -0.3, theta4 = 1.5, theta5 = 0.5, theta6 = -0.6,
    sigma1 = 0.3, sigma2 = 0.25)
  G <- KESOL:::hidden_generators("OU", par)
  x1 <- function(p, start2) {
    withr_seed(1, simulate_diffusion("OU", theta = p[1:6], sigma = p[7:8], start = c(0.2, start2),
      n = 400, dt = 0.01, method = "euler"))$x1
  }
  ref <- x1(par, 0.7)
  eps <- 1e-4
  expect_equal(x1(par + 2 * G[, "level"], 0.7 + 2), ref, tolerance = 1e-12)
  moved <- max(abs(x1(par + eps * G[, "scale"], 0.7 * (1 + eps)) - ref))
  expect_lt(moved, 10 * eps^2)
  # a wrong tangent (theta2 kept) moves x1 to first order
  wrong <- G[, "scale"]
  wrong[["theta2"]] <- 0
  expect_gt(max(abs(x1(par + eps * wrong, 0.7 * (1 + eps)) - ref)), 100 * eps^2)
  # "FHN": a shift c takes theta2 + theta1 c and theta4 + c, exactly
  fp <- c(theta1 = 5, theta2 = 0.1, theta3 = 1.2, theta4 = 0.5, sigma1 = 0.3, sigma2 = 0.25)
  g <- KESOL:::hidden_generators("FHN", fp)[, "level"]
  f1 <- function(p, start2) {
    withr_seed(1, simulate_diffusion("FHN", theta = p[1:4], sigma = p[5:6], start = c(0.2, start2),
      n = 400, dt = 0.01))$x1
  }
  expect_equal(f1(fp + 0.5 * g, 0.7 + 0.5), f1(fp, 0.7), tolerance = 1e-12)
})

test_that("with parameters fixed, the note says which parameters take up the shift and the scale of x2", {
  par <- c(theta1 = 1, theta2 = 0.8, theta3 = -0.3, theta4 = 1.5, theta5 = 0.5, theta6 = -0.6,
    sigma1 = 0.3, sigma2 = 0.25)
  fhn <- c(theta1 = 5, theta2 = 0.1, theta3 = 1.2, theta4 = 0.5, sigma1 = 0.3, sigma2 = 0.25)
  cases <- list(
    list("OU", par, "theta6", "scaled about x2 = -0.4, which moves its level too, and its sign can flip: theta5 takes up the shift, theta2, theta3, sigma2 the scale."),
    list("OU", par, "theta5", "scaled (about 0), which moves its level too, and its sign can flip: theta6 takes up the shift, theta2, theta3, sigma2 the scale."),
    list("OU", replace(par, "theta6", 0), "theta6", "scaled (about 0), which moves its level too, and its sign can flip: theta2, theta3, sigma2 take up the scale."),
    list("OU", par, "theta2", "With theta2 fixed, x2 can still be shifted: theta5, theta6 take up the shift."),
    list("OU", par, "sigma2", "shifted, and its sign can flip: theta5, theta6 take up the shift."),
    list("OU", par, c("theta2", "theta5"), "the data identify the level and scale of x2."),
    list("OU", par, c("theta5", "theta6"), "With theta5, theta6 fixed, the data identify the level and scale of x2."),
    list("OU", par, c("theta6", "sigma2"), "the data identify the level and scale of x2, though not its sign."),
    list("FHN", fhn, "theta4", "With theta4 fixed, the data identify the level of x2."),
    list("FHN", fhn, "theta3", "With theta3 fixed, x2 can still be shifted: theta2, theta4 take up the shift.")
  )
  for (cs in cases) {
    expect_match(KESOL:::fixed_directions_note(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE,
      label = paste(cs[[1]], paste(cs[[3]], collapse = "+")))
  }
  expect_null(KESOL:::fixed_directions_note("OU", par, character(0)))
})

test_that("the identification warning speaks of the scale and sign of x2 as well as its level", {
  fit <- withr_seed(3, estimate_diffusion(ui_path("OU", n = 12)[c("time", "x1")],
    model = "OU", iter = 300, chains = 2, tune = FALSE, progress = FALSE, steps_per_interval = 3
  ))
  # draws in which theta5 follows the level of x2, sigma2 its spread and
  # theta2 its sign, theta6 fixed
  dims <- dim(fit$draws)[1:2]
  x2 <- grep("^x2\\[", dimnames(fit$latent)[[3]])
  withr_seed(4, {
    level <- array(rnorm(prod(dims)), dims)
    spread <- array(exp(rnorm(prod(dims), 0, 0.3)), dims)
    z <- as.vector(scale(seq_along(x2)))
    for (k in seq_along(x2)) fit$latent[, , x2[k]] <- level + spread * z[k]
    noise <- function() array(rnorm(prod(dims), 0, 0.01), dims)
    fit$draws[, , "theta5"] <- 1 + 0.8 * level + noise()
    fit$draws[, , "sigma2"] <- 0.2 * spread + noise()
    fit$draws[, , "theta2"] <- ifelse(runif(prod(dims)) < 0.4, -0.5, 0.5) + noise()
    fit$draws[, , "theta4"] <- 1.5 + noise()
    fit$draws[, , "theta6"] <- -0.6
  })
  fit$settings$fixed <- c(theta6 = -0.6)
  weak <- KESOL:::weak_pairs(fit)
  expect_identical(weak$parameter[weak$with == "level"], "theta5")
  expect_identical(weak$parameter[weak$with == "scale"], "sigma2")
  expect_equal(attr(weak, "sign")$share, mean(fit$draws[, , "theta2"] > 0))
  msg <- KESOL:::weak_message(weak)
  expect_match(msg, "^Weak identification with x1 observed only: theta5 moves with the hidden level of x2 \\(posterior correlation 1.00 with its mean\\); sigma2 moves with the scale of x2")
  expect_match(msg, "the sign of x2 is not fixed by the data: theta2 > 0 in [0-9]+% of the draws, and theta2, theta3 change sign with x2")
  expect_match(msg, "from the level, scale and sign of x2.", fixed = TRUE)
  expect_match(msg, "With theta6 fixed, x2 can still be scaled about x2 = -0.4", fixed = TRUE)
  expect_match(msg, "theta5 takes up the shift", fixed = TRUE)
  # the R-hat warning points to them too
  expect_true(all(c("theta5", "sigma2", "theta2") %in% unique(c(weak$parameter, attr(weak, "sign")$parameters))))
})
