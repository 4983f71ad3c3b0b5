# Exact references for the kernel agreement where a coordinate is hidden
# throughout a series. There the kernels cross the directions the data leave
# flat at very different speeds, and "classic", the slowest, is no reference:
# its long chains can agree with each other (R-hat near 1) and still miss
# mass. The posterior of (theta, log sigma) is instead computed by
# importance sampling, weighted by the prior times the density of the data
# with the hidden path integrated out, written out here in plain R from the
# model's drift, independent of every kernel:
# - "OU": a Kalman filter over the Euler chain of the sampler's grid (the
#   imputed points of both coordinates and the hidden values are Gaussian
#   given the parameters), exact;
# - drifts in which the observed coordinate's increment is linear in the
#   hidden one ("FHN", "FHN5", the user drift), on a grid of one Euler step
#   per interval: a particle filter. Given the hidden state at step k, the
#   observed value at k + 1 is Gaussian, so each particle's weight is that
#   density and the filter's likelihood estimate is unbiased; importance
#   weights built from it give a consistent estimate of the posterior.
# The importance density is a mixture of t distributions, one fitted to
# each kernel's draws, so that a region any kernel visits is covered.

`%or%` <- function(a, b) if (is.null(a)) b else a

# The drift of a model as a function of (x1, x2) and a matrix of parameter
# rows (theta[, j] recycled over the columns of x1, x2).
reference_drift <- function(model) {
  switch(model,
    OU = function(x1, x2, th) list(-th[, 1] * x1 - th[, 2] * x2 + th[, 5],
                                   -th[, 3] * x1 - th[, 4] * x2 + th[, 6]),
    FHN = , user = function(x1, x2, th) list(th[, 1] * (x1 - x1^3 - x2) + th[, 2],
                                            -x2 + th[, 3] * x1 + th[, 4]),
    FHN5 = function(x1, x2, th) list(-th[, 1] * x1^3 + th[, 2] * (x1 - x2) + th[, 3],
                                     -x2 + th[, 4] * x1 + th[, 5]),
    NULL
  )
}

# Whether a model and pattern have an exact reference, and the grid it needs
# (Euler steps per interval; the fits use the same).
reference_steps <- function(m, pattern) {
  if (!(pattern %in% agreement_hidden) || is.null(reference_drift(m$model))) return(NULL)
  if (m$model == "OU") 9L else 1L
}

# Kalman log density of one series of "OU" (data frame time, x1, x2; NA or a
# missing column: not observed) over the Euler chain with `steps` steps per
# interval, for K parameter rows; a hidden first value has the start prior
# N(0, 100 sigma^2); `rho` the correlation of the Brownian motions.
reference_kalman_ou <- function(obs, th, s1, s2, steps, rho = 0) {
  K <- nrow(th)
  y1 <- obs$x1 %or% rep(NA_real_, nrow(obs))
  y2 <- obs$x2 %or% rep(NA_real_, nrow(obs))
  n <- length(y1)
  start <- function(y, s) if (is.na(y)) list(m = rep(0, K), p = 100 * s^2) else list(m = rep(y, K), p = rep(0, K))
  a <- start(y1[1], s1); b <- start(y2[1], s2)
  m1 <- a$m; p11 <- a$p; m2 <- b$m; p22 <- b$p; p12 <- rep(0, K)
  ll <- rep(0, K)
  for (i in 2:n) {
    h <- (obs$time[i] - obs$time[i - 1]) / steps
    M11 <- 1 - h * th[, 1]; M12 <- -h * th[, 2]; M21 <- -h * th[, 3]; M22 <- 1 - h * th[, 4]
    for (j in seq_len(steps)) {
      n1 <- M11 * m1 + M12 * m2 + h * th[, 5]; n2 <- M21 * m1 + M22 * m2 + h * th[, 6]
      q11 <- M11 * p11 + M12 * p12; q12 <- M11 * p12 + M12 * p22
      q21 <- M21 * p11 + M22 * p12; q22 <- M21 * p12 + M22 * p22
      p11 <- q11 * M11 + q12 * M12 + h * s1^2; p12 <- q11 * M21 + q12 * M22 + h * rho * s1 * s2
      p22 <- q21 * M21 + q22 * M22 + h * s2^2; m1 <- n1; m2 <- n2
    }
    if (!is.na(y1[i])) {
      e1 <- y1[i] - m1
      ll <- ll - 0.5 * (log(2 * pi * p11) + e1^2 / p11)
      k2 <- p12 / p11; m2 <- m2 + k2 * e1; p22 <- p22 - k2 * p12
      m1 <- rep(y1[i], K); p11 <- p12 <- rep(0, K)
    }
    if (!is.na(y2[i])) {
      e2 <- y2[i] - m2
      ll <- ll - 0.5 * (log(2 * pi * p22) + e2^2 / p22)
      k1 <- p12 / p22; m1 <- m1 + k1 * e2; p11 <- p11 - k1 * p12
      m2 <- rep(y2[i], K); p22 <- p12 <- rep(0, K)
    }
  }
  ll
}

