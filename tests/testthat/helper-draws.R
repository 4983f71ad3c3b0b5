# Re-derivations in R of the library's random draws and of the sampler, from
# runif() alone. They consume R's uniforms in the same order as the compiled
# code, so after the same set.seed() both must give the same numbers.

kcall <- function(name, ...) .Call(name, ..., PACKAGE = "KESOL")

# The first call of an entry point in a session warns once about seeding; take
# that warning here so that tests see only their own conditions.
invisible(suppressWarnings(kcall("BBSim", matrix(0, 1, 1), matrix(0, 1, 1), 1, diag(1),
                                 1, 0, 1L, 1L)))

# Drift parameters of each model.
n_par <- c(OU = 6L, CIR = 6L, FHN = 4L, FHN5 = 5L)

# One deviate of the element-wise form: polar method on (0, 1), t1 kept.
r_randn <- function() {
  repeat {
    u1 <- runif(1)
    u2 <- runif(1)
    t1 <- (u1 + u1) - 1
    t2 <- (u2 + u2) - 1
    w <- t1 * t1 + t2 * t2
    if (w < 1 && w != 0) return(t1 * sqrt((log(w) * -2) / w))
  }
}

# One pair of the paired form: polar method on (0, 32767), both kept.
r_pair <- function() {
  repeat {
    u1 <- runif(1, 0, 32767)
    u2 <- runif(1, 0, 32767)
    t1 <- (u1 + u1) * (1 / 32767) - 1
    t2 <- (u2 + u2) * (1 / 32767) - 1
    w <- t1 * t1 + t2 * t2
    if (w < 1 && w != 0) {
      k <- sqrt((log(w) * -2) / w)
      return(c(t1 * k, t2 * k))
    }
  }
}

# Paired-form deviates filled column-major; an odd last one is element-wise.
r_normal_matrix <- function(nr, nc) {
  n <- nr * nc
  z <- numeric(n)
  i <- 1
  while (i + 1 <= n) {
    z[i + 0:1] <- r_pair()
    i <- i + 2
  }
  if (i == n) z[n] <- r_randn()
  matrix(z, nr, nc)
}

r_mvrnorm <- function(mu, sigma) {
  r <- chol(sigma)
  z <- r_normal_matrix(ncol(sigma), 1)
  mu + t(r) %*% z
}

# Bridge from `start` to `end` with `np` points over `span`, factor `f`.
r_bridge <- function(start, end, np, f, span) {
  d <- length(start)
  dt <- span / (np - 1)
  z <- r_normal_matrix(np - 1, d)
  x <- matrix(0, np, d)
  x[1, ] <- start
  for (i in seq_len(np - 1)) {
    r <- np - i
    sd <- sqrt((r - 1) * dt / r)
    prev <- x[i, ]
    mean <- (end - prev) * (1 / r) + prev
    x[i + 1, ] <- drop(z[i, , drop = FALSE] %*% (f * sd)) + mean
  }
  x
}

# Drift of a model at (x1, x2), in the library's order of operations ("OUa"
# is "OU" simulated by Euler steps).
r_drift <- function(x1, x2, th, model) {
  switch(model,
    OU = ,
    OUa = ,
    CIR = c(((-x1) * th[1] + (-x2) * th[2]) + th[5], ((-x1) * th[3] + (-x2) * th[4]) + th[6]),
    FHN = {
      c3 <- x1 * (x1 * x1)
      c((((x1 - c3) - x2) * th[1]) + th[2], ((-x2) + x1 * th[3]) + th[4])
    },
    FHN5 = {
      c3 <- x1 * (x1 * x1)
      c(((-c3) * th[1] + (x1 - x2) * th[2]) + th[3], ((-x2) + x1 * th[4]) + th[5])
    }
  )
}

# A random path: a random walk divided by `shrink`, or for "CIR" positive values.
random_path <- function(model, n, shrink = 3) {
  if (model == "CIR") matrix(0.5 + 3 * runif(2 * n), n) else matrix(cumsum(rnorm(2 * n)) / shrink, n)
}

