# Posterior predictive simulation, prediction and the predictive check.

ou_truth <- c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0,
              sigma1 = 0.5, sigma2 = 0.5)
ou_path <- withr_seed(21, simulate_diffusion("OU", theta = ou_truth[1:6], sigma = ou_truth[7:8],
  n = 201, dt = 0.1))

latent_pp_fit <- local({
  path <- ui_path("OU", n = 15)
  withr_seed(6, estimate_diffusion(path[c("time", "x1")],
    model = "OU", iter = 200, chains = 2, progress = FALSE, steps_per_interval = 3,
    fixed = c(theta3 = -0.3, theta4 = 1.5, theta6 = -0.5, sigma2 = 0.25)
  ))
})

test_that("simulate() starts each path from one posterior draw, reproducibly with a seed", {
  fit <- latent_pp_fit
  set.seed(1)
  before <- rng_state()
  a <- simulate(fit, nsim = 4, seed = 9)
  expect_identical(rng_state(), before)
  expect_identical(simulate(fit, nsim = 4, seed = 9), a)
  expect_identical(names(a), c("sim", "time", "x1", "x2"))
  expect_identical(a$sim, rep(1:4, each = 15))
  expect_equal(a$time, rep(fit$data$time, 4))
  d <- attr(a, "draws")
  it <- match(d$.iteration, fit$iterations)
  starts <- a[a$time == 0, ]
  for (i in 1:4) {
    expect_equal(unlist(d[i, dimnames(fit$draws)[[3]]]), fit$draws[it[i], d$.chain[i], ])
    expect_equal(starts$x2[i], unname(fit$latent[it[i], d$.chain[i], "x2[1]"]))
  }
  expect_equal(starts$x1, rep(unname(fit$data$obs[1, 1]), 4))
  expect_true(all(is.finite(a$x1)) && length(unique(a$x1[a$time > 0])) == 4 * 14)
  # without a seed it continues R's stream
  set.seed(3)
  b <- simulate(fit, nsim = 2)
  set.seed(3)
  expect_identical(simulate(fit, nsim = 2)$x1, b$x1)
  # any increasing times from the start on
  s <- simulate(fit, nsim = 2, times = c(0.05, 0.3, 3), seed = 1)
  expect_identical(nrow(s), 6L)
  expect_error(simulate(fit, times = c(-1, 1)), class = "kesol_error_argument")
  expect_error(simulate(fit, nsim = 0), class = "kesol_error_argument")
})

test_that("replicated data reproduce the data's statistics for the right model, not for a wrong one", {
  fit_ou <- function(...) {
    withr_seed(4, estimate_diffusion(ou_path,
      model = "OU", iter = 2000, chains = 2, progress = FALSE, steps_per_interval = 3, ...
    ))
  }
  stat <- function(x) c(sd = sd(x), step = sd(diff(x)), lag1 = cor(x[-1], x[-length(x)]))
  z <- function(fit) {
    reps <- simulate(fit, nsim = 200, seed = 1)
    t_rep <- vapply(split(reps$x1, reps$sim), stat, numeric(3))
    (stat(ou_path$x1) - rowMeans(t_rep)) / apply(t_rep, 1, sd)
  }
  expect_true(all(abs(z(fit_ou())) < 2))
  # a model with half the true noise has far smaller increments than the data
  expect_gt(z(fit_ou(fixed = c(sigma1 = 0.25)))[["step"]], 5)
})

test_that("predict() gives the predictive band at future times, from the last observation", {
  fixed <- estimate_diffusion(ou_path, model = "OU", chains = 1, iter = 20, tune = FALSE, progress = FALSE,
    fixed = ou_truth
  )
  last <- unlist(ou_path[201, c("x1", "x2")])
  t_end <- ou_path$time[201]
  band <- predict(fixed, times = t_end + c(0, 0.5, 30), nsim = 4000, seed = 1)
  expect_identical(names(band), c("time", "coordinate", "mean", "2.5%", "50%", "97.5%"))
  expect_identical(band$coordinate, rep(c("x1", "x2"), 3))
  now <- band[band$time == t_end, ]
  expect_equal(now$mean, unname(last))
  expect_equal(now[["97.5%"]], unname(last))
  # exact transition: mean exp(-t) x, variance sigma^2 (1 - exp(-2 t)) / 2
  soon <- band[band$time == t_end + 0.5, ]
  sd_soon <- 0.5 * sqrt((1 - exp(-1)) / 2)
  expect_equal(soon$mean, unname(exp(-0.5) * last), tolerance = 0.03 / max(abs(last)))
  expect_equal(soon[["97.5%"]] - soon[["2.5%"]], rep(2 * 1.96 * sd_soon, 2), tolerance = 0.05)
  far <- band[band$time == t_end + 30, ]
  expect_equal(far[["97.5%"]], rep(1.96 * 0.5 / sqrt(2), 2), tolerance = 0.06)
  expect_error(predict(fixed, times = 1), class = "kesol_error_argument")
  expect_error(predict(fixed), class = "kesol_error_argument")
})