# Systematic resampling of every row of a K x N matrix of weights at once:
# the rows' normalised cumulative sums laid end to end run from 0 to K, and
# row r's N points fall in [r - 1, r). Returns K x N indices into the rows
# read row-wise (as.vector(t(x))).
reference_resample <- function(w) {
  K <- nrow(w); N <- ncol(w)
  cum <- cumsum(as.vector(t(w / rowSums(w))))
  u <- rep(seq_len(K) - 1, each = N) + (rep(seq_len(N) - 1, K) + rep(stats::runif(K), each = N)) / N
  idx <- findInterval(u, cum) + 1L
  lo <- rep((seq_len(K) - 1L) * N + 1L, each = N)
  pmin(pmax(idx, lo), lo + N - 1L)
}

# Particle-filter log density of one series of a drift model on a grid of
# one Euler step per interval, for K parameter rows (N particles each): one
# coordinate observed at every time, the other hidden throughout (start
# prior N(0, 100 sigma^2)) or observed too (then the Euler density itself).
reference_pf <- function(obs, drift, th, s1, s2, N = 256L, rho = 0) {
  K <- nrow(th); n <- nrow(obs)
  y1 <- obs$x1 %or% rep(NA_real_, n)
  y2 <- obs$x2 %or% rep(NA_real_, n)
  dt <- diff(obs$time)
  if (!anyNA(y1) && !anyNA(y2)) {
    ll <- rep(0, K)
    for (i in seq_len(n - 1)) {
      b <- drift(y1[i], y2[i], th)
      # x1's increment, then x2's given it
      e1 <- y1[i + 1] - y1[i] - dt[i] * b[[1]]
      ll <- ll + stats::dnorm(e1, 0, s1 * sqrt(dt[i]), log = TRUE) +
        stats::dnorm(y2[i + 1], y2[i] + dt[i] * b[[2]] + rho * s2 / s1 * e1,
                     sqrt(1 - rho^2) * s2 * sqrt(dt[i]), log = TRUE)
    }
    return(ll)
  }
  hidden <- if (all(is.na(y1))) 1L else if (all(is.na(y2))) 2L else stop("mixed pattern")
  y <- if (hidden == 1L) y2 else y1
  if (anyNA(y)) stop("the observed coordinate has gaps")
  s_o <- if (hidden == 1L) s2 else s1
  s_h <- if (hidden == 1L) s1 else s2
  if (reference_linear(drift, hidden, th)) {
    return(reference_kalman_hidden(y, dt, drift, hidden, th, s_o, s_h, rho))
  }
  x <- matrix(stats::rnorm(K * N), K, N) * (10 * s_h)
  ll <- rep(0, K)
  for (i in seq_len(n - 1)) {
    b <- if (hidden == 1L) drift(x, y[i], th) else drift(y[i], x, th)
    b_o <- b[[3L - hidden]]; b_h <- b[[hidden]]
    lw <- stats::dnorm(y[i + 1], y[i] + dt[i] * b_o, s_o * sqrt(dt[i]), log = TRUE)
    lw[is.na(lw)] <- -Inf
    top <- lw[cbind(seq_len(K), max.col(lw, ties.method = "first"))]
    dead <- !is.finite(top)
    top[dead] <- 0
    w <- exp(lw - top)
    ll <- ll + top + log(rowSums(w) / N)
    ll[dead] <- -Inf
    w[dead, ] <- 1
    idx <- reference_resample(w)
    # the hidden step given the observed one: its noise correlates rho
    x_new <- x + dt[i] * b_h + rho * s_h / s_o * (y[i + 1] - y[i] - dt[i] * b_o)
    x <- matrix(as.vector(t(x_new))[idx], K, N, byrow = TRUE) +
      matrix(stats::rnorm(K * N), K, N) * (sqrt(1 - rho^2) * s_h * sqrt(dt[i]))
    x[!is.finite(x)] <- 0
  }
  ll
}

