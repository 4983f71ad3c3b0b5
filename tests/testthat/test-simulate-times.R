# simulate_diffusion() at given times and for several paths.

fhn <- list(model = "FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3))

test_that("equally spaced times give the path of the equivalent grid", {
  cases <- list(
    list(model = "FHN", theta = fhn$theta, times = seq(0, 1, by = 0.1), max_step = 0.01,
      grid = list(n = 101, dt = 0.01, keep_every = 10)),
    list(model = "CIR", theta = c(1, 0, 0, 1, 1, 1.5), times = seq(2, 4, length.out = 21), max_step = 0.05,
      grid = list(n = 41, dt = 0.05, keep_every = 2)),
    list(model = "OU", theta = c(1, 0.3, 0, 2, 0.5, -1), times = seq(0, 5, by = 0.25), max_step = NULL,
      grid = list(n = 21, dt = 0.25, keep_every = 1))
  )
  for (cs in cases) {
    start <- if (cs$model == "CIR") c(1, 1) else c(0.2, 0)
    set.seed(4)
    got <- simulate_diffusion(cs$model, cs$theta, c(0.5, 0.3), start = start,
      times = cs$times, max_step = cs$max_step
    )
    after <- rng_state()
    set.seed(4)
    grid <- do.call(simulate_diffusion, c(list(cs$model, cs$theta, c(0.5, 0.3), start = start), cs$grid))
    expect_identical(rng_state(), after)
    expect_identical(got$time, cs$times)
    expect_identical(got[c("x1", "x2")], grid[c("x1", "x2")], label = cs$model)
  }
})

test_that("Euler steps at irregular times are one-step simulations chained through each interval", {
  times <- c(0, 0.013, 0.05, 0.051, 0.2, 0.31)
  max_step <- 0.02
  for (cs in list(
    list(model = "FHN", theta = fhn$theta, start = c(0.1, -0.2), sigma = matrix(c(0.5, 0.1, 0, 0.3), 2)),
    list(model = "CIR", theta = c(1, 0, 0.2, 1, 1, 1.5), start = c(1, 2), sigma = diag(c(0.3, 0.2)))
  )) {
    set.seed(9)
    got <- simulate_diffusion(cs$model, cs$theta, cs$sigma, start = cs$start,
      times = times, max_step = max_step
    )
    after <- rng_state()
    set.seed(9)
    x <- cs$start
    want <- matrix(x, 1)
    for (i in seq_along(times)[-1]) {
      k <- ceiling((times[i] - times[i - 1]) / max_step)
      for (j in seq_len(k)) {
        x <- kcall("DiffSim", 2, matrix(x, 1), (times[i] - times[i - 1]) / k,
          matrix(cs$theta, 1), cs$sigma, 1L, 1, cs$model)[2, ]
      }
      want <- rbind(want, x)
    }
    expect_identical(rng_state(), after)
    expect_identical(unname(as.matrix(got[c("x1", "x2")])), unname(want), label = cs$model)
  }
})

test_that("exact steps at irregular times have the law of the Ornstein-Uhlenbeck process", {
  # rotating drift matrix (complex eigenvalues) and a correlated factor
  theta <- c(1, -1.5, 1.5, 0.5, 1, -1)
  K <- matrix(c(0.5, 0.2, 0, 0.3), 2)
  B <- matrix(theta[1:4], 2, byrow = TRUE)
  a <- theta[5:6]
  x0 <- c(1, 1)
  times <- c(0, 0.3, 0.35, 1.3, 2)
  expm_neg <- function(t) {
    e <- eigen(B)
    Re(e$vectors %*% diag(exp(-e$values * t)) %*% solve(e$vectors))
  }
  law <- function(t) {
    s <- seq(0, t, length.out = 401)
    w <- c(1, rep(c(4, 2), length.out = 399), 1) * (t / 400) / 3
    V <- Reduce(`+`, Map(function(si, wi) wi * expm_neg(si) %*% crossprod(K) %*% t(expm_neg(si)), s, w))
    list(mean = drop(expm_neg(t) %*% x0 + solve(B, (diag(2) - expm_neg(t)) %*% a)), cov = V)
  }
  set.seed(12)
  paths <- simulate_diffusion("OU", theta, K, start = x0, times = times, nsim = 4000)
  expect_identical(names(paths), c("series", "time", "x1", "x2"))
  for (t in times[-1]) {
    x <- as.matrix(paths[paths$time == t, c("x1", "x2")])
    th <- law(t)
    se <- sqrt(diag(th$cov) / nrow(x))
    expect_lt(max(abs(colMeans(x) - th$mean) / se), 4)
    expect_equal(unname(stats::cov(x)), th$cov, tolerance = 0.1)
  }
})

test_that("several paths are simulated one after another, each from its start", {
  times <- c(0, 0.4, 0.45, 1.7)
  starts <- matrix(c(0, 1, 0.5, -0.5, 0.2, 0), 3, 2, byrow = TRUE)
  set.seed(6)
  all <- simulate_diffusion(fhn$model, fhn$theta, fhn$sigma, start = starts, times = times,
    max_step = 0.01, nsim = 3)
  after <- rng_state()
  set.seed(6)
  one_by_one <- lapply(1:3, function(i) {
    simulate_diffusion(fhn$model, fhn$theta, fhn$sigma, start = starts[i, ], times = times, max_step = 0.01)
  })
  expect_identical(rng_state(), after)
  expect_identical(all$series, rep(1:3, each = 4))
  expect_identical(all$time, rep(times, 3))
  expect_identical(
    unname(as.matrix(all[c("x1", "x2")])),
    unname(do.call(rbind, lapply(one_by_one, function(p) as.matrix(p[c("x1", "x2")]))))
  )
  expect_match(capture.output(print(all))[1], "3 paths of model \"FHN\" \\(euler\\): 12 points \\(4 per path\\)")
  expect_match(capture.output(print(all))[2], "Euler steps of at most 0.01")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(all))
})

