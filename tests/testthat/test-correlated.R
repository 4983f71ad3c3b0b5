# Correlated Brownian motions (diffusion = "correlated"): the conditionals
# against their closed forms, the interface, and the fit's methods with rho.

# Both coordinates observed with one Euler step per interval: no imputed
# path, so the target is the Euler likelihood itself,
#   prod_i N(dx_i; b(x_i) dt, Sigma dt).
corr_data <- function(n = 301, rho = 0.6, sigma = c(0.5, 0.4), seed = 1) {
  S <- matrix(c(sigma[1]^2, rho * prod(sigma), rho * prod(sigma), sigma[2]^2), 2)
  withr_seed(seed, simulate_diffusion("OU", theta = c(2, 0.5, -0.5, 1.5, 1, -1),
    sigma = KESOL:::sym_sqrt(S), n = n, dt = 0.05, method = "euler"))
}

test_that("the drift's conditional is the generalised least squares Gaussian", {
  path <- corr_data()
  x <- as.matrix(path[c("x1", "x2")])
  dt <- 0.05
  s <- c(0.5, 0.4)
  rho <- 0.6
  fit <- estimate_diffusion(path, model = "OU", diffusion = "correlated", iter = 4000,
    burnin = 0, chains = 1, tune = FALSE, steps_per_interval = 1, drift_method = "flat",
    fixed = c(sigma1 = s[1], sigma2 = s[2], rho = rho), seed = 3, progress = FALSE)
  # b(x) = B(x) theta with B the 2 x 6 basis of "OU"
  W <- solve(matrix(c(s[1]^2, rho * prod(s), rho * prod(s), s[2]^2), 2))
  P <- matrix(0, 6, 6)
  g <- numeric(6)
  for (i in seq_len(nrow(x) - 1)) {
    B <- rbind(c(-x[i, 1], -x[i, 2], 0, 0, 1, 0), c(0, 0, -x[i, 1], -x[i, 2], 0, 1))
    P <- P + dt * t(B) %*% W %*% B
    g <- g + t(B) %*% W %*% (x[i + 1, ] - x[i, ])
  }
  mean_gls <- drop(solve(P, g))
  sd_gls <- sqrt(diag(solve(P)))
  d <- as.matrix(fit)[, paste0("theta", 1:6)]
  expect_lt(max(abs(colMeans(d) - mean_gls) / (sd_gls / sqrt(nrow(d)))), 4.5)
  expect_lt(max(abs(apply(d, 2, sd) / sd_gls - 1)), 0.08)
})

test_that("the rho moves target the Euler likelihood times the scaled Beta prior", {
  path <- corr_data(n = 151, rho = -0.4, seed = 2)
  x <- as.matrix(path[c("x1", "x2")])
  dt <- 0.05
  s <- c(0.5, 0.4)
  theta <- c(2, 0.5, -0.5, 1.5, 1, -1)
  ab <- c(3, 1.5)
  fit <- estimate_diffusion(path, model = "OU", diffusion = "correlated", iter = 6000,
    burnin = 500, chains = 1, tune = FALSE, steps_per_interval = 1,
    fixed = c(setNames(theta, paste0("theta", 1:6)), sigma1 = s[1], sigma2 = s[2]),
    prior = list(rho = ab), seed = 4, progress = FALSE)
  r <- seq(-0.995, 0.995, by = 0.001)
  res <- (x[-1, ] - x[-nrow(x), ]) -
    dt * cbind(-theta[1] * x[-nrow(x), 1] - theta[2] * x[-nrow(x), 2] + theta[5],
               -theta[3] * x[-nrow(x), 1] - theta[4] * x[-nrow(x), 2] + theta[6])
  z <- sweep(res, 2, s * sqrt(dt), "/")
  loglik <- vapply(r, function(q) {
    sum(-(z[, 1]^2 - 2 * q * z[, 1] * z[, 2] + z[, 2]^2) / (2 * (1 - q^2))) -
      nrow(z) * 0.5 * log(1 - q^2)
  }, numeric(1))
  logpost <- loglik + (ab[1] - 1) * log1p(r) + (ab[2] - 1) * log1p(-r)
  w <- exp(logpost - max(logpost))
  w <- w / sum(w)
  m <- sum(w * r)
  sd <- sqrt(sum(w * (r - m)^2))
  d <- as.vector(fit$draws[, , "rho"])
  ess <- posterior::ess_bulk(d)
  expect_lt(abs(mean(d) - m) / (sd / sqrt(ess)), 4.5)
  expect_lt(abs(stats::sd(d) / sd - 1), 0.1)
})