r_radon <- function(y, th, s, span, model) {
  n <- nrow(y)
  if (n <= 1) return(0)
  dt <- span / (n - 1)
  cir <- model == "CIR"
  I <- 0
  E <- 0
  for (j in 2:n) {
    y0 <- y[j - 1, ]
    x <- if (cir) (s * y0) * (s * y0) * 0.25 else s * y0
    b <- r_drift(x[1], x[2], th, model)
    h <- if (cir) 0.5 * ((1 / y0) * ((b * 4 - s * s) / (s * s))) else b / s
    dy <- y[j, ] - y0
    I <- I + sum(dy * h)
    E <- E + dt * sum(h * h)
  }
  I - E * 0.5
}

# The sampler, step by step, for every drift method.
r_sampler <- function(obs, delta, init, m, N, fixed, dpm, dpc, dprop, lat, model,
                      tpm, tpc, tprop, method, lmean, lvar, rho, rho_pt) {
  p <- n_par[[model]]
  cir <- model == "CIR"
  n <- nrow(obs)
  both <- ncol(obs) == 2
  if (!both) obs <- cbind(obs, if (nrow(lat) == n) lat[, 1] else rep(lat[1, 1], n))
  theta <- init[1, 1:p]
  sigma <- init[1, p + 1:2]
  fx <- if (nrow(fixed) == 3) fixed else matrix(0, 3, 0)
  kinds <- fx[3, ]
  set_fixed_drift <- function(th) {
    for (c in which(kinds == 1)) th[trunc(fx[1, c] - 1) + 1] <- fx[2, c]
    th
  }
  set_fixed_diff <- function(s) {
    for (c in which(kinds == 2)) s[trunc(fx[1, c] - 1 - p) + 1] <- fx[2, c]
    s
  }
  theta <- set_fixed_drift(theta)
  sigma <- set_fixed_diff(sigma)
  K <- ncol(fx)
  drift_free <- !(K >= p && fx[3, p] == 1)
  diff_free <- !(K >= 2 && fx[3, K - 1] == 2)
  std1 <- function(x, s) if (cir) (2 * sqrt(x)) / s else x * (1 / s)
  std <- function(x, s) cbind(std1(x[, 1], s[1]), std1(x[, 2], s[2]))
  unstd <- function(y, s) if (cir) (y * s) * (y * s) * 0.25 else y * s
  L <- (n - 1) * (m - 1) + 1
  w <- (0:(m - 1)) / (m - 1)
  rows <- function(i) i * (m - 1) + 1:m
  line <- function(nz, a, b) {
    cbind((nz[, 1] + (1 - w) * a[1]) + w * b[1], (nz[, 2] + (1 - w) * a[2]) + w * b[2])
  }
  accept <- function(ratio) log(runif(1)) < ratio
  radon <- function(y, th, s, span) r_radon(y, th, s, span, model)

  dtrace <- matrix(theta, 1)
  strace <- matrix(sigma, 1)
  ltrace <- matrix(obs[, 2], ncol = 1)
  pacc <- matrix(0L, n - 1, 0)
  ptacc <- matrix(0L, n, 0)
  dacc <- integer(0)
  tacc <- integer(0)

  sobs <- std(obs, sigma)
  noise <- matrix(0, L, 2)
  path <- matrix(0, L, 2)
  for (i in 0:(n - 2)) {
    noise[rows(i), ] <- r_bridge(c(0, 0), c(0, 0), m, diag(2), delta)
    path[rows(i), ] <- line(noise[rows(i), ], sobs[i + 1, ], sobs[i + 2, ])
  }
  for (t in seq_len(N)) {
    sobs <- std(obs, sigma)
    acc <- integer(n - 1)
    for (i in 0:(n - 2)) {
      r <- rows(i)
      path[r, ] <- line(noise[r, ], sobs[i + 1, ], sobs[i + 2, ])
      cur <- radon(path[r, ], theta, sigma, delta)
      z <- r_bridge(c(0, 0), c(0, 0), m, diag(2), delta)
      pn <- (1 - rho) * (outer(1 - w, noise[r[1], ]) + outer(w, noise[r[m], ])) +
        rho * noise[r, ] + sqrt(1 - rho * rho) * z
      pp <- line(pn, sobs[i + 1, ], sobs[i + 2, ])
      if (accept(radon(pp, theta, sigma, delta) - cur)) {
        noise[r, ] <- pn
        path[r, ] <- pp
        acc[i + 1] <- 1L
      }
    }
    pacc <- cbind(pacc, acc)
    if (!both) {
      pt <- integer(n)
      two <- function(j) c(rows(j - 1), rows(j)[-1])
      if (n > 2) for (j in 1:(n - 2)) {
        sobs[j:(j + 2), ] <- std(obs[j:(j + 2), , drop = FALSE], sigma)
        path[rows(j - 1), ] <- line(noise[rows(j - 1), ], sobs[j, ], sobs[j + 1, ])
        path[rows(j), ] <- line(noise[rows(j), ], sobs[j + 1, ], sobs[j + 2, ])
        z <- drop(r_mvrnorm(0, matrix(0.5 * delta)))
        yn <- ((1 - rho_pt) * 0.5 * (sobs[j + 2, 2] + sobs[j, 2]) + rho_pt * sobs[j + 1, 2]) +
          sqrt(1 - rho_pt * rho_pt) * z
        mid <- c(sobs[j + 1, 1], yn)
        pp <- rbind(line(noise[rows(j - 1), ], sobs[j, ], mid),
                    line(noise[rows(j), ], mid, sobs[j + 2, ])[-1, ])
        cur <- radon(path[two(j), ], theta, sigma, delta + delta)
        if (accept(radon(pp, theta, sigma, delta + delta) - cur)) {
          path[j * (m - 1) + 1, 2] <- yn
          obs[j + 1, 2] <- unstd(yn, sigma[2])
          pt[j + 1] <- 1L
        }
      }
      sobs[1:2, ] <- std(obs[1:2, , drop = FALSE], sigma)
      path[rows(0), ] <- line(noise[rows(0), ], sobs[1, ], sobs[2, ])
      yn <- drop(r_mvrnorm(sobs[2, 2], matrix(delta)))
      pp <- line(noise[rows(0), ], c(sobs[1, 1], yn), sobs[2, ])
      cur <- radon(path[rows(0), ], theta, sigma, delta)
      prop <- radon(pp, theta, sigma, delta)
      u <- runif(1)
      h <- 0.5 / lvar
      y <- path[1, 2]
      if (log(u) < (y - lmean)^2 * h + ((prop - (yn - lmean)^2 * h) - cur)) {
        path[1, 2] <- yn
        obs[1, 2] <- unstd(yn, sigma[2])
        pt[1] <- 1L
      }
      sobs[(n - 1):n, ] <- std(obs[(n - 1):n, , drop = FALSE], sigma)
      r <- rows(n - 2)
      path[r, ] <- line(noise[r, ], sobs[n - 1, ], sobs[n, ])
      yn <- drop(r_mvrnorm(sobs[n - 1, 2], matrix(delta)))
      pp <- line(noise[r, ], sobs[n - 1, ], c(sobs[n, 1], yn))
      cur <- radon(path[r, ], theta, sigma, delta)
      if (accept(radon(pp, theta, sigma, delta) - cur)) {
        path[L, 2] <- yn
        obs[n, 2] <- unstd(yn, sigma[2])
        pt[n] <- 1L
      }
      ptacc <- cbind(ptacc, pt)
      ltrace <- cbind(ltrace, obs[, 2])
      # The drift update sees the whole path rebuilt from the moved points.
      sobs <- std(obs, sigma)
      for (i in 0:(n - 2)) path[rows(i), ] <- line(noise[rows(i), ], sobs[i + 1, ], sobs[i + 2, ])
    }
    span <- delta * (n - 1)
    if (drift_free && method == 2) {
      quad <- function(x) {
        d <- x - drop(tpm)
        sum(d * solve(tpc, d))
      }
      q0 <- quad(theta)
      cur <- radon(path, theta, sigma, span)
      prop <- set_fixed_drift(drop(r_mvrnorm(theta, tprop)))
      q1 <- quad(prop)
      lp <- radon(path, prop, sigma, span)
      ok <- log(runif(1)) < ((q1 * (-0.5) + lp) - (-0.5 * q0)) - cur
      if (ok) theta <- prop
      tacc <- c(tacc, as.integer(ok))
    } else if (drift_free) {
      # The likelihood's Gaussian in theta, from the path on the original scale.
      xp <- if (cir) {
        cbind((path[, 1] * path[, 1] * sigma[1]^2) / 4, (path[, 2] * path[, 2] * sigma[2]^2) / 4)
      } else {
        cbind(path[, 1] * sigma[1], path[, 2] * sigma[2])
      }
      g <- kernel("post_dist_drift", xp, delta / (m - 1), sigma[1], sigma[2], as.integer(p), model)
      b <- g[, 1]
      v <- g[, -1, drop = FALSE]
      if (method == 1) {
        spost <- solve(solve(v) + solve(tpc))
        mean <- drop(spost %*% (solve(v, b) + solve(tpc, drop(tpm))))
      } else {
        spost <- v
        mean <- b
      }
      prop <- drop(r_mvrnorm(mean, spost))
      if (cir) {
        # Independence Metropolis-Hastings against the standardized-path target.
        prop <- set_fixed_drift(prop)
        free <- setdiff(seq_len(p), trunc(fx[1, kinds == 1]))
        lq <- function(x) {
          d <- (x - mean)[free]
          -0.5 * sum(d * solve(spost[free, free, drop = FALSE], d))
        }
        lpi <- function(x) {
          lr <- radon(path, x, sigma, span)
          if (method == 1) lr - 0.5 * sum((x - drop(tpm)) * solve(tpc, x - drop(tpm))) else lr
        }
        if (log(runif(1)) < (lpi(prop) - lq(prop)) - (lpi(theta) - lq(theta))) theta <- prop
      } else {
        theta <- prop
      }
    }
    theta <- set_fixed_drift(theta)
    if (diff_free) {
      target <- function(s) {
        so <- std(obs, s)
        # Observed coordinates from their second observation on, the hidden
        # one at every observation plus the prior of its standardized start.
        k2 <- if (both) 2:n else 1:n
        jc <- if (cir) {
          sum(log(2 / (s[1]^2 * so[-1, 1]))) + sum(log(2 / (s[2]^2 * so[k2, 2])))
        } else {
          (n - 1) * log(1 / s[1]) + length(k2) * log(1 / s[2])
        }
        if (!both) jc <- jc - (so[1, 2] - lmean)^2 * (0.5 / lvar)
        d <- log(s) - drop(dpm)
        lp <- sum((-0.5 * d) * solve(dpc, d))
        inc <- diff(so)
        lb <- sum(rowSums(inc * inc)) * (-1 / (delta + delta))
        pth <- matrix(0, L, 2)
        for (i in 0:(n - 2)) pth[rows(i), ] <- line(noise[rows(i), ], so[i + 1, ], so[i + 2, ])
        list(value = ((lp + jc) + lb) + radon(pth, theta, s, span), so = so, path = pth)
      }
      tc <- target(sigma)
      path <- tc$path
      z <- drop(r_mvrnorm(log(sigma), dprop))
      sp <- set_fixed_diff(exp(z))
      tp <- target(sp)
      ok <- log(runif(1)) < tp$value - tc$value
      if (ok) sigma <- sp
      dacc <- c(dacc, as.integer(ok))
    }
    dtrace <- rbind(dtrace, theta)
    strace <- rbind(strace, sigma)
  }
  list(Drift = unname(dtrace), Diff = unname(strace), PathAcc = unname(pacc),
       PathAccPoints = unname(ptacc), LatentPath = unname(ltrace),
       DiffAcc = dacc, DriftAcc = tacc)
}

