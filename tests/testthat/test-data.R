# The observations estimate_diffusion() takes: series from data frames, `ts`
# objects, lists and a `series` column, times of any spacing, values missing
# anywhere; and the errors, naming the argument and the row, for what it
# cannot take.

fit_obs <- function(obs, dt = NULL, model = "OU", ...) {
  estimate_diffusion(obs, spacing = dt, model = model, chains = 1, iter = 10, tune = FALSE, progress = FALSE, ...)
}

test_that("data it cannot take are refused before anything is drawn, naming argument and row", {
  t3 <- c(0, 0.4, 1)
  cases <- list(
    list(obs = data.frame(time = c(0, 1, 1, 2), x1 = 1:4), arg = "obs", word = "rows 2 and 3"),
    list(obs = data.frame(time = c(0, 2, 1), x1 = 1:3), arg = "obs", word = "row 3"),
    list(obs = data.frame(time = c(0, NA, 1), x1 = 1:3), arg = "obs", word = "row 2 has NA"),
    list(obs = data.frame(time = c(0, Inf, 1), x1 = 1:3), arg = "obs", word = "finite times"),
    list(obs = data.frame(time = 0, x1 = 1), arg = "obs", word = "at least 2"),
    list(obs = data.frame(time = t3, x1 = c(1, -Inf, 2)), arg = "obs", word = "row 2 of `x1`"),
    list(obs = data.frame(time = t3, x1 = c(1, 2, 3), x2 = NA), arg = "obs", word = "no observed value of x2"),
    list(obs = data.frame(time = t3, x1 = NA, x2 = c(1, 2, 3)), arg = "obs", word = "no observed value of x1"),
    list(obs = data.frame(time = t3, x1 = NA_real_), arg = "obs", word = "no observed value"),
    list(obs = data.frame(series = c("a", "a", "b"), time = c(0, 1, 0), x1 = 1:3), arg = "obs",
      word = "Series \"b\""),
    list(obs = data.frame(series = c(1, 1, 2, 2), time = c(0, 1, 0, 1), x1 = c(1, 2, NA, NA)),
      arg = "obs", word = "rows 3 to 4"),
    list(obs = data.frame(series = c(1, NA), time = c(0, 1), x1 = 1:2), arg = "obs", word = "row 2"),
    list(obs = list(data.frame(time = t3, x1 = 1:3), data.frame(time = c(0, 0), x1 = 1:2)),
      arg = "obs", word = "`obs[[2]]$time`"),
    list(obs = list(a = data.frame(time = t3, x1 = 1:3), b = data.frame(time = as.Date("2020-01-01") + 0:2, x1 = 1:3)),
      arg = "obs", word = "one kind"),
    list(obs = data.frame(time = t3, a = 1, b = 2, c = 3), arg = "obs", word = "`a`, `b`, `c`"),
    list(obs = data.frame(time = t3, a = c("1", "2", "3")), arg = "obs$a", word = "numeric column"),
    list(obs = data.frame(time = c("0", "1"), x1 = 1:2), arg = "obs$time", word = "Date or POSIXct"),
    list(obs = "x", arg = "obs", word = "`ts` object"),
    list(obs = 1:5, arg = "spacing", word = "`spacing` must be given"),
    list(obs = data.frame(time = t3, x1 = 1:3), dt = 0.5, arg = "spacing", word = "`spacing` must be left out"),
    list(obs = data.frame(time = c(0, 1, 2), x1 = 1:3), dt = 0.5, arg = "spacing", word = "`spacing` (0.5) differs"),
    list(obs = stats::ts(1:5, deltat = 0.2), dt = 0.5, arg = "spacing", word = "`spacing` (0.5) differs"),
    list(obs = data.frame(time = t3, x1 = c(1, 0, 2)), model = "CIR", arg = "obs", word = "x1 is 0 at row 2"),
    list(obs = data.frame(time = t3, x1 = 1:3), steps_per_interval = 4, max_step = 0.1, arg = "max_step",
      word = "steps_per_interval"),
    list(obs = data.frame(time = c(0, 1e6), x1 = 1:2), max_step = 1e-3, arg = "max_step", word = "grid points"),
    list(obs = data.frame(time = t3, x1 = c(1, NA, 3)), hidden = list(init = c(0, 1)), arg = "hidden$init",
      word = "1 or 4"),
    list(obs = data.frame(time = t3, x1 = c(1, NA, 3)), hidden = list(var = c(1, 0)), arg = "hidden$var",
      word = "positive")
  )
  for (cs in cases) {
    args <- cs[setdiff(names(cs), c("arg", "word"))]
    set.seed(17)
    before <- rng_state()
    err <- tryCatch(do.call(fit_obs, args), error = identity)
    label <- paste(cs$arg, cs$word)
    expect_s3_class(err, "kesol_error_argument")
    expect_identical(err$arg, cs$arg, label = label)
    expect_match(conditionMessage(err), cs$word, fixed = TRUE, label = label)
    expect_identical(rng_state(), before, label = label)
  }
})