test_that("a correlated fit recovers rho with values missing, agrees with the classic kernel, and keeps a fixed rho", {
  path <- corr_data(n = 201)
  path$x2[withr_seed(5, sample(201, 60))] <- NA
  fits <- lapply(c("collapse", "classic"), function(k) {
    estimate_diffusion(path, model = "OU", diffusion = "correlated", iter = 3000, chains = 2,
      kernel = k, seed = 6, progress = FALSE)
  })
  for (fit in fits) {
    ci <- confint(fit, "rho")
    expect_true(ci[1] < 0.6 && ci[2] > 0.6)
  }
  sd <- sqrt((stats::sd(fits[[1]]$draws[, , "rho"])^2 + stats::sd(fits[[2]]$draws[, , "rho"])^2) / 2)
  expect_lt(abs(coef(fits[[1]])[["rho"]] - coef(fits[[2]])[["rho"]]) / sd, 0.5)
  fixed <- estimate_diffusion(path, model = "OU", diffusion = "correlated", iter = 200,
    chains = 1, fixed = c(rho = 0.3), seed = 6, progress = FALSE)
  expect_true(all(fixed$draws[, , "rho"] == 0.3))
  tab <- prior_summary(fixed)
  expect_identical(tab$prior[tab$parameter == "rho"], "fixed")
})

test_that("rho is refused where it has no meaning, and its prior is checked, shown and settable", {
  obs <- ui_path("OU", n = 12)
  cir <- ui_path("CIR", n = 12)
  expect_error(estimate_diffusion(cir, model = "CIR", diffusion = "correlated", iter = 20),
    class = "kesol_error_argument", regexp = "CIR")
  for (bad in list(c(rho = 1), c(rho = -1.2))) {
    expect_error(estimate_diffusion(obs, model = "OU", diffusion = "correlated", iter = 20,
      fixed = bad), class = "kesol_error_argument", regexp = "between -1 and 1")
  }
  expect_error(estimate_diffusion(obs, model = "OU", diffusion = "correlated", iter = 20,
    prior = list(rho = c(1, -1))), class = "kesol_error_argument")
  # rho is no parameter of a diagonal fit
  expect_error(estimate_diffusion(obs, model = "OU", iter = 20, fixed = c(rho = 0.2)),
    class = "kesol_error_argument")
  expect_error(estimate_diffusion(obs, model = "OU", diffusion = "sideways", iter = 20),
    class = "kesol_error_argument")
  fit <- estimate_diffusion(obs, model = "OU", diffusion = "correlated", iter = 100,
    chains = 1, prior = list(rho = c(1, 1)), tune = FALSE, progress = FALSE)
  tab <- prior_summary(fit)
  row <- tab[tab$parameter == "rho", ]
  expect_identical(row$prior, "beta")
  expect_identical(row$source, "given")
  expect_equal(row$sd, 2 / sqrt(12))
  expect_match(paste(capture.output(print(fit)), collapse = " "), "(1 + rho) / 2 ~ beta(1, 1)", fixed = TRUE)
  expect_identical(dimnames(fit$draws)[[3]][9], "rho")
})

test_that("replications, predictions, update() and threads carry rho", {
  path <- corr_data(n = 120)
  d <- as.data.frame(path)[c("time", "x1", "x2")]
  d$x1[seq(3, 120, by = 7)] <- NA
  d$x2[seq(2, 120, by = 5)] <- NA
  fit_with <- function(threads, iter = 60) {
    estimate_diffusion(d, model = "OU", diffusion = "correlated", iter = iter, burnin = 20,
      chains = 1, tune = 20, steps_per_interval = 3, seed = 9, threads = threads,
      progress = FALSE)
  }
  one <- fit_with(1)
  three <- fit_with(3)
  expect_identical(three$draws, one$draws)
  expect_identical(three$latent, one$latent)
  whole <- fit_with(1, iter = 100)
  part <- update(fit_with(1, iter = 60), more = 40)
  expect_identical(part$draws, whole$draws)
  expect_identical(part$latent, whole$latent)
  expect_identical(part$acceptance, whole$acceptance)
  # replications of a fit with rho have correlated increments, those of the
  # diagonal fit not
  full <- estimate_diffusion(path, model = "OU", diffusion = "correlated", iter = 1000,
    chains = 1, seed = 10, progress = FALSE)
  reps <- simulate(full, nsim = 20, seed = 1)
  inc_cor <- function(x) stats::cor(diff(x$x1), diff(x$x2))
  r <- vapply(split(reps, reps$sim), inc_cor, numeric(1))
  expect_gt(mean(r), 0.4)
  pred <- predict(full, times = 6:7, nsim = 200, seed = 1)
  expect_identical(nrow(pred), 4L)
  expect_true(all(is.finite(pred$mean)))
})

