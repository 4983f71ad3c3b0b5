# End to end: simulate with known parameters, estimate, and find them inside
# the 95 % intervals, with chains that agree (R-hat near 1).

expect_covered <- function(fit, truth) {
  s <- summary(fit)$parameters
  inside <- s[names(truth), "2.5%"] <= truth & truth <= s[names(truth), "97.5%"]
  expect_true(all(inside), label = paste(
    names(truth)[!inside], "outside", format(s[names(truth)[!inside], "2.5%"]),
    "..", format(s[names(truth)[!inside], "97.5%"]),
    collapse = "; "
  ))
  expect_true(all(s$rhat < 1.1), label = paste("R-hat", paste(format(s$rhat, digits = 3), collapse = ", ")))
}

test_that("OU parameters are recovered from both coordinates", {
  theta <- c(theta1 = 1.5, theta2 = 0.5, theta3 = -0.5, theta4 = 1, theta5 = 1, theta6 = -0.5)
  sigma <- c(sigma1 = 0.4, sigma2 = 0.3)
  set.seed(101)
  path <- simulate_diffusion("OU", theta, sigma, n = 300, dt = 0.1)
  fit <- estimate_diffusion(path,
    model = "OU", iter = 3000, chains = 2, progress = FALSE,
    steps_per_interval = 3
  )
  expect_covered(fit, c(theta, sigma))
})

test_that("FHN parameters and the hidden coordinate are recovered from the first coordinate", {
  theta <- c(theta1 = 10, theta2 = 0, theta3 = 1.5, theta4 = 0.8)
  sigma <- c(sigma1 = 0.5, sigma2 = 0.3)
  set.seed(2)
  path <- simulate_diffusion("FHN", theta, sigma, n = 10000, dt = 0.001, keep_every = 100)
  # A shift of the hidden coordinate is absorbed by theta2 and theta4: a
  # narrow prior on theta2 identifies the model. The hidden coordinate's
  # noise is held at its value, as is usual when it is not observed.
  fit <- estimate_diffusion(path[c("time", "x1")],
    model = "FHN", iter = 10000, chains = 2, progress = FALSE,
    fixed = c(sigma2 = 0.3), prior = list(drift_cov = c(100, 0.01, 100, 100)),
    steps_per_interval = 5
  )
  expect_covered(fit, c(theta, sigma[1]))
  band <- latent_summary(fit)
  expect_gt(mean(band[["2.5%"]] <= path$x2 & path$x2 <= band[["97.5%"]]), 0.85)
})

test_that("parameters and hidden values are recovered with 30 % of x2 missing at random", {
  # OU: two series at irregular times; FHN: one series on a grid. Each
  # x2 value is hidden with probability 0.3.
  cases <- list(
    list(model = "OU", theta = c(theta1 = 1.5, theta2 = 0.5, theta3 = -0.5, theta4 = 1, theta5 = 1, theta6 = -0.5),
      sigma = c(sigma1 = 0.4, sigma2 = 0.3), seed = 35, nsim = 2,
      times = function() sort(c(0, runif(149, 0, 30))), max_step = 0.05, iter = 3000),
    list(model = "FHN", theta = c(theta1 = 10, theta2 = 0, theta3 = 1.5, theta4 = 0.8),
      sigma = c(sigma1 = 0.5, sigma2 = 0.3), seed = 32, nsim = 1,
      times = function() seq(0, 15, by = 0.1), max_step = 0.02, iter = 4000)
  )
  for (cs in cases) {
    set.seed(cs$seed)
    paths <- simulate_diffusion(cs$model, cs$theta, cs$sigma, times = cs$times(),
      max_step = 0.001, nsim = cs$nsim
    )
    obs <- paths
    obs$x2[runif(nrow(obs)) < 0.3] <- NA
    fit <- estimate_diffusion(obs,
      model = cs$model, iter = cs$iter, chains = 2, progress = FALSE, max_step = cs$max_step
    )
    expect_identical(fit$data$sampler, "general")
    expect_covered(fit, c(cs$theta, cs$sigma))
    band <- latent_summary(fit)
    truth <- paths$x2[is.na(obs$x2)]
    expect_gt(mean(band[["2.5%"]] <= truth & truth <= band[["97.5%"]]), 0.85)
  }
})