test_that("each form of the data is read into the same series", {
  time <- c(0, 0.5, 1.25, 2, 3.5)
  x1 <- c(1, 2, NA, 4, 5)
  x2 <- c(NA, 0.5, 0.4, NA, 0.1)
  one <- data.frame(time = time, x1 = x1, x2 = x2)
  read <- function(obs, dt = NULL) read_observations(obs, dt, quote(f()))
  ref <- read(one)
  expect_identical(ref$series[[1]]$observed, cbind(x1 = !is.na(x1), x2 = !is.na(x2)))
  expect_null(ref$dt)
  # columns by name, in any order; one named x2 column leaves x1 unobserved
  expect_identical(read(one[c("x2", "time", "x1")])$series, ref$series)
  x2_only <- read(one[c("time", "x2")])
  expect_identical(x2_only$coords, "x2")
  expect_false(any(x2_only$series[[1]]$observed[, "x1"]))
  # a series column: factor levels in order, rows of a series need not be together
  long <- rbind(cbind(series = "b", one), cbind(series = "a", one[1:3, ]))[c(1, 6, 2, 7, 3, 8, 4, 5), ]
  long$series <- factor(long$series, levels = c("b", "a"))
  two <- read(long)
  expect_identical(two$labels, c("b", "a"))
  expect_identical(two$series[[1]][c("time", "values")], ref$series[[1]][c("time", "values")])
  expect_identical(two$series[[2]]$rows, c(2L, 4L, 6L))
  expect_identical(read(list(b = one, a = one[1:3, ]))$labels, c("b", "a"))
  # dates in days, date-times in seconds, and back
  dates <- read(data.frame(time = as.Date("2024-03-01") + c(0, 2, 3), x1 = 1:3))
  expect_identical(dates$time_unit, "days")
  expect_identical(diff(dates$series[[1]]$time), c(2, 1))
  expect_identical(restore_time(dates$series[[1]]$time, dates$time_class), as.Date("2024-03-01") + c(0, 2, 3))
  stamps <- as.POSIXct("2024-03-01 10:00:00", tz = "UTC") + c(0, 90, 600)
  secs <- read(data.frame(time = stamps, x1 = 1:3))
  expect_identical(secs$time_unit, "seconds")
  expect_identical(diff(secs$series[[1]]$time), c(90, 510))
  expect_identical(restore_time(secs$series[[1]]$time, secs$time_class), stamps)
  # a ts: its times and spacing; a vector with dt
  quarterly <- read(stats::ts(cbind(u = c(1, NA, 3, 4), v = c(2, 2, NA, 1)), start = 2000, frequency = 4))
  expect_equal(quarterly$series[[1]]$time, 2000 + (0:3) / 4)
  expect_equal(quarterly$dt, 0.25)
  expect_identical(read(c(1, 2, 3), dt = 0.1)$series[[1]]$time, c(0, 0.1, 0.2))
})

test_that("values not observed are listed by series, time and coordinate, and start between observed ones", {
  obs <- list(
    a = data.frame(time = c(0, 1, 2, 4), x1 = c(NA, 1, NA, 3), x2 = c(5, NA, NA, 6)),
    b = data.frame(time = c(0, 1), x1 = c(2, 2))
  )
  data <- read_observations(obs, NULL, quote(f()))
  miss <- missing_values(data)
  expect_identical(miss$series, c("a", "a", "a", "a", "b", "b"))
  expect_identical(miss$time, c(0, 1, 2, 2, 0, 1))
  expect_identical(miss$coordinate, c("x1", "x2", "x1", "x2", "x2", "x2"))
  init <- series_latent_init(data, NULL, fallback = c(0, 0), positive = FALSE, call = NULL)
  # x1 at time 0 takes the nearest observed value; between, the straight line;
  # series b never observes x2 and starts at x2's mean elsewhere
  expect_equal(init, c(1, 5 + 1 / 4, 1 + 2 / 3, 5 + 2 / 4, 5.5, 5.5))
  expect_identical(count_missing(data), 6)
  layouts <- list(
    list(obs = data.frame(time = 0:3, x1 = 1:4), regular = TRUE),
    list(obs = data.frame(time = 0:3, x1 = 1:4, x2 = 1), regular = TRUE),
    list(obs = data.frame(time = 0:3, x1 = c(1, NA, 3, 4)), regular = FALSE),
    list(obs = data.frame(time = 0:3, x1 = 1:4, x2 = c(1, NA, 1, 1)), regular = FALSE),
    list(obs = data.frame(time = c(0, 1, 3), x1 = 1:3), regular = FALSE),
    list(obs = list(data.frame(time = 0:3, x1 = 1:4), data.frame(time = 0:3, x1 = 1:4)), regular = FALSE)
  )
  for (l in layouts) {
    expect_identical(regular_layout(read_observations(l$obs, NULL, quote(f()))), l$regular)
  }
  grid <- grid_points(read_observations(data.frame(time = c(0, 0.1, 0.35, 0.4), x1 = 1:4), NULL, NULL),
    points = 10, max_step = 0.05, call = NULL)
  expect_identical(grid[[1]], c(3L, 6L, 2L))
})