test_that("measurement error and a hidden coordinate run with rho, and the hidden one says rho is weakly identified", {
  path <- corr_data(n = 80)
  noisy <- path
  noisy$x1 <- noisy$x1 + withr_seed(7, rnorm(80, 0, 0.05))
  fit <- estimate_diffusion(noisy, model = "OU", diffusion = "correlated", noise = "estimate",
    iter = 300, chains = 1, seed = 8, progress = FALSE)
  expect_identical(dimnames(fit$draws)[[3]][9:10], c("rho", "tau1"))
  expect_gt(stats::sd(fit$draws[, , "tau1"]), 0)
  expect_gt(stats::sd(fit$draws[, , "rho"]), 0)
  hidden <- estimate_diffusion(path[c("time", "x1")], model = "OU", diffusion = "correlated",
    iter = 300, chains = 1, seed = 8, progress = FALSE,
    fixed = c(theta1 = 2, theta2 = 0.5, theta5 = 1, sigma1 = 0.5))
  expect_gt(stats::sd(hidden$draws[, , "rho"]), 0)
  expect_match(KESOL:::identified_note("OU", "x1", diffusion = "correlated"), "rho is weakly")
  expect_null(KESOL:::identified_note("OU", c("x1", "x2"), "correlated"))
})

test_that("with x2 hidden, the posterior of (rho, sigma2) is the closed form of the Euler chain", {
  # One Euler step per interval, the drift and sigma1 fixed: the observations
  # are a linear Gaussian chain, whose x1 likelihood is a Gaussian density
  # with x2 integrated out (start prior x2(0) / sigma2 ~ N(0, 1)).
  theta <- c(1.5, -1, 0.5, 1.5, 0, 0.3)
  s1 <- 0.5
  dt <- 0.2
  n <- 8
  moves <- list(centred_sigma = TRUE, noncentred_sigma = TRUE, diff_nc_prop_cov = diag(0.3^2, 2),
                block_size = 3L, block_corr = 0.5, end_corr = 0.5)
  case <- sbc_case("exact", "OU", n, 1, 1, theta, rep(0.3, 6),
    fixed = c(setNames(theta, paste0("theta", 1:6)), sigma1 = s1), diff_mean = log(c(0.5, 0.5)),
    diff_sd = c(0.3, 0.3), diff_step = c(0.1, 0.4), delta = dt, m = 2L, burnin = 1000L,
    thin = 1L, draws = 60000L, rho = list(prior = c(2, 2), step = 0.8), moves = moves)
  truth <- withr_seed(3, sbc_draw_truth(case))
  x1 <- truth$series[[1]]$x[, 1]
  A <- diag(2) - dt * matrix(theta[1:4], 2, byrow = TRUE)
  loglik <- function(rho, s2) {
    S <- dt * matrix(c(s1^2, rho * s1 * s2, rho * s1 * s2, s2^2), 2)
    mu <- matrix(0, 2, n)
    mu[, 1] <- c(x1[1], 0)
    C <- matrix(0, 2 * n, 2 * n)
    C[2, 2] <- s2^2
    for (k in 1:(n - 1)) {
      i0 <- 2 * k - 1 + 0:1
      i1 <- 2 * k + 1 + 0:1
      mu[, k + 1] <- A %*% mu[, k] + dt * theta[5:6]
      C[i1, ] <- A %*% C[i0, ]
      C[, i1] <- t(C[i1, ])
      C[i1, i1] <- A %*% C[i0, i1] + S
    }
    o <- seq(3, 2 * n, by = 2)
    r <- x1[-1] - mu[1, -1]
    -0.5 * (determinant(C[o, o])$modulus + sum(r * solve(C[o, o], r)))
  }
  rg <- seq(-0.99, 0.99, length.out = 133)
  lsg <- log(0.5) + seq(-4, 4, length.out = 81) * 0.3
  lp <- outer(rg, lsg, Vectorize(function(r, l) {
    loglik(r, exp(l)) + log1p(r) + log1p(-r) + stats::dnorm(l, log(0.5), 0.3, log = TRUE)
  }))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m_rho <- sum(w * rg)
  sd_rho <- sqrt(sum(w * (rg - m_rho)^2))
  m_s2 <- sum(t(w) * exp(lsg))
  pb <- sbc_problem(case, truth, truth$par, case$burnin + case$draws)
  pb$seed <- c(1, 2)
  res <- .Call("kesol_sample", pb, PACKAGE = "KESOL")
  ess <- posterior::ess_bulk(res$rho)
  expect_lt(abs(mean(res$rho) - m_rho) / (sd_rho / sqrt(ess)), 4.5)
  expect_lt(abs(stats::sd(res$rho) / sd_rho - 1), 0.05)
  s2 <- res$sigma[, 2]
  expect_lt(abs(mean(s2) - m_s2) / (stats::sd(s2) / sqrt(posterior::ess_bulk(s2))), 4.5)
})