test_that("plot() draws the predictive check only when asked, from R's generator", {
  fit <- latent_pp_fit
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 800)
  set.seed(2)
  before <- rng_state()
  plot(fit, which = c("trace", "latent"), pars = "theta1")
  expect_identical(rng_state(), before)
  expect_invisible(plot(fit, which = "predictive", nsim = 20))
  expect_false(identical(rng_state(), before))
  plot(fit, which = c("trace", "density", "predictive"), pars = "sigma1", nsim = 10,
    stat = function(x) mean(abs(diff(x)))
  )
  expect_error(plot(fit, which = "predictive", stat = function(x) range(x)), class = "kesol_error_argument")
  grDevices::dev.off()
  expect_gt(file.size(file), 10000)
  expect_error(plot(fit, which = "predictive", nsim = 1), class = "kesol_error_argument")
})

test_that("replications and predictions follow every series of a gappy fit", {
  gaps <- list(
    a = data.frame(time = c(0, 0.3, 0.45, 1.1, 1.6), x1 = c(0.1, NA, 0.3, 0.2, NA),
                   x2 = c(NA, 0.5, NA, 0.4, 0.3)),
    b = data.frame(time = c(0.2, 0.5, 0.7), x1 = c(NA, 0.2, 0.1), x2 = c(NA, 0.1, 0.2))
  )
  fit <- withr_seed(2, estimate_diffusion(gaps, model = "OU", chains = 2, iter = 60, tune = FALSE,
    progress = FALSE, max_step = 0.1, fixed = c(theta2 = 0, theta3 = 0)
  ))
  reps <- simulate(fit, nsim = 3, seed = 4)
  expect_identical(names(reps), c("sim", "series", "time", "x1", "x2"))
  expect_identical(reps$series, rep(rep(c("a", "b"), c(5, 3)), 3))
  expect_equal(reps$time, rep(c(gaps$a$time, gaps$b$time), 3))
  d <- attr(reps, "draws")
  it <- match(d$.iteration, fit$iterations)
  starts <- reps[reps$time == c(0, 0.2)[match(reps$series, c("a", "b"))], ]
  for (i in 1:3) {
    a <- starts[starts$sim == i & starts$series == "a", ]
    b <- starts[starts$sim == i & starts$series == "b", ]
    # observed values as observed, the others from the same draw
    expect_equal(a$x1, 0.1)
    expect_equal(a$x2, unname(fit$latent[it[i], d$.chain[i], "x2[1,1]"]))
    expect_equal(c(b$x1, b$x2), unname(fit$latent[it[i], d$.chain[i], c("x1[2,1]", "x2[2,1]")]))
  }
  expect_true(all(is.finite(reps$x1)))
  # from the first time of every series on
  expect_error(simulate(fit, times = c(0.1, 1)), "first observation time of every series",
               class = "kesol_error_argument")

  band <- predict(fit, times = c(1.6, 2, 3), nsim = 50, seed = 1)
  expect_identical(names(band)[1:4], c("series", "time", "coordinate", "mean"))
  expect_identical(nrow(band), 2L * 3L * 2L)
  # at the last time of "a", its observed x2 is known; x1 is drawn
  now <- band[band$series == "a" & band$time == 1.6, ]
  expect_equal(now[now$coordinate == "x2", "mean"], 0.3)
  expect_gt(now[now$coordinate == "x1", "97.5%"] - now[now$coordinate == "x1", "2.5%"], 0)
  expect_error(predict(fit, times = 1), class = "kesol_error_argument")

  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(fit, which = "predictive", nsim = 10))
  grDevices::dev.off()
})

