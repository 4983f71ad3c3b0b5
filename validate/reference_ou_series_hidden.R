# An exact reference for the agreement case OU/series_hidden (two series, x2
# hidden in the second; agreement_data(OU, "series_hidden", seed = 3) under
# the hidden patterns' prior): importance sampling of (theta, log sigma) from
# a t around a default-kernel run, weighted by the prior times the exact
# marginal density of the data from a Kalman filter over the Euler chain
# (9 steps per interval) written out here, independent of every kernel.
# Prints the weighted means beside the default kernel's. Run from the
# package root: KESOL_LIB=.lib Rscript --vanilla validate/reference_ou_series_hidden.R
lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))
source(file.path("tests", "testthat", "helper-agreement.R"))
m <- agreement_models()$OU; m$prior <- m$hidden_prior
data <- agreement_data(m, "series_hidden", n = 100L, seed = 3L)
pr <- m$prior
draws <- agreement_fit(m, data, "collapse", 40000L, seed = 9L, thin = 10L)
X <- matrix(draws, ncol = dim(draws)[3])
phi <- cbind(X[, 1:6], log(X[, 7:8])); mu <- colMeans(phi); L <- t(chol(2 * cov(phi))); df <- 4
# Kalman over the Euler grid (9 steps per interval) for K parameter vectors;
# obs: data frame time, x1, x2 (NA = hidden); start: x1 observed, x2 from the
# start prior N(0, 100 sigma2^2) when missing
kal <- function(obs, th, s1, s2) {
  K <- nrow(th); y1 <- obs$x1; y2 <- obs$x2; n <- length(y1)
  m1 <- rep(y1[1], K); p11 <- rep(0, K); p12 <- rep(0, K)
  if (is.na(y2[1])) { m2 <- rep(0, K); p22 <- 100 * s2^2 } else { m2 <- rep(y2[1], K); p22 <- rep(0, K) }
  ll <- rep(0, K)
  for (i in 2:n) {
    h <- (obs$time[i] - obs$time[i - 1]) / 9
    M11 <- 1 - h * th[, 1]; M12 <- -h * th[, 2]; M21 <- -h * th[, 3]; M22 <- 1 - h * th[, 4]
    for (j in 1:9) {
      n1 <- M11 * m1 + M12 * m2 + h * th[, 5]; n2 <- M21 * m1 + M22 * m2 + h * th[, 6]
      q11 <- M11 * p11 + M12 * p12; q12 <- M11 * p12 + M12 * p22
      q21 <- M21 * p11 + M22 * p12; q22 <- M21 * p12 + M22 * p22
      p11 <- q11 * M11 + q12 * M12 + h * s1^2; p12 <- q11 * M21 + q12 * M22
      p22 <- q21 * M21 + q22 * M22 + h * s2^2; m1 <- n1; m2 <- n2
    }
    e1 <- y1[i] - m1
    ll <- ll - 0.5 * (log(2 * pi * p11) + e1^2 / p11)
    k2 <- p12 / p11; m2 <- m2 + k2 * e1; p22 <- p22 - k2 * p12
    m1 <- rep(y1[i], K); p11 <- p12 <- rep(0, K)
    if (!is.na(y2[i])) {
      e2 <- y2[i] - m2
      ll <- ll - 0.5 * (log(2 * pi * p22) + e2^2 / p22)
      m2 <- rep(y2[i], K); p22 <- rep(0, K)
    }
  }
  ll
}
chunk <- function(K, seed) {
  set.seed(seed)
  z <- matrix(rnorm(8 * K), 8); u <- sqrt(df / rchisq(K, df))
  P <- t(mu + L %*% (z * rep(u, each = 8)))
  q <- colSums(backsolve(t(L), t(P) - mu, transpose = TRUE)^2)
  lq <- -(df + 8) / 2 * log1p(q / df)
  lp <- -0.5 * rowSums((P[, 1:6] - rep(pr$drift_mean, each = K))^2) / pr$drift_cov - 0.5 * rowSums(P[, 7:8]^2) / pr$diff_cov
  ll <- Reduce(`+`, lapply(data$obs, kal, th = P[, 1:6], s1 = exp(P[, 7]), s2 = exp(P[, 8])))
  lw <- lp + ll - lq; lw[!is.finite(lw)] <- -Inf
  list(lw = lw, P = P)
}
ch <- parallel::mclapply(1:4, function(k) chunk(2.5e5, k), mc.cores = 4)
lw <- unlist(lapply(ch, `[[`, "lw")); P <- do.call(rbind, lapply(ch, `[[`, "P"))
w <- exp(lw - max(lw)); w <- w / sum(w)
colnames(P) <- c(paste0("theta", 1:6), "log(sigma1)", "log(sigma2)")
mw <- colSums(P * w); se <- sqrt(colSums(w^2 * (P - rep(mw, each = nrow(P)))^2))
print(data.frame(IS = mw, se = se), digits = 4); cat("ESS", 1 / sum(w^2), "\n")
print(agreement_moments(draws)[, 1:3], digits = 4)
