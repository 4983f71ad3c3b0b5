# The exact Gaussian inference of a linear drift's Euler chain on the
# sampler's grid (Kalman filter and backward sampling), against the joint
# Gaussian of the whole grid built by brute force.

# Every grid value as mean + B e (e the start's and every step's standard
# normals); the marginal of the observed entries after the first time and
# the conditional of the rest given them.
linear_brute <- function(A, cc, sigma, delta, m, observed, obs, sm, sv) {
  L <- 1 + sum(m - 1)
  K <- 2 + 2 * (L - 1)
  mu <- matrix(0, L, 2)
  B <- array(0, c(L, 2, K))
  for (d in 1:2) {
    if (observed[1, d]) mu[1, d] <- obs[1, d] else {
      mu[1, d] <- sm[d]
      B[1, d, d] <- sqrt(sv[d])
    }
  }
  r <- 1
  rows <- 1
  for (i in seq_along(delta)) {
    h <- delta[i] / (m[i] - 1)
    M <- diag(2) + h * A
    for (j in seq_len(m[i] - 1)) {
      mu[r + 1, ] <- M %*% mu[r, ] + h * cc
      B[r + 1, , ] <- M %*% B[r, , ]
      B[r + 1, 1, 2 + 2 * (r - 1) + 1] <- sqrt(h) * sigma[1]
      B[r + 1, 2, 2 + 2 * (r - 1) + 2] <- sqrt(h) * sigma[2]
      r <- r + 1
    }
    rows <- c(rows, r)
  }
  mean_all <- c(mu)
  Bm <- rbind(B[, 1, ], B[, 2, ])
  S <- Bm %*% t(Bm)
  fixed <- matrix(FALSE, L, 2)
  fixed[rows, ] <- observed == 1
  first <- matrix(FALSE, L, 2)
  first[1, ] <- observed[1, ] == 1
  o <- which(c(fixed & !first))
  l <- which(!c(fixed))
  y <- matrix(NA_real_, L, 2)
  y[rows, ] <- obs
  y <- c(y)[o]
  R <- chol(S[o, o])
  z <- backsolve(R, y - mean_all[o], transpose = TRUE)
  loglik <- -sum(log(diag(R))) - 0.5 * sum(z^2) - 0.5 * length(o) * log(2 * pi)
  G <- S[l, o] %*% solve(S[o, o])
  list(loglik = loglik, latent = l, mean = drop(mean_all[l] + G %*% (y - mean_all[o])),
       cov = S[l, l] - G %*% S[o, l])
}

# Draws (L x 2 x N) against the exact conditional `ref` of linear_brute():
# observed entries reproduced exactly, the others' means and covariances
# within their Monte Carlo errors.
check_draws <- function(path, ref, cs, obs, name) {
  draws <- apply(path, 3, c)  # (L * 2) x draws
  seen <- setdiff(seq_len(nrow(draws)), ref$latent)
  L <- dim(path)[1]
  rows <- c(1, 1 + cumsum(cs$m - 1))
  fixed <- matrix(NA_real_, L, 2)
  fixed[rows, ] <- ifelse(cs$observed == 1, obs, NA)
  expect_true(all(draws[seen, ] == c(fixed)[seen]), info = name)
  x <- draws[ref$latent, ]
  N <- ncol(x)
  se_mean <- sqrt(diag(ref$cov) / N)
  expect_lt(max(abs(rowMeans(x) - ref$mean) / se_mean), 4.5, label = paste(name, "means"))
  v <- diag(ref$cov)
  se_cov <- sqrt((outer(v, v) + ref$cov^2) / N)
  expect_lt(max(abs(stats::cov(t(x)) - ref$cov) / se_cov), 4.5, label = paste(name, "covariances"))
}

