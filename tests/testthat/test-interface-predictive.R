# Posterior predictive simulation, prediction and the predictive check.

ou_truth <- c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0,
              sigma1 = 0.5, sigma2 = 0.5)
ou_path <- withr_seed(21, simulate_diffusion("OU", theta = ou_truth[1:6], sigma = ou_truth[7:8],
  n = 201, dt = 0.1))

latent_pp_fit <- local({
  path <- ui_path("OU", n = 15)
  withr_seed(6, estimate_diffusion(path[c("time", "x1")],
    model = "OU", iter = 200, chains = 2, progress = FALSE, points_per_interval = 4,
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
  for (i in 1:4) {
    expect_equal(unlist(d[i, dimnames(fit$draws)[[3]]]), fit$draws[it[i], d$.chain[i], ])
    expect_equal(d$x2_start[i], unname(fit$latent[it[i], d$.chain[i], 1]))
  }
  starts <- a[a$time == 0, ]
  expect_equal(starts$x1, rep(unname(fit$data$obs[1, 1]), 4))
  expect_identical(starts$x2, d$x2_start)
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
      model = "OU", iter = 2000, chains = 2, progress = FALSE, points_per_interval = 4, ...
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
