# simulate_diffusion(noise = ): noisy observations of a path that is, draw
# for draw, the path of the same call without noise.

fhn_sim <- list(model = "FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3))

test_that("the noise is drawn after the whole path: the true path is the call without noise, the noise rnorm() by coordinate", {
  cases <- list(
    list(label = "grid, keep_every", set = list(n = 201, dt = 0.005, keep_every = 10), noise = c(x1 = 0.05)),
    list(label = "irregular times, both noisy", set = list(times = c(0, 0.13, 0.2, 0.55, 1), max_step = 0.01),
         noise = c(x2 = 0.2, x1 = 0.1)),
    list(label = "several paths", set = list(times = seq(0, 1, by = 0.1), max_step = 0.01, nsim = 3),
         noise = c(x1 = 0.05, x2 = 0.3)),
    list(label = "sd 0 draws nothing", set = list(n = 50, dt = 0.01), noise = c(x1 = 0, x2 = 0.1)),
    list(label = "exact OU", set = list(model = "OU", theta = c(1, 0.2, 0, 2, 0.5, -1), n = 30, dt = 0.1),
         noise = c(x2 = 0.05))
  )
  for (cs in cases) {
    args <- utils::modifyList(fhn_sim, cs$set)
    set.seed(3)
    noisy <- do.call(simulate_diffusion, c(args, list(noise = cs$noise)))
    after_noisy <- rng_state()
    set.seed(3)
    exact <- do.call(simulate_diffusion, args)
    errors <- lapply(c(x1 = 1, x2 = 2), function(k) {
      sd <- cs$noise[paste0("x", k)]
      if (is.na(sd) || sd == 0) 0 else stats::rnorm(nrow(exact), 0, sd)
    })
    expect_identical(rng_state(), after_noisy, label = cs$label)
    expect_identical(attr(noisy, "true_path"), exact, label = cs$label)
    expect_identical(noisy$x1, exact$x1 + errors$x1, label = cs$label)
    expect_identical(noisy$x2, exact$x2 + errors$x2, label = cs$label)
    expect_identical(noisy$time, exact$time, label = cs$label)
    expect_identical(attr(noisy, "noise"), cs$noise[intersect(c("x1", "x2"), names(cs$noise))], label = cs$label)
    expect_identical(attributes(noisy)[c("model", "theta", "sigma", "dt")],
                     attributes(exact)[c("model", "theta", "sigma", "dt")], label = cs$label)
  }
  # a seed gives the same noisy path whatever the session drew
  a <- simulate_diffusion("FHN", fhn_sim$theta, fhn_sim$sigma, n = 20, noise = c(x1 = 0.1), seed = 9)
  runif(3)
  expect_identical(simulate_diffusion("FHN", fhn_sim$theta, fhn_sim$sigma, n = 20, noise = c(x1 = 0.1), seed = 9), a)
})

test_that("simulate_diffusion() refuses a wrong noise by name, before drawing", {
  base <- c(fhn_sim, list(n = 20, dt = 0.01))
  cases <- list(
    list(noise = "estimate", msg = "is for estimate_diffusion"),
    list(noise = 0.05, msg = "Name the coordinates"),
    list(noise = c(y = 0.05), msg = "not `y`"),
    list(noise = c(x1 = 0.1, x1 = 0.2), msg = "names `x1` twice"),
    list(noise = c(x1 = -0.1), msg = "not x1 = -0.1"),
    list(noise = c(x1 = 0.1, x2 = Inf), msg = "not x2 = Inf"),
    list(noise = c(x1 = NA_real_), msg = "finite standard deviations"),
    list(noise = list(x1 = 0.1), msg = "named numeric vector"),
    list(noise = c(x1 = 1, x2 = 1, x3 = 1), msg = "named numeric vector")
  )
  for (cs in cases) {
    label <- deparse(cs$noise)
    expect_argument_error(simulate_diffusion, c(base, list(noise = cs$noise)), "noise", label)
    expect_match(tryCatch(do.call(simulate_diffusion, c(base, list(noise = cs$noise))), error = conditionMessage),
                 cs$msg, fixed = TRUE, label = label)
  }
})

test_that("subsets of a noisy path keep the noise of their coordinates and the true states of their rows", {
  path <- withr_seed(4, simulate_diffusion("FHN", fhn_sim$theta, fhn_sim$sigma,
    times = seq(0, 2, by = 0.1), max_step = 0.01, noise = c(x1 = 0.05, x2 = 0.1)))
  truth <- attr(path, "true_path")
  early <- path$time <= 1
  cases <- list(
    list(label = "x[j]", got = path[c("time", "x1")], noise = c(x1 = 0.05), truth = truth),
    list(label = "x[, j]", got = path[, c("time", "x2")], noise = c(x2 = 0.1), truth = truth),
    list(label = "x[i, ]", got = path[early, ], noise = attr(path, "noise"), truth = truth[early, ]),
    list(label = "x[i, j, drop = FALSE]", got = path[3:5, "x1", drop = FALSE], noise = c(x1 = 0.05), truth = truth[3:5, ]),
    list(label = "no noisy column", got = path["time"], noise = NULL, truth = NULL)
  )
  for (cs in cases) {
    expect_s3_class(cs$got, "kesol_path")
    expect_identical(attr(cs$got, "noise"), cs$noise, label = cs$label)
    expect_identical(attr(cs$got, "true_path"), cs$truth, label = cs$label)
  }
  expect_identical(path[, "x1"], path$x1)
  # the true path of a row subset is a kesol_path of those rows, all coordinates
  expect_identical(attr(path[early, ], "true_path")$x2, truth$x2[early])
  # a value set to NA leaves the truth alone
  path$x1[3] <- NA
  expect_identical(attr(path, "true_path"), truth)

  out <- capture.output(print(path))
  expect_match(out[3], "observed with Gaussian noise: x1 sd 0.05, x2 sd 0.1; the true states are attr(x, \"true_path\")", fixed = TRUE)
  expect_false(any(grepl("noise", capture.output(print(truth)))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(path))
  expect_invisible(plot(path[c("time", "x1")], truth = FALSE))
})

test_that("a noisy path and its subsets go to estimate_diffusion() as they are", {
  path <- withr_seed(5, simulate_diffusion("FHN", fhn_sim$theta, fhn_sim$sigma,
    times = seq(0, 3, by = 0.1), max_step = 0.01, noise = c(x1 = 0.05)))
  obs <- path[c("time", "x1")]
  fit <- withr_seed(6, estimate_diffusion(obs, model = "FHN", noise = attr(obs, "noise"),
    iter = 40, chains = 1, tune = FALSE, progress = FALSE))
  exact <- withr_seed(6, estimate_diffusion(as.data.frame(unclass(obs))[c("time", "x1")], model = "FHN",
    noise = c(x1 = 0.05), iter = 40, chains = 1, tune = FALSE, progress = FALSE))
  # the attributes carry no data: the same draws as the plain data frame
  expect_identical(fit$draws, exact$draws)
  expect_identical(dim(fit$draws)[1:2], c(20L, 1L))
})