test_that("the Kalman marginal and the backward draws are the exact Gaussian ones", {
  A <- matrix(c(-1, 0.8, -1.2, -0.5), 2, byrow = TRUE)
  sigma <- c(0.4, 0.6)
  cases <- list(
    # x2 hidden throughout, its start under the prior
    x2_hidden = list(delta = c(0.2, 0.1, 0.3), m = c(3, 2, 4),
                     observed = cbind(1, c(0, 0, 0, 0))),
    # gaps in both coordinates, a time with both missing, start observed
    gaps = list(delta = c(0.15, 0.25, 0.1, 0.2), m = c(2, 4, 3, 3),
                observed = cbind(c(1, 0, 1, 0, 1), c(1, 1, 0, 0, 1))),
    # a drift that shears x2 into x1, unequal sigmas, a fine grid, x2 hidden
    # and x1 missing at the last time: the rows where both entries are drawn
    # are strongly correlated (the draw of x2 given x1 within a row counts),
    # and the backward conditional variances are small differences of large
    # terms (every cross term of the gain counts)
    coupled = list(A = matrix(c(-0.5, 3, 0.5, -1), 2, byrow = TRUE), sigma = c(0.2, 0.8),
                   delta = c(0.3, 0.3, 0.3), m = c(7, 7, 7),
                   observed = cbind(c(1, 1, 0, 0), 0)),
    # the same with x1 seen at the end: the interior rows alone
    coupled_inside = list(A = matrix(c(-0.5, 3, 0.5, -1), 2, byrow = TRUE), sigma = c(0.2, 0.8),
                          delta = c(0.3, 0.3, 0.3), m = c(7, 7, 7),
                          observed = cbind(c(1, 1, 0, 1), 0))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    n <- length(cs$delta) + 1
    obs <- cbind(c(0.3, -0.2, 0.5, 0.1, -0.4)[1:n], c(-0.6, 0.4, 0.2, -0.1, 0.7)[1:n])
    obs[cs$observed == 0] <- 99  # not read
    sm <- c(0.2, -0.1)
    sv <- c(0.5, 2)
    a <- cs$A %||% A
    sg <- cs$sigma %||% sigma
    ref <- linear_brute(a, c(0.3, -0.2), sg, cs$delta, cs$m, cs$observed, obs, sm, sv)
    set.seed(3)
    got <- kernel("linear_gaussian", c(t(a)), c(0.3, -0.2), sg, cs$delta, cs$m,
                  cs$observed, obs, sm, sv, 20000)
    expect_equal(got$loglik, ref$loglik, tolerance = 1e-10, info = name)
    expect_equal(got$by_span, ref$loglik, tolerance = 1e-10, info = name)
    check_draws(got$path, ref, cs, obs, name)
    # the block form, blocks of 3 grid rows: a cut at almost every time
    blk <- kernel("linear_blocks", c(t(a)), c(0.3, -0.2), sg, cs$delta, cs$m,
                  cs$observed, obs, sm, sv, NULL, NULL, NULL, 3, 20000)
    expect_gt(blk$blocks, 1)
    expect_equal(blk$by_blocks, ref$loglik, tolerance = 1e-10, info = name)
    check_draws(blk$path, ref, cs, obs, paste(name, "by blocks"))
  }
})

# Entries of the stacked (L x 2) grid observed exactly, given the grid.
observed_rows <- function(m, observed) {
  L <- 1 + sum(m - 1)
  rows <- c(1, 1 + cumsum(m - 1))
  c(rows[observed[, 1] == 1], L + rows[observed[, 2] == 1])
}