# Whether the drift is linear in the hidden coordinate (second differences
# at 0, 1, 2 vanish for every parameter row, at a few values of the other).
reference_linear <- function(drift, hidden, th) {
  at <- function(h, o) if (hidden == 1L) drift(h, o, th) else drift(o, h, th)
  all(vapply(c(-1, 0.5, 2), function(o) {
    b <- lapply(0:2, at, o = o)
    all(abs(b[[3]][[1]] - 2 * b[[2]][[1]] + b[[1]][[1]]) < 1e-9) &&
      all(abs(b[[3]][[2]] - 2 * b[[2]][[2]] + b[[1]][[2]]) < 1e-9)
  }, TRUE))
}

# The same density when the drift is linear in the hidden coordinate h:
# b(o, h) = a(o) + c(o) h, so the Euler chain is linear and Gaussian given
# the observed values y. At step i the hidden state's law given y[1..i] is
# N(mu, P); y[i + 1] = y[i] + dt (a_o + c_o h) + e_o is its observation,
# and the state moves on by h + dt (a_h + c_h h) + e_h. With the noises
# correlated (rho), e_h given e_o has mean rho s_h / s_o e_o and variance
# (1 - rho^2) s_h^2 dt, e_o = y[i + 1] - y[i] - dt (a_o + c_o h): the next
# state is alpha h + beta plus that noise, h conditioned on y[i + 1] first.
# A scalar Kalman filter, exact.
reference_kalman_hidden <- function(y, dt, drift, hidden, th, s_o, s_h, rho = 0) {
  K <- nrow(th)
  at <- function(h, o) if (hidden == 1L) drift(h, o, th) else drift(o, h, th)
  mu <- rep(0, K); P <- 100 * s_h^2; ll <- rep(0, K)
  for (i in seq_along(dt)) {
    b0 <- at(rep(0, K), y[i]); b1 <- at(rep(1, K), y[i])
    a_o <- b0[[3L - hidden]]; c_o <- b1[[3L - hidden]] - a_o
    a_h <- b0[[hidden]]; c_h <- b1[[hidden]] - a_h
    g <- dt[i] * c_o
    S <- g^2 * P + dt[i] * s_o^2
    e <- y[i + 1] - (y[i] + dt[i] * a_o + g * mu)
    ll <- ll - 0.5 * (log(2 * pi * S) + e^2 / S)
    k <- P * g / S
    mu <- mu + k * e
    P <- P - k * g * P
    r <- rho * s_h / s_o
    alpha <- 1 + dt[i] * c_h - r * g
    beta <- dt[i] * a_h + r * (y[i + 1] - y[i] - dt[i] * a_o)
    mu <- alpha * mu + beta
    P <- alpha^2 * P + (1 - rho^2) * dt[i] * s_h^2
  }
  ll
}

# Log density of the multivariate t (df) at the rows of x.
reference_dt <- function(x, mu, L, df) {
  p <- length(mu)
  q <- colSums(backsolve(t(L), t(x) - mu, transpose = TRUE)^2)
  lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) - sum(log(diag(L))) -
    (df + p) / 2 * log1p(q / df)
}