test_that("the default predictive statistics see the dynamics: a fit that forgets too fast fails on the autocorrelation", {
  set.seed(11)
  slow <- simulate_diffusion("OU", theta = c(0.3, 0, 0, 0.3, 0, 0), sigma = c(0.5, 0.5), n = 201, dt = 0.5)
  fit <- withr_seed(12, estimate_diffusion(slow, model = "OU", iter = 200, chains = 1, progress = FALSE))
  right <- predictive_check(fit, nsim = 60, seed = 1)
  expect_identical(right$statistic, c(
    "sd(x1)", "acf1(x1)", "acf5(x1)", "sd(x2)", "acf1(x2)", "acf5(x2)",
    "sd(dx1)", "kurt(dx1)", "acf1(dx1)", "sd(dx2)", "kurt(dx2)", "acf1(dx2)",
    "cor(x1,x2)", "cor1(x1,x2)", "cor(dx1,dx2)"
  ))
  # the statistics of the data, by their definitions
  x1 <- slow$x1 - mean(slow$x1)
  expect_equal(right$observed[2], sum(x1[-1] * x1[-201]) / sqrt(sum(x1[-201]^2) * sum(x1[-1]^2)))
  expect_equal(right$observed[13], cor(slow$x1, slow$x2))
  # the same spread from a process that forgets 30 times faster: its sd is
  # matched, its autocorrelation is not
  fast <- fit
  fast$draws[, , "theta1"] <- fast$draws[, , "theta4"] <- 9
  fast$draws[, , "sigma1"] <- fast$draws[, , "sigma2"] <- 0.5 * sqrt(9 / 0.3)
  wrong <- predictive_check(fast, nsim = 60, seed = 1)
  expect_true(all(wrong$p_value[wrong$statistic %in% c("acf1(x1)", "acf1(x2)")] == 0))
  expect_true(all(right$p_value[right$statistic %in% c("acf1(x1)", "acf1(x2)")] > 0.02))
  # a statistic of one's own, and the oscillating models' period
  own <- predictive_check(fit, nsim = 20, seed = 1, stat = list(range = function(x) diff(range(x))))
  expect_identical(own$statistic, "range")
  expect_equal(own$observed, diff(range(slow$x1)))
  fhn <- withr_seed(13, simulate_diffusion("FHN", c(10, 0, 1.5, 0.8), c(0.5, 0.3), n = 4001, dt = 0.005, keep_every = 20))
  ffit <- withr_seed(14, estimate_diffusion(fhn[c("time", "x1")], model = "FHN", iter = 100, chains = 1, progress = FALSE))
  stats <- predictive_check(ffit, nsim = 10, seed = 1)
  expect_identical(stats$statistic, c("sd(x1)", "acf1(x1)", "acf5(x1)", "sd(dx1)", "kurt(dx1)", "acf1(dx1)", "period(x1)"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(ffit, which = "check", nsim = 10))
})

test_that("the default check sees the increments: heavy tails and coordinates that move together", {
  # two random walks observed weekly whose steps are heavy-tailed (t with 3
  # degrees of freedom) and correlated (0.6): an OU fit reproduces the
  # levels' spread and autocorrelations, not the steps'
  z <- withr_seed(41, matrix(rt(2 * 300, df = 3), 300, 2))
  steps <- 0.02 * cbind(z[, 1], 0.6 * z[, 1] + 0.8 * z[, 2])
  walk <- data.frame(time = (0:300) / 52, x1 = c(0, cumsum(steps[, 1])), x2 = c(0, cumsum(steps[, 2])))
  fit <- withr_seed(42, estimate_diffusion(walk, model = "OU", iter = 400, chains = 1, progress = FALSE))
  check <- predictive_check(fit, nsim = 100, seed = 1)
  p <- stats::setNames(check$p_value, check$statistic)
  observed <- stats::setNames(check$observed, check$statistic)
  expect_true(all(p[c("kurt(dx1)", "kurt(dx2)", "cor(dx1,dx2)")] == 0))
  expect_true(all(p[c("sd(dx1)", "sd(dx2)")] > 0.02 & p[c("sd(dx1)", "sd(dx2)")] < 0.98))
  # the statistics of the data, by their definitions
  d1 <- diff(walk$x1) * sqrt(52)
  expect_equal(observed[["sd(dx1)"]], sd(d1))
  expect_equal(observed[["kurt(dx1)"]], mean((d1 - mean(d1))^4) / mean((d1 - mean(d1))^2)^2)
  expect_equal(observed[["cor(dx1,dx2)"]], cor(diff(walk$x1), diff(walk$x2)))
  e <- d1 - mean(d1)
  expect_equal(observed[["acf1(dx1)"]], sum(e[-1] * e[-300]) / sqrt(sum(e[-1]^2) * sum(e[-300]^2)))

  # unequal gaps and missing values: the increments of a coordinate run
  # from one of its observations to the next, per square root of the gap;
  # those of both coordinates over the times both were observed
  view <- list(list(
    time = c(0, 0.25, 1, 2, 6),
    values = cbind(c(1, NA, 2, 4, 0), c(0, 1, 1, NA, 3)),
    observed = cbind(c(TRUE, FALSE, TRUE, TRUE, TRUE), c(TRUE, TRUE, TRUE, FALSE, TRUE))
  ))
  one <- KESOL:::increment_view(view, 1)[[1]]
  expect_equal(one$values[, 1], c(1, 2, -2))
  expect_equal(one$time, c(1, 2, 6))
  both <- KESOL:::increment_view(view, 1:2)[[1]]
  expect_equal(both$values, cbind(c(1, -2 / sqrt(5)), c(1, 2 / sqrt(5))))
  # a replication that left the numbers keeps its NaN increments: its
  # statistic is not finite, rather than one of the finite steps left
  view[[1]]$values[5, 1] <- NaN
  expect_false(is.finite(KESOL:::on_increments(KESOL:::observed_sd(1), 1)(view)))
})
