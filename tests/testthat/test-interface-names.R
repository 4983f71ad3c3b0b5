# The user's names kept (data columns, a drift's coordinates), what print()
# says (the kernel moves that ran, the run's warnings, priors as sds),
# update()'s `more` and its refits, other samplers' argument names, and the
# clear answers to odd requests.

# Every test here runs short chains; a time limit stops one that hangs.
local_limit <- function(seconds = 120, env = parent.frame()) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  do.call(on.exit, list(quote(setTimeLimit()), add = TRUE), envir = env)
}

names_obs <- function(n = 30) {
  path <- ui_path("OU", n = n)
  data.frame(time = path$time, SMI = path$x1, CAC = path$x2)
}

quick <- function(obs, ...) {
  estimate_diffusion(obs, model = "OU", iter = 60, chains = 2, tune = FALSE, progress = FALSE, seed = 3, ...)
}

test_that("the data's column names and a drift's coordinates label print, summary, latent_summary, the draws and the plots", {
  local_limit()
  obs <- names_obs()
  fit <- quick(obs)
  expect_identical(KESOL:::coord_names(fit), c(x1 = "SMI", x2 = "CAC"))
  out <- capture.output(print(fit))
  expect_match(out, "of SMI (x1) and CAC (x2)", fixed = TRUE, all = FALSE)
  expect_match(capture.output(print(summary(fit))), "SMI (x1) and CAC (x2)", fixed = TRUE, all = FALSE)
  noisy <- quick(obs, noise = c(CAC = 0.01))
  expect_identical(noisy$draws, quick(obs, noise = c(x2 = 0.01))$draws)
  expect_match(capture.output(print(noisy)), "CAC with noise sd 0.01 (known)", fixed = TRUE, all = FALSE)

  # one named column observed: the hidden coordinate keeps x2, the draws
  # and latent_summary() name the observed one
  hid <- quick(obs[c("time", "CAC")])
  expect_match(capture.output(print(hid)), "CAC (x1) (x2 hidden)", fixed = TRUE, all = FALSE)

  # a drift of one's own names its coordinates; data columns of those names
  # are taken by name, in any order, and a single one observes that one
  dm <- drift_model(v = ~ -a * v + b * w, w = ~ -c * w)
  path <- ui_path("OU", n = 25)
  swapped <- data.frame(time = path$time, w = path$x2, v = path$x1)
  one <- estimate_diffusion(swapped, model = dm, iter = 40, chains = 1, tune = FALSE, progress = FALSE, seed = 1)
  expect_identical(one$data$obs[, "x1"], path$x1)
  only_w <- estimate_diffusion(data.frame(time = path$time, w = path$x2), model = dm, iter = 40, chains = 1,
    tune = FALSE, progress = FALSE, seed = 1)
  expect_identical(only_w$data$coords, "x2")
  band <- latent_summary(only_w)
  expect_identical(unique(band$coordinate), "v")
  vars <- posterior::variables(posterior::as_draws_df(only_w, latent = TRUE))
  expect_true("v[1]" %in% vars)
  expect_false(any(grepl("^x1\\[", vars)))
  expect_match(capture.output(print(only_w)), "w (x2) (v (x1) hidden)", fixed = TRUE, all = FALSE)

  # the plots: the hidden values' axis and the check's axis carry the names
  rec <- new.env()
  rec$labels <- character(0)
  trace(graphics::title, bquote(assign("labels", c(get("labels", .(rec)), if (!missing(ylab)) as.character(ylab)), envir = .(rec))),
    print = FALSE, where = asNamespace("graphics"))
  on.exit(untrace(graphics::title, where = asNamespace("graphics")), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  plot(only_w, which = "latent")
  expect_true("v" %in% rec$labels)
})

test_that("a time column under another name is refused with the name `time`; a first column like times warns", {
  local_limit()
  path <- ui_path("OU", n = 12)
  cases <- list(
    list(obs = data.frame(Time = path$time, a = path$x1), spacing = 0.1, word = "`Time` looks like the times"),
    list(obs = data.frame(date = as.Date("2020-01-01") + 0:11, a = path$x1, b = path$x2), spacing = NULL, word = "`date` looks like the times"),
    list(obs = data.frame(when = as.POSIXct("2020-01-01", tz = "UTC") + 0:11, a = path$x1), spacing = NULL, word = "`when` looks like the times"),
    list(obs = data.frame(when = path$time, a = path$x1, b = path$x2), spacing = NULL, word = "name it `time`")
  )
  for (case in cases) {
    err <- tryCatch(estimate_diffusion(case$obs, spacing = case$spacing, model = "OU", iter = 10, progress = FALSE),
      error = identity)
    expect_s3_class(err, "kesol_error_argument")
    expect_match(conditionMessage(err), case$word, fixed = TRUE)
  }
  expect_warning(
    quick(cbind(path$time, path$x1), spacing = 0.1),
    "increases at every row, like times", class = "kesol_warning_data"
  )
})

test_that("priors are given as sds too, and print() says the spread is an sd", {
  local_limit()
  obs <- names_obs(15)
  by_cov <- quick(obs, prior = list(drift_cov = 0.25, diff_cov = 0.0625))
  by_sd <- quick(obs, prior = list(drift_sd = 0.5, diff_sd = 0.25))
  expect_identical(by_sd$settings$prior, by_cov$settings$prior)
  expect_identical(by_sd$draws, by_cov$draws)
  expect_equal(prior_summary(by_sd)$sd[1:8], c(rep(0.5, 6), 0.25, 0.25))
  expect_identical(prior_summary(by_sd)$source[1:8], rep("given", 8))
  # a variance of 0.01 is shown as what it is, an sd of 0.1
  small <- quick(obs, prior = list(drift_cov = 0.01))
  lines <- paste(capture.output(print(small)), collapse = " ")
  expect_match(lines, "theta6 ~ normal(0, sd 0.1)", fixed = TRUE)
  named <- quick(obs, prior = list(drift_sd = c(theta2 = 2)))
  expect_equal(named$settings$prior$drift_cov[2, 2], 4)
  expect_equal(named$settings$prior$drift_cov[1, 1], 100)
  expect_error(quick(obs, prior = list(drift_sd = 1, drift_cov = 1)), "both set the spread", class = "kesol_error_argument")
  expect_error(quick(obs, prior = list(diff_sd = -1)), class = "kesol_error_argument")
})

test_that("print() names the kernel moves that ran and repeats the run's warnings", {
  local_limit()
  path <- ui_path("OU", n = 20)
  both <- quick(path)
  expect_match(capture.output(print(both)), "moves of \"interweave\" only (every value is observed)", fixed = TRUE, all = FALSE)
  hid <- quick(path[c("time", "x1")])
  expect_match(capture.output(print(hid)), "moves of the hidden x2 with the drift integrated out", fixed = TRUE, all = FALSE)
  expect_match(capture.output(print(hid)), "\"OU\" moves with the path integrated out", fixed = TRUE, all = FALSE)
  fixed <- quick(path[c("time", "x1")], fixed = c(theta2 = 0))
  expect_match(capture.output(print(fixed)), "only (a drift parameter is fixed)", fixed = TRUE, all = FALSE)
  classic <- quick(path, kernel = "classic")
  expect_match(capture.output(print(classic)), "Kernel \"classic\"", fixed = TRUE, all = FALSE)

  warned <- with_fit_checks(suppressWarnings(quick(path[c("time", "x1")])))
  expect_gt(warned$run_warned, 0)
  out <- capture.output(print(warned))
  expect_match(out, "Warning: the run gave", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("Warning: the run gave", capture.output(print(both)), fixed = TRUE)))
})

