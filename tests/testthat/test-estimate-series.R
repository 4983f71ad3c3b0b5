# estimate_diffusion() on data only the general sampler takes: the draws are
# the sampler's own, every hidden value is reported by series, time and
# coordinate, and the fit says what it was given.

gappy <- list(
  a = data.frame(
    time = c(0, 0.3, 0.45, 1.1, 1.6),
    x1 = c(0.1, NA, 0.3, 0.2, NA), x2 = c(NA, 0.5, NA, 0.4, 0.3)
  ),
  b = data.frame(time = c(0, 0.5, 0.7), x1 = c(NA, 0.2, 0.1), x2 = c(NA, 0.1, 0.2))
)

test_that("a fit of gappy series returns the general sampler's draws, hidden values in order", {
  latent_init <- c(0.4, 0.2, 0.45, 0.25, 0.15, 0.15)
  start <- c(theta1 = 1, theta2 = 0, theta3 = 0, theta4 = 1, theta5 = 0, theta6 = 0, sigma1 = 0.3, sigma2 = 0.3)
  set.seed(1)
  fit <- estimate_diffusion(gappy, model = "OU", chains = 1, iter = 40, burnin = 10, thin = 3, tune = FALSE,
    progress = FALSE, max_step = 0.1, init = start, fixed = c(theta2 = 0),
    hidden = list(init = latent_init), kernel = "classic",
    proposal = list(diff_cov = 0.01)
  )
  after_fit <- rng_state()
  # the same run by hand: steps of at most 0.1 in every interval
  points <- list(c(4L, 3L, 8L, 6L), c(6L, 3L))
  hidden <- list(cbind(c(1, 2, 3, 5), c(2, 1, 2, 1)), cbind(c(1, 1), c(1, 2)))
  first <- c(0, 4)
  series <- lapply(1:2, function(i) {
    d <- gappy[[i]]
    values <- as.matrix(d[c("x1", "x2")])
    observed <- !is.na(values)
    values[!observed] <- 0
    init <- values
    init[hidden[[i]]] <- latent_init[first[i] + seq_len(nrow(hidden[[i]]))]
    list(time = d$time, values = unname(values), observed = unname(observed), points = points[[i]],
      init = unname(init))
  })
  problem <- list(
    series = series, model = "OU", theta = unname(start[1:6]), sigma = c(0.3, 0.3),
    fixed = list(index = 2L, value = 0), drift_method = 2L,
    drift_prior_mean = matrix(0, 1, 6), drift_prior_cov = diag(100, 6), drift_prop_cov = diag(0.01, 6),
    diff_prior_mean = matrix(0, 1, 2), diff_prior_cov = diag(10, 2), diff_prop_cov = diag(0.01, 2),
    path_corr = 0.5, point_corr = 0.5, start_mean = c(0, 0), start_var = c(100, 100),
    iter = 40L, thin = 3L, burnin = 10L, progress = FALSE
  )
  # the run's streams come from one draw of R's generator at its start
  set.seed(1)
  problem$seed <- floor(runif(2) * 2^32)
  raw <- kcall("kesol_sample", problem)
  expect_identical(rng_state(), after_fit)
  expect_identical(fit$iterations, seq(12L, 39L, by = 3L))
  expect_identical(unname(fit$draws[, 1, ]), unname(cbind(raw$theta, raw$sigma)))
  expect_true(all(fit$draws[, 1, "theta2"] == 0))
  expect_identical(unname(fit$latent[, 1, ]), raw$latent)
  expect_identical(dimnames(fit$latent)[[3]], c("x2[1,1]", "x1[1,2]", "x2[1,3]", "x1[1,5]", "x1[2,1]", "x2[2,1]"))
  expect_identical(unname(fit$acceptance$path[1, 1, ]), raw$path_acc / raw$counted_iter)
  expect_identical(unname(fit$acceptance$latent[1, 1, ]), raw$point_acc / raw$counted_iter)
  expect_identical(as.vector(fit$acceptance$diffusion), raw$diff_acc)
  expect_identical(as.vector(fit$acceptance$drift), raw$drift_acc)
  band <- latent_summary(fit)
  expect_identical(band$series, c("a", "a", "a", "a", "b", "b"))
  expect_identical(band$time, c(0, 0.3, 0.45, 1.6, 0, 0))
  expect_identical(band$coordinate, c("x2", "x1", "x2", "x1", "x1", "x2"))
  expect_equal(band$mean, colMeans(raw$latent))
  header <- capture.output(print(fit))[2]
  expect_match(header, "2 series, 8 observation times of x1 and x2, 6 of 16 values not observed, irregular times")
  expect_match(capture.output(print(fit))[4], "grid steps at most 0.1")
  expect_identical(rownames(summary(fit)$acceptance)[2], "hidden values (per time)")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(fit, which = "latent", latent_truth = rep(0.2, 6)))
  expect_error(plot(fit, latent_truth = rep(0.2, 8)), class = "kesol_error_argument")
})