# Estfun's 20 arguments for a small problem, with overrides by name.
estfun_args <- function(obs, model = "OU", ...) {
  p <- n_par[[model]]
  a <- list(
    obsSpacing = 0.1, observations = obs, pointsPerInterval = 4L, numIter = 5L,
    seed = 1L, initValues = matrix(c(rep(0.5, p), 0.8, 1.2), 1),
    fixedParams = matrix(0, 1, 1), diffPriorMean = matrix(0, 1, 2),
    diffPriorCov = diag(2), diffPropCov = diag(2) * 0.02, latentInit = matrix(0.3, 1, 1),
    model = model, driftPriorMean = matrix(0, 1, p), driftPriorCov = diag(p) * 4,
    driftPropCov = diag(p) * 0.01, driftMethod = 2L, latentStartMean = 0,
    latentStartVar = 2, pathCorr = 0.4, pointCorr = 0.3
  )
  o <- list(...)
  a[names(o)] <- o
  a
}

run_estfun <- function(args) do.call(.Call, c(list("Estfun"), unname(args), PACKAGE = "KESOL"))
# The R interface's estimation entry on the settings of estfun_args(): every
# `keep`-th state and record, optionally with progress reports to `handler`.
run_native <- function(args, keep = 1L, handler = NULL) {
  a <- args
  p <- n_par[[a$model]]
  fixed <- if (nrow(a$fixedParams) == 3) a$fixedParams else matrix(0, 3, 0)
  KESOL:::native_estimate(list(
    observations = a$observations, obs_spacing = a$obsSpacing,
    points_per_interval = a$pointsPerInterval, num_iter = a$numIter, model = a$model,
    init = a$initValues, fixed_index = fixed[1, ], fixed_value = fixed[2, ],
    drift_free = sum(fixed[3, ] == 1) < p, diff_free = sum(fixed[3, ] == 2) < 2,
    diff_prior_mean = a$diffPriorMean, diff_prior_cov = a$diffPriorCov,
    diff_prop_cov = a$diffPropCov, latent_init = a$latentInit,
    drift_prior_mean = a$driftPriorMean, drift_prior_cov = a$driftPriorCov,
    drift_prop_cov = a$driftPropCov, drift_method = a$driftMethod,
    latent_start_mean = a$latentStartMean, latent_start_var = a$latentStartVar,
    path_corr = a$pathCorr, point_corr = a$pointCorr, keep_step = as.integer(keep),
    progress = !is.null(handler), progress_label = NULL, progress_handler = handler
  ))
}
run_reference <- function(args) {
  a <- args
  do.call(r_sampler, list(a$observations, a$obsSpacing, a$initValues, a$pointsPerInterval,
                          a$numIter, a$fixedParams, a$diffPriorMean, a$diffPriorCov,
                          a$diffPropCov, a$latentInit, a$model, a$driftPriorMean,
                          a$driftPriorCov, a$driftPropCov, a$driftMethod,
                          a$latentStartMean, a$latentStartVar, a$pathCorr, a$pointCorr))
}