test_that("simulate_diffusion() refuses wrong times, steps and path counts by name", {
  base <- c(fhn, list(times = c(0, 0.5, 1)))
  cases <- list(
    list(arg = "times", set = list(times = c(0, 1, 1))),
    list(arg = "times", set = list(times = c(0, 2, 1))),
    list(arg = "times", set = list(times = c(0, NA, 1))),
    list(arg = "times", set = list(times = "0")),
    list(arg = "n", set = list(n = 10)),
    list(arg = "keep_every", set = list(keep_every = 2)),
    list(arg = "max_step", set = list(max_step = 0)),
    list(arg = "max_step", set = list(max_step = 1e-12, times = c(0, 100))),
    list(arg = "nsim", set = list(nsim = 0)),
    list(arg = "start", set = list(nsim = 2, start = matrix(0, 3, 2)))
  )
  for (cs in cases) {
    args <- utils::modifyList(base, cs$set)
    expect_argument_error(simulate_diffusion, args, cs$arg, label = deparse(cs$set)[1])
  }
  expect_argument_error(simulate_diffusion, c(fhn, list(n = 10, max_step = 0.1)), "max_step", "max_step on a grid")
})

test_that("dates and date-times as times: the path keeps their class, and a time unit is what one unit of the drift is", {
  days <- as.Date("2024-01-01") + c(0, 1, 3, 7, 8)
  years <- (as.numeric(days) - 0) / 365.25
  run <- function(times, ...) withr_seed(4, simulate_diffusion("OU", c(1, 0.2, 0, 2, 0, 0), c(0.5, 0.5), times = times, ...))
  by_date <- run(days, time_unit = "years")
  by_number <- run(years)
  expect_s3_class(by_date$time, "Date")
  expect_identical(by_date$time, days)
  expect_equal(unname(as.matrix(by_date[c("x1", "x2")])), unname(as.matrix(by_number[c("x1", "x2")])), tolerance = 1e-10)
  expect_identical(attr(by_date, "time_unit"), "years")
  # days by default, and the same draws as the day numbers
  expect_identical(unname(as.matrix(run(days)[c("x1", "x2")])), unname(as.matrix(run(as.numeric(days))[c("x1", "x2")])))
  stamps <- as.POSIXct("2024-05-01 08:00", tz = "UTC") + 3600 * c(0, 1, 2.5)
  hourly <- run(stamps, time_unit = "hours", method = "euler", max_step = 0.1)
  expect_identical(hourly$time, stamps)
  expect_identical(attr(hourly$time, "tzone"), "UTC")
  # the estimation reads the path's unit, and its fit gives times back as dates
  fit <- withr_seed(5, estimate_diffusion(run(as.Date("2024-01-01") + 0:19, time_unit = "weeks"),
    model = "OU", iter = 100, chains = 1, progress = FALSE))
  expect_identical(fit$data$time_unit, "weeks")
  part <- run(as.Date("2024-01-01") + 0:19, time_unit = "weeks")[c("time", "x1")]
  expect_identical(attr(part, "time_unit"), "weeks")
  expect_equal(fit$data$dt, 1 / 7)
  band <- predict(fit, times = as.Date("2024-01-25"), nsim = 5, seed = 1)
  expect_identical(band$time[1], as.Date("2024-01-25"))
  # or from its own argument, on a plain data frame of dates
  daily <- data.frame(time = as.Date("2024-01-01") + 0:19, x1 = sin(0:19), x2 = cos(0:19))
  yearly <- withr_seed(5, estimate_diffusion(daily, model = "OU", iter = 50, chains = 1, progress = FALSE, time_unit = "years"))
  expect_equal(yearly$data$dt, 1 / 365.25)
  expect_argument_error(estimate_diffusion, list(data.frame(time = 0:9, x1 = sin(0:9)), model = "OU", time_unit = "days"), "time_unit", "unit with numbers")
  # a bridge between two dates, its covariance per unit of time
  bb <- withr_seed(6, brownian_bridge(0, 1, n = 5, start_time = as.Date("2024-01-01"),
    end_time = as.Date("2024-01-05"), time_unit = "days"))
  expect_identical(bb$time, as.Date("2024-01-01") + 0:4)
  expect_identical(bb$x1, withr_seed(6, brownian_bridge(0, 1, n = 5, start_time = 0, end_time = 4))$x1)
  # a unit with plain numbers, or two kinds of times, are refused by name
  expect_argument_error(simulate_diffusion, list("OU", c(1, 0, 0, 1, 0, 0), c(1, 1), times = 1:3, time_unit = "days"), "time_unit", "unit with numbers")
  expect_argument_error(simulate_diffusion, list("OU", c(1, 0, 0, 1, 0, 0), c(1, 1), times = days, time_unit = "fortnights"), "time_unit", "unknown unit")
  expect_argument_error(brownian_bridge, list(0, 1, start_time = as.Date("2024-01-02"), end_time = as.Date("2024-01-01")), "end_time", "end before start")
})

test_that("keep_every keeps every k-th point; its old name thin gives the same path with a deprecation warning", {
  new <- withr_seed(7, simulate_diffusion("FHN", c(10, 0, 1.5, 0.8), c(0.5, 0.3), n = 101, dt = 0.01, keep_every = 10))
  expect_warning(
    old <- withr_seed(7, simulate_diffusion("FHN", c(10, 0, 1.5, 0.8), c(0.5, 0.3), n = 101, dt = 0.01, thin = 10)),
    class = "kesol_warning_deprecated"
  )
  expect_identical(old, new)
  expect_identical(attr(new, "grid")[["keep_every"]], 10)
  expect_error(suppressWarnings(simulate_diffusion("FHN", c(10, 0, 1.5, 0.8), c(0.5, 0.3), keep_every = 2, thin = 2)),
    class = "kesol_error_argument")
})