test_that("update(): `more` continues, `iter` alone is deprecated, refits work for a fit made inside a function", {
  local_limit()
  path <- ui_path("OU", n = 20)
  make <- function() {
    inner_obs <- path[c("time", "x1")]
    estimate_diffusion(inner_obs, model = "OU", iter = 60, chains = 2, tune = FALSE, progress = FALSE, seed = 4)
  }
  fit <- make()
  three <- update(fit, chains = 3)
  expect_identical(dim(three$draws)[2], 3L)
  # a refit with the same arguments is the same fit
  expect_identical(update(fit, seed = 4)$draws, fit$draws)
  # `iter` beside other arguments is the length of the new run
  expect_identical(dim(update(fit, iter = 100, chains = 1)$draws)[1], 50L)
  more <- update(fit, more = 40)
  expect_identical(more$settings$iter, 100L)
  expect_identical(dim(more$draws)[1], 70L)
  expect_warning(old <- update(fit, iter = 40), "deprecated", class = "kesol_warning_deprecated")
  expect_identical(old$draws, more$draws)
  expect_error(update(fit), "more", class = "kesol_error_argument")
  expect_error(update(fit, more = 10, chains = 2), "cannot be given with other arguments", class = "kesol_error_argument")
  # the continued fit refits too, as one run of its length and burn-in
  expect_identical(dim(update(more, chains = 1)$draws), c(70L, 1L, 8L))
})

test_that("arguments of other samplers are answered with KESOL's names", {
  local_limit()
  path <- ui_path("OU", n = 10)
  cases <- list(
    list(arg = "cores", value = 4, word = "future::plan"),
    list(arg = "warmup", value = 100, word = "burnin ="),
    list(arg = "refresh", value = 0, word = "progress ="),
    list(arg = "newdata", value = path, word = "predict(fit, times = )"),
    list(arg = "iter_sampling", value = 100, word = "iter ="),
    list(arg = "foo", value = 1, word = "?estimate_diffusion")
  )
  for (case in cases) {
    args <- c(list(path, model = "OU", iter = 10), stats::setNames(list(case$value), case$arg))
    expect_argument_error(estimate_diffusion, args, case$arg, case$arg)
    err <- tryCatch(do.call(estimate_diffusion, args), error = identity)
    expect_match(conditionMessage(err), case$word, fixed = TRUE, label = case$arg)
  }
  fit <- quick(path)
  err <- tryCatch(update(fit, cores = 2), error = identity)
  expect_match(conditionMessage(err), "future::plan", fixed = TRUE)
  expect_error(predict(fit, times = 2, newdata = path), "times", class = "kesol_error_argument")
  expect_error(predict(fit, times = 2, ndraws = 10), "`nsim`", class = "kesol_error_argument")
})