# The reference posterior moments of (theta, log sigma) for model entry `m`
# (agreement_models(), with its prior) and `data` (agreement_data()), from
# `draws`: a list of kernels' draws (iterations x chains x parameters) that
# the importance density is fitted to. `proposals` in chunks over `cores`.
# A data frame like agreement_moments(), plus the importance sample's
# effective size.
reference_moments <- function(m, data, draws, steps, proposals = 4e5, cores = 1L,
                              chunk = 5000L, df = 4, seed = 11L) {
  pars <- dimnames(draws[[1]])[[3]]
  p <- sum(!grepl("^(sigma|tau)|rho", pars))
  correlated <- "atanh(rho)" %in% pars
  q <- length(pars)
  # theta, log sigma1, log sigma2 (and atanh rho, as the draws hold it)
  to_phi <- function(a) {
    X <- matrix(a, ncol = dim(a)[3])
    X[, p + 1:2] <- log(X[, p + 1:2])
    X
  }
  comps <- lapply(draws, function(a) {
    phi <- to_phi(a)
    list(mu = colMeans(phi), L = t(chol(1.5 * stats::cov(phi))))
  })
  pr <- m$prior
  npar <- function(key, default) {
    v <- pr[[key]]
    if (is.null(v)) return(rep(default, p))
    if (is.null(names(v))) return(rep_len(v, p))
    out <- rep(default, p)
    names(out) <- pars[seq_len(p)]
    out[names(v)] <- v
    unname(out)
  }
  dmean <- npar("drift_mean", 0); dvar <- npar("drift_cov", 100)
  svar <- rep_len(pr$diff_cov %or% 10, 2)
  # rho: Beta(a, b) on u = (1 + rho) / 2, on the scale z = atanh(rho)
  # (du/dz = (1 - rho^2) / 2)
  rho_ab <- pr$rho %or% c(2, 2)
  log_rho_prior <- function(z) {
    r <- tanh(z); u <- (1 + r) / 2
    (rho_ab[1] - 1) * log(u) + (rho_ab[2] - 1) * log1p(-u) + log1p(-r^2)
  }
  drift <- reference_drift(m$model)
  series <- if (is.data.frame(data$obs)) list(data$obs) else data$obs
  one <- function(k) {
    set.seed(seed * 1000L + k)
    pick <- sample.int(length(comps), chunk, replace = TRUE)
    P <- matrix(0, chunk, q)
    for (c in seq_along(comps)) {
      at <- which(pick == c)
      z <- matrix(stats::rnorm(length(at) * q), q)
      u <- sqrt(df / stats::rchisq(length(at), df))
      P[at, ] <- t(comps[[c]]$mu + comps[[c]]$L %*% (z * rep(u, each = q)))
    }
    lq <- apply(sapply(comps, function(cc) reference_dt(P, cc$mu, cc$L, df)), 1, function(v) {
      top <- max(v)
      top + log(mean(exp(v - top)))
    })
    lp <- -0.5 * colSums((t(P[, seq_len(p)]) - dmean)^2 / dvar) -
      0.5 * colSums(t(P[, p + 1:2])^2 / svar)
    th <- P[, seq_len(p), drop = FALSE]; s1 <- exp(P[, p + 1]); s2 <- exp(P[, p + 2])
    rho <- if (correlated) tanh(P[, q]) else 0
    if (correlated) lp <- lp + log_rho_prior(P[, q])
    ll <- Reduce(`+`, lapply(series, function(s) {
      if (m$model == "OU") reference_kalman_ou(s, th, s1, s2, steps, rho)
      else reference_pf(s, drift, th, s1, s2, rho = rho)
    }))
    lw <- lp + ll - lq
    lw[!is.finite(lw)] <- -Inf
    list(lw = lw, P = P)
  }
  parts <- parallel::mclapply(seq_len(ceiling(proposals / chunk)), one, mc.cores = cores,
                              mc.preschedule = FALSE)
  lw <- unlist(lapply(parts, `[[`, "lw"))
  P <- do.call(rbind, lapply(parts, `[[`, "P"))
  w <- exp(lw - max(lw)); w <- w / sum(w)
  ess <- 1 / sum(w^2)
  label <- ifelse(grepl("^sigma", pars), paste0("log(", pars, ")"), pars)
  out <- lapply(seq_along(pars), function(j) {
    x <- P[, j]
    mu <- sum(w * x)
    v <- sum(w * (x - mu)^2)
    se_v <- sqrt(sum(w^2 * ((x - mu)^2 - v)^2))
    data.frame(quantity = label[j], mean = mu, se_mean = sqrt(sum(w^2 * (x - mu)^2)),
               sd = sqrt(v), se_sd = se_v / (2 * sqrt(v)))
  })
  out <- do.call(rbind, out)
  attr(out, "ess") <- ess
  out
}
