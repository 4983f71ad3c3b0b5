# Wrong arguments: each gives an error that names the argument, before
# anything is drawn (R's generator state is left as it was).

test_that("estimate_diffusion() refuses each wrong argument by name and runs nothing", {
  path <- ui_path("FHN", n = 10)
  x1 <- path$x1
  both <- as.matrix(path[c("x1", "x2")])
  base <- list(obs = x1, dt = 0.1, model = "FHN", iter = 20, tune = FALSE, progress = FALSE)
  cases <- list(
    list(arg = "obs", set = list(obs = letters)),
    list(arg = "obs", set = list(obs = cbind(both, both[, 1]))),
    list(arg = "obs", set = list(obs = c(x1[-1], Inf))),
    list(arg = "obs", set = list(obs = 1)),
    list(arg = "obs$b", set = list(obs = data.frame(a = x1, b = as.character(x1)))),
    list(arg = "obs[[1]]", set = list(obs = list(letters))),
    list(arg = "obs", set = list(obs = abs(x1) - 1, model = "CIR")),
    list(arg = "dt", set = list(dt = -0.1)),
    list(arg = "dt", set = list(dt = 0)),
    list(arg = "dt", set = list(dt = "0.1")),
    list(arg = "dt", set = list(dt = c(0.1, 0.2))),
    list(arg = "dt", set = list(dt = NULL)),
    list(arg = "dt", set = list(obs = path, dt = 0.2)),
    list(arg = "model", set = list(model = "fhn")),
    list(arg = "model", set = list(model = "VDP")),
    list(arg = "model", set = list(model = 1)),
    list(arg = "iter", set = list(iter = 0)),
    list(arg = "iter", set = list(iter = 10.5)),
    list(arg = "iter", set = list(iter = NA_real_)),
    list(arg = "burnin", set = list(burnin = 20)),
    list(arg = "burnin", set = list(burnin = -1)),
    list(arg = "thin", set = list(burnin = 10, thin = 11)),
    list(arg = "thin", set = list(thin = 0)),
    list(arg = "chains", set = list(chains = 0)),
    list(arg = "chains", set = list(chains = 1:2)),
    list(arg = "tune", set = list(tune = NA)),
    list(arg = "tune", set = list(tune = "yes")),
    list(arg = "tune", set = list(tune = 2)),
    list(arg = "progress", set = list(progress = NA)),
    list(arg = "points_per_interval", set = list(points_per_interval = 1)),
    list(arg = "points_per_interval", set = list(points_per_interval = 3.5)),
    list(arg = "fixed", set = list(fixed = c(theta5 = 1))),
    list(arg = "fixed", set = list(fixed = c(sigma3 = 1))),
    list(arg = "fixed", set = list(fixed = c(0.5, 0.3))),
    list(arg = "fixed", set = list(fixed = c(sigma1 = -0.2))),
    list(arg = "fixed", set = list(fixed = c(theta1 = NA))),
    list(arg = "fixed", set = list(fixed = c(theta1 = 1, theta1 = 2))),
    list(arg = "fixed", set = list(fixed = c(theta1 = "1"))),
    list(arg = "init", set = list(init = c(theta0 = 1))),
    list(arg = "init", set = list(init = c(sigma2 = 0))),
    list(arg = "drift_method", set = list(drift_method = "gibbs")),
    list(arg = "prior", set = list(prior = list(drift_var = 1))),
    list(arg = "prior", set = list(prior = 1)),
    list(arg = "prior$drift_mean", set = list(prior = list(drift_mean = c(1, 2)))),
    list(arg = "prior$drift_cov", set = list(prior = list(drift_cov = matrix(1, 4, 4)))),
    list(arg = "prior$drift_cov", set = list(prior = list(drift_cov = -1))),
    list(arg = "prior$diff_cov", set = list(prior = list(diff_cov = matrix(c(1, 2, 0, 1), 2)))),
    list(arg = "proposal", set = list(proposal = list(step = 1))),
    list(arg = "proposal$path_corr", set = list(proposal = list(path_corr = 1.5))),
    list(arg = "proposal$point_corr", set = list(proposal = list(point_corr = -0.1))),
    list(arg = "proposal$diff_cov", set = list(proposal = list(diff_cov = c(0.1, 0.1, 0.1)))),
    list(arg = "hidden", set = list(hidden = list(start = 1))),
    list(arg = "hidden$var", set = list(hidden = list(var = 0))),
    list(arg = "hidden$init", set = list(hidden = list(init = c(1, 2)))),
    list(arg = "hidden$mean", set = list(hidden = list(mean = Inf))),
    list(arg = "steps_per_interval", set = list(steps_per_interval = 0)),
    list(arg = "steps_per_interval", set = list(steps_per_interval = 2.5)),
    list(arg = "seed", set = list(seed = "a")),
    list(arg = "seed", set = list(seed = c(1, 2)))
  )
  for (cs in cases) {
    args <- utils::modifyList(base, cs$set, keep.null = TRUE)
    expect_argument_error(estimate_diffusion, args, cs$arg, label = deparse(cs$set, width.cutoff = 200)[1])
  }
})

test_that("simulate_diffusion() and brownian_bridge() refuse wrong arguments by name", {
  sim <- list(model = "FHN", theta = c(5, 0, 1, 0.5), sigma = c(0.3, 0.3), n = 20, dt = 0.01)
  sim_cases <- list(
    list(arg = "model", set = list(model = "ou")),
    list(arg = "theta", set = list(theta = c(5, 0, 1))),
    list(arg = "theta", set = list(theta = c(5, 0, 1, NA))),
    list(arg = "sigma", set = list(sigma = c(0.3, -0.3))),
    list(arg = "sigma", set = list(sigma = matrix(1, 3, 3))),
    list(arg = "start", set = list(start = 1)),
    list(arg = "start", set = list(model = "CIR", theta = rep(1, 6), start = c(1, -1))),
    list(arg = "n", set = list(n = 0)),
    list(arg = "dt", set = list(dt = -1)),
    list(arg = "keep_every", set = list(keep_every = 21)),
    list(arg = "keep_every", set = list(keep_every = 2.5)),
    list(arg = "method", set = list(method = "exact")),
    list(arg = "method", set = list(method = "milstein"))
  )
  for (cs in sim_cases) {
    args <- utils::modifyList(sim, cs$set)
    expect_argument_error(simulate_diffusion, args, cs$arg, label = deparse(cs$set)[1])
  }
  bb <- list(start = c(0, 0), end = c(1, 1))
  bb_cases <- list(
    list(arg = "start", set = list(start = "a")),
    list(arg = "end", set = list(end = 1)),
    list(arg = "n", set = list(n = 1)),
    list(arg = "end_time", set = list(end_time = 0)),
    list(arg = "start_time", set = list(start_time = NA_real_)),
    list(arg = "cov", set = list(cov = matrix(c(1, 2, 2, 1), 2))),
    list(arg = "cov", set = list(cov = c(1, 1, 1)))
  )
  for (cs in bb_cases) {
    args <- utils::modifyList(bb, cs$set)
    expect_argument_error(brownian_bridge, args, cs$arg, label = deparse(cs$set)[1])
  }
})

test_that("a missing required argument is named", {
  err <- tryCatch(simulate_diffusion("FHN"), error = identity)
  expect_s3_class(err, "kesol_error_argument")
  expect_match(conditionMessage(err), "`theta` must be .*, not missing")
  expect_error(estimate_diffusion(spacing = 0.1), class = "kesol_error_argument", regexp = "`obs`")
})