test_that("odd requests get clear answers, not silence or base R's errors", {
  local_limit()
  path <- ui_path("OU", n = 20)
  fit <- quick(path)
  last <- max(path$time)
  all_fixed <- quick(path, fixed = c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0,
    sigma1 = 0.3, sigma2 = 0.3))
  cases <- list(
    list(expr = quote(predict(fit, times = c(1, 2), nsim = 5)), arg = "times", word = sprintf("(%s); its first time is 1", format(last))),
    list(expr = quote(predict(fit, times = last + 1, seed = NA)), arg = "seed", word = "whole number between"),
    list(expr = quote(simulate(fit, seed = "a")), arg = "seed", word = "whole number between"),
    list(expr = quote(predict(fit, times = last + 1, nsim = 1e6)), arg = "nsim", word = "100,000"),
    list(expr = quote(simulate(fit, nsim = 1e6)), arg = "nsim", word = "100,000"),
    list(expr = quote(estimate_diffusion(path, model = "OU", seed = 2^31)), arg = "seed", word = "2147483647"),
    list(expr = quote(estimate_diffusion(path, model = "OU", tune = 1e7)), arg = "tune", word = "between 10 and 10,000"),
    list(expr = quote(confint(all_fixed)), arg = "object", word = "every parameter of this fit was fixed"),
    list(expr = quote(vcov(all_fixed)), arg = "object", word = "every parameter of this fit was fixed"),
    list(expr = quote(confint(fit, parm = 99)), arg = "parm", word = "positions (1 to 8)"),
    list(expr = quote(confint(fit, parm = "nope")), arg = "parm", word = "not the string \"nope\""),
    list(expr = quote(quick(path, noise = "estimate", fixed = c(tau1 = 0.1))), arg = "fixed", word = "noise = c(x1 = 0.1)")
  )
  for (case in cases) {
    err <- tryCatch(eval(case$expr), error = identity)
    label <- deparse(case$expr)
    expect_s3_class(err, "kesol_error_argument")
    expect_identical(err$arg, case$arg, label = label)
    expect_match(conditionMessage(err), case$word, fixed = TRUE, label = label)
  }
  err <- tryCatch(logLik(fit), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(logLik.kesol_fit))

  # noise sds among init; prior$tau without noise is not ignored
  nz <- quick(path, noise = "estimate", init = c(tau1 = 0.05, tau2 = 0.05))
  expect_true(all(c("tau1", "tau2") %in% dimnames(nz$draws)[[3]]))
  expect_warning(quick(path, prior = list(tau = 1)), "`prior$tau` is not used", fixed = TRUE)

  # the memory option checked
  old <- options(KESOL.memory_limit = "a")
  on.exit(options(old), add = TRUE)
  expect_error(quick(path), "KESOL.memory_limit", class = "kesol_error_option")
  options(old)

  # both coordinates measured with error: the start prior applies to the
  # measured first states, is listed, and `hidden` is not called unused
  expect_no_warning(nb <- quick(path, noise = "estimate", hidden = list(var = 4)))
  tab <- prior_summary(nb)
  expect_true(all(c("x1 at a series' first time", "x2 at a series' first time") %in% tab$parameter))
  expect_false(identical(quick(path, noise = "estimate", hidden = list(var = 1e-4))$latent, nb$latent))
})

test_that("a fit stopped in its pilot runs answers summary(), print(), predict() and vcov() clearly", {
  local_limit()
  path <- ui_path("OU", n = 40)
  err <- tryCatch(suppressWarnings({
    setTimeLimit(elapsed = 1, transient = TRUE)
    estimate_diffusion(path, model = "OU", iter = 1e5, tune = 10000, chains = 1, progress = FALSE, seed = 1)
  }), error = identity)
  setTimeLimit()
  pf <- err$fit
  if (is.null(pf) || dim(pf$draws)[1] > 0) skip("the run did not stop in its pilot runs")
  local_limit()
  expect_match(capture.output(print(summary(pf))), "No draws", fixed = TRUE, all = FALSE)
  expect_match(capture.output(print(pf)), "No draws", fixed = TRUE, all = FALSE)
  for (f in list(function() predict(pf, times = 100), function() vcov(pf), function() confint(pf), function() coef(pf))) {
    expect_error(f(), "pilot runs", class = "kesol_error_no_draws")
  }
})
