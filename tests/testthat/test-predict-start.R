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