test_that("the block form on a long series with gaps in both coordinates and noise", {
  # n times, unequal intervals and grids, x1 missing at some times and
  # measured with noise at others, x2 seen at a few; blocks of 40 rows
  n <- 300
  set.seed(8)
  delta <- sample(c(0.1, 0.1, 0.2), n - 1, replace = TRUE)
  m <- ifelse(delta > 0.15, 4, 3)
  observed <- cbind(rbinom(n, 1, 0.6), rbinom(n, 1, 0.1))
  measured <- cbind(1 - observed[, 1], 0)
  measured[seq(5, n, by = 11), 1] <- 0  # x1 neither observed nor measured there
  obs <- cbind(sin(seq_len(n) / 9), cos(seq_len(n) / 13))
  meas <- obs + rnorm(2 * n, 0, 0.1)
  A <- matrix(c(-1.5, 0.6, -0.9, -0.4), 2, byrow = TRUE)
  args <- list(c(t(A)), c(0.2, -0.1), c(0.5, 0.3), delta, m, observed, obs, c(0.1, 0),
               c(1, 2), measured, meas, c(0.1, 0.2), 40)
  # the log marginal equals the sequential one to rounding
  got <- do.call(kernel, c("linear_blocks", args, 0))
  expect_gt(got$blocks, 10)
  expect_equal(got$by_blocks, got$loglik, tolerance = 1e-12)
  # the draws' law: each free entry's mean and variance, and its covariance
  # with the next row (across the cuts too), against the sequential draws
  set.seed(9)
  got <- do.call(kernel, c("linear_blocks", args, 4000))
  b <- apply(got$path, 3, c)
  q <- apply(got$sequential, 3, c)
  expect_identical(b[observed_rows(m, observed), ], q[observed_rows(m, observed), ])
  free <- setdiff(seq_len(nrow(b)), observed_rows(m, observed))
  N <- ncol(b)
  z_mean <- (rowMeans(b[free, ]) - rowMeans(q[free, ])) /
    sqrt((apply(b[free, ], 1, var) + apply(q[free, ], 1, var)) / N)
  expect_lt(max(abs(z_mean)), 5)
  vb <- apply(b[free, ], 1, var)
  vq <- apply(q[free, ], 1, var)
  expect_lt(max(abs(vb - vq) / sqrt(2 * (vb^2 + vq^2) / (N - 1))), 5)
  L <- dim(got$path)[1]
  lag <- function(x, d) {
    r <- (d - 1) * L + seq_len(L - 1)
    rowMeans((x[r, ] - rowMeans(x[r, ])) * (x[r + 1, ] - rowMeans(x[r + 1, ])))
  }
  for (d in 1:2) {
    cb <- lag(b, d)
    cq <- lag(q, d)
    r <- (d - 1) * L + seq_len(L - 1)
    se <- sqrt((apply(b[r, ], 1, var) * apply(b[r + 1, ], 1, var) + cb^2) / N +
                 (apply(q[r, ], 1, var) * apply(q[r + 1, ], 1, var) + cq^2) / N)
    keep <- se > 0
    expect_lt(max(abs(cb - cq)[keep] / se[keep]), 5, label = paste("lag-one covariance of x", d))
  }
})

# With x2 hidden and its start prior centred, the scaling of x2 (either
# sign) leaves the law of the data unchanged, and the ridge move draws its
# sign from its conditional in each of its rounds: under a symmetric drift
# prior the sign of theta2 is a fair coin at every iteration. A flip that is
# accepted nearly always would undo itself in the next round; no move of the
# sign leaves the chain in one mode.
test_that("with x2 hidden the default kernel of OU draws the sign of x2 afresh at every iteration", {
  obs <- withr_seed(3, simulate_diffusion("OU", theta = c(1, 1, -1, 1, 0, 0), sigma = c(0.3, 0.3),
    times = seq(0, 9.9, by = 0.1), max_step = 0.02))[c("time", "x1")]
  fit <- estimate_diffusion(obs, model = "OU", iter = 1000, chains = 1, tune = FALSE, seed = 4,
    progress = FALSE)
  up <- fit$draws[, 1, "theta2"] > 0
  expect_gt(mean(up), 0.4)
  expect_lt(mean(up), 0.6)
  expect_gt(mean(diff(up) != 0), 0.4)
  expect_lt(mean(diff(up) != 0), 0.6)
})
