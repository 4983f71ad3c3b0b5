# predict() forecasts every series from its own last observation, whatever
# the first requested time.

test_that("the forecast starts at each series' last observation, not at the first time asked for", {
  truth <- c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0,
             sigma1 = 0.5, sigma2 = 0.5)
  a <- withr_seed(3, simulate_diffusion("OU", theta = truth[1:6], sigma = truth[7:8], n = 41, dt = 0.1))
  b <- withr_seed(4, simulate_diffusion("OU", theta = truth[1:6], sigma = truth[7:8], n = 31, dt = 0.1))
  fit_of <- function(obs) {
    withr_seed(1, estimate_diffusion(obs, model = "OU", chains = 1, iter = 20, tune = FALSE,
                                     progress = FALSE, fixed = truth))
  }
  # The exact transition of this OU: mean exp(-t) x, sd 0.5 sqrt((1 - exp(-2 t)) / 2).
  expect_band <- function(band, last, t, info) {
    for (k in 1:2) {
      row <- band[band$coordinate == paste0("x", k), ]
      sd_t <- 0.5 * sqrt((1 - exp(-2 * t)) / 2)
      expect_equal(row$mean, exp(-t) * last[[k]], tolerance = 0.06 * sd_t / abs(exp(-t) * last[[k]]),
                   info = info)
      expect_equal(row[["97.5%"]] - row[["2.5%"]], 2 * 1.96 * sd_t, tolerance = 0.06, info = info)
    }
  }
  one <- fit_of(a)
  t_end <- a$time[41]
  cases <- list(list(times = t_end + 0.5, at = 0.5), list(times = t_end + c(0.3, 1), at = 0.3))
  for (cs in cases) {
    band <- predict(one, times = cs$times, nsim = 3000, seed = 2)
    expect_band(band[band$time == cs$times[1], ], unlist(a[41, c("x1", "x2")]), cs$at,
                info = paste(cs$times, collapse = " "))
  }
  # Two series ending at different times: the later one asked for one step
  # after its end, the earlier one forecast from its own end, 1 time unit
  # further back.
  both <- fit_of(rbind(cbind(series = "a", a), cbind(series = "b", b)))
  band <- predict(both, times = t_end + 0.5, nsim = 3000, seed = 2)
  expect_band(band[band$series == "a", ], unlist(a[41, c("x1", "x2")]), 0.5, "series a")
  expect_band(band[band$series == "b", ], unlist(b[31, c("x1", "x2")]), t_end + 0.5 - b$time[31],
              "series b")
})

# With measurement noise the state at an observation time is the draw's true
# state: an outlier in the measured values must not move the start.
test_that("a noisy fit's predict() and simulate() start from the draw's true state, not the measured value", {
  truth <- c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0,
             sigma1 = 0.5, sigma2 = 0.5)
  a <- withr_seed(3, simulate_diffusion("OU", theta = truth[1:6], sigma = truth[7:8], n = 31, dt = 0.1))
  n <- nrow(a)
  # outliers at both ends (in noise sds): the path around them holds the true
  # state nearer its neighbours
  a$x1[c(1, n)] <- a$x1[c(1, n)] + c(-2.5, 4)
  fit <- withr_seed(1, estimate_diffusion(a, model = "OU", chains = 1, iter = 300, tune = FALSE,
                                          progress = FALSE, fixed = truth, noise = c(x1 = 1)))
  state <- function(j) mean(fit$latent[, 1, sprintf("x1[%d]", j)])
  expect_gt(abs(a$x1[n] - state(n)), 1)
  expect_gt(abs(a$x1[1] - state(1)), 1)
  # predict(): the exact OU mean exp(-h) x from the true state at the end (the
  # forecast of a measurement, noise sd 1, so its mean is that of the state)
  h <- 0.05
  band <- predict(fit, times = a$time[n] + h, nsim = 4000, seed = 2)
  got <- band$mean[band$coordinate == "x1"]
  expect_equal(got, exp(-h) * state(n), tolerance = 0.1 / abs(exp(-h) * state(n)))
  # simulate(): the replicated measurement at the first time has the true
  # state's mean
  reps <- simulate(fit, nsim = 2000, seed = 4)
  first <- reps$x1[reps$time == a$time[1]]
  expect_equal(mean(first), state(1), tolerance = 0.12 / abs(state(1)))
})