small_obs <- function(n = 5, cols = 2, seed = 11) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  x <- matrix(round(cumsum(rnorm(n * 2, 0, 0.2)) + 1, 3), n, 2)
  x[, seq_len(cols), drop = FALSE]
}

# The general sampler's problem for Estfun's arguments (one series).
problem_from_estfun <- function(a, iter = a$numIter, thin = 1L, burnin = 0L) {
  obs <- a$observations
  n <- nrow(obs)
  p <- ncol(a$driftPriorMean)
  both <- ncol(obs) == 2
  lat <- if (nrow(a$latentInit) == n) a$latentInit[, 1] else rep(a$latentInit[1, 1], n)
  values <- if (both) obs else cbind(obs, NA)
  init <- cbind(rep(0, n), if (both) 0 else lat)
  fx <- a$fixedParams
  fixed <- if (nrow(fx) == 3) list(index = fx[1, ], value = fx[2, ]) else list(index = integer(), value = numeric())
  list(
    series = list(list(
      delta = rep(a$obsSpacing, n - 1), values = values,
      observed = cbind(rep(TRUE, n), rep(both, n)),
      points = rep(a$pointsPerInterval, n - 1), init = init
    )),
    model = a$model, theta = a$initValues[1, 1:p], sigma = a$initValues[1, p + 1:2],
    fixed = fixed, drift_method = a$driftMethod,
    drift_prior_mean = a$driftPriorMean, drift_prior_cov = a$driftPriorCov,
    drift_prop_cov = a$driftPropCov, diff_prior_mean = a$diffPriorMean,
    diff_prior_cov = a$diffPriorCov, diff_prop_cov = a$diffPropCov,
    path_corr = a$pathCorr, point_corr = a$pointCorr,
    start_mean = c(0, a$latentStartMean), start_var = c(1, a$latentStartVar),
    iter = as.integer(iter), thin = as.integer(thin), burnin = as.integer(burnin)
  )
}