test_that("every layout of data is fitted, its hidden values counted", {
  time <- seq(0, 2, by = 0.25)
  x <- sin(time)
  cases <- list(
    list(obs = data.frame(time = time, x1 = x, x2 = x / 2), hidden = 0L),
    list(obs = data.frame(time = time, x1 = x), hidden = 9L),
    list(obs = stats::ts(cbind(x, x / 2), deltat = 0.25), hidden = 0L),
    list(obs = data.frame(time = time, x1 = replace(x, 3, NA)), hidden = 10L),
    list(obs = data.frame(time = time, x1 = x, x2 = replace(x, 3, NA)), hidden = 1L),
    list(obs = data.frame(time = time, x2 = x), hidden = 9L),
    list(obs = data.frame(time = time^2, x1 = x), hidden = 9L),
    list(obs = list(data.frame(time = time, x1 = x), data.frame(time = time, x1 = x)), hidden = 18L)
  )
  for (cs in cases) {
    for (kernel in c("interweave", "classic")) {
      fit <- estimate_diffusion(cs$obs, model = "OU", chains = 1, iter = 6, tune = FALSE, progress = FALSE,
        kernel = kernel
      )
      expect_identical(dim(fit$latent)[3] %||% 0L, cs$hidden)
    }
  }
  days <- data.frame(time = as.Date("2024-05-01") + c(0, 1, 3, 4, 8), x1 = c(1, 1.2, NA, 0.9, 1.1))
  fit <- estimate_diffusion(days, model = "OU", chains = 1, iter = 20, tune = FALSE, progress = FALSE)
  expect_match(capture.output(print(fit))[2], "x1 \\(x2 hidden\\), 6 of 10 values not observed, irregular times \\(days\\)")
  band <- latent_summary(fit)
  expect_identical(band$time[band$coordinate == "x1"], as.Date("2024-05-04"))
  expect_identical(nrow(band), 6L)
})

test_that("tuning moves the general sampler's proposals toward the target acceptance", {
  set.seed(8)
  paths <- simulate_diffusion("OU", c(1, 0, 0, 1, 0, 0), c(0.5, 0.5),
    times = sort(c(0, runif(39, 0, 20))), nsim = 2
  )
  paths$x2[seq(2, 80, by = 3)] <- NA
  set.seed(9)
  # "interweave": under "collapse" the ridge move of "OU" draws the path in
  # place of the path moves, whose proposal is then not tuned
  fit <- estimate_diffusion(paths, model = "OU", chains = 1, iter = 400, tune = 100, progress = FALSE,
    kernel = "interweave", proposal = list(diff_cov = 1, path_corr = 0.99)
  )
  history <- fit$tuning[[1]]
  expect_setequal(unique(history$update), c("path", "latent", "diffusion", "diffusion_nc", "block"))
  rates <- summary(fit)$acceptance$rate
  names(rates) <- rownames(summary(fit)$acceptance)
  expect_lt(history$rate[history$round == 1 & history$update == "diffusion"], 0.1)
  expect_gt(rates[["diffusion"]], 0.15)
  expect_lt(fit$proposal[[1]]$path_corr, 0.99)
})
