# The chains' kept latent draws as one array [iteration, chain, value], made
# without a second copy of them: one chain's matrix takes the array's shape
# where it is, several are copied in one by one, each freed once copied.
stack_latent <- function(runs, names) {
  chains <- length(runs)
  first <- take_record(runs[[1]]$latent)
  if (is.null(first)) {
    return(NULL)
  }
  dn <- list(iteration = NULL, chain = NULL, variable = names)
  if (chains == 1) {
    dim(first) <- c(nrow(first), 1L, length(names))
    dimnames(first) <- dn
    return(first)
  }
  out <- array(NA_real_, c(nrow(first), chains, length(names)), dimnames = dn)
  out[, 1, ] <- first
  rm(first)
  for (k in seq_len(chains)[-1]) out[, k, ] <- take_record(runs[[k]]$latent)
  out
}

# Summaries of the latent values kept in fixed memory (keep_latent =
# "summary"): each chain keeps, per value not observed, the running mean and
# standard deviation of its kept draws and P-square quantile markers; a fit
# pools them over its chains.

# The chains' summaries pooled: counts, means and standard deviations over
# all kept draws (exact), and per chain the markers (kept for quantiles).
pool_latent_summaries <- function(runs, names) {
  parts <- lapply(runs, function(r) r$latent_summary)
  if (is.null(parts[[1]])) {
    return(NULL)
  }
  count <- vapply(parts, function(s) as.numeric(s$count), numeric(1))
  means <- vapply(parts, function(s) s$mean, numeric(length(names)))
  sds <- vapply(parts, function(s) s$sd, numeric(length(names)))
  dim(means) <- dim(sds) <- c(length(names), length(parts))
  n <- sum(count)
  w <- count / n
  mean <- as.vector(means %*% w)
  # within-chain sums of squares plus the spread of the chain means
  ss <- (sweep(sds^2, 2, pmax(count - 1, 0), `*`)) %*% rep(1, length(parts)) +
    ((means - mean)^2) %*% count
  sd <- if (n >= 2) sqrt(as.vector(ss) / (n - 1)) else rep(NA_real_, length(names))
  markers <- array(
    unlist(lapply(parts, function(s) s$markers)),
    c(length(names), 5L, length(latent_summary_probs), length(parts))
  )
  list(
    names = names, count = count, mean = mean, sd = sd, probs = latent_summary_probs,
    markers = markers
  )
}

# Quantile estimates at `probs` from the summary, pooled over the chains as
# the quantiles of the mixture of their draws: each chain's distribution
# function is modelled through its quantile estimates (the P-square marker
# each estimator keeps at its own probability), linear between them on the
# normal-score scale and extended beyond them along the outer segments; the
# chains' functions are averaged with the weights of their draws and the
# mean inverted by bisection. Where the chains agree this gives their
# estimates back at the summary's probabilities; where they disagree the
# tails take the spread between them (the average of the chains' quantiles
# would not).
summary_quantiles <- function(summary, probs) {
  m <- summary$markers
  k <- dim(m)[1]
  chains <- dim(m)[4]
  z <- stats::qnorm(summary$probs)
  heights <- lapply(seq_len(chains), function(c) {
    h <- matrix(m[, 3, , c], k)
    # estimates of different probabilities may cross slightly; keep them ordered
    if (k == 1) matrix(cummax(h), 1) else t(apply(h, 1, cummax))
  })
  count <- as.numeric(summary$count %||% rep(1, chains))
  w <- if (sum(count) > 0) count / sum(count) else rep(1 / chains, chains)
  pooled_cdf <- function(x) {
    out <- 0
    for (c in seq_len(chains)) out <- out + w[c] * stats::pnorm(score_at(heights[[c]], z, x))
    out
  }
  lo <- Reduce(pmin, lapply(heights, function(h) h[, 1]))
  hi <- Reduce(pmax, lapply(heights, function(h) h[, ncol(h)]))
  span <- pmax(hi - lo, 1e-12 * pmax(abs(lo), abs(hi), 1))
  est <- matrix(0, k, length(probs))
  for (j in seq_along(probs)) {
    a <- lo - 2 * span
    b <- hi + 2 * span
    for (it in 1:60) {
      mid <- (a + b) / 2
      below <- pooled_cdf(mid) < probs[j]
      a <- ifelse(below, mid, a)
      b <- ifelse(below, b, mid)
    }
    est[, j] <- (a + b) / 2
  }
  colnames(est) <- quantile_names(probs)
  cbind(data.frame(mean = summary$mean), as.data.frame(est, check.names = FALSE))
}

# The normal score of x (a value per row) under one chain's quantile
# estimates h (rows, at the scores z): linear between the estimates, and
# along the first and last segment beyond them; a segment of no length is a
# step.
score_at <- function(h, z, x) {
  s <- length(z)
  slope <- function(j) {
    d <- h[, j + 1] - h[, j]
    ifelse(d > 0, (z[j + 1] - z[j]) / d, Inf)
  }
  first <- slope(1)
  last <- slope(s - 1)
  out <- ifelse(x < h[, 1], z[1] - (h[, 1] - x) * first,
                z[s] + (x - h[, s]) * last)
  out[x < h[, 1] & !is.finite(first)] <- -Inf
  out[x >= h[, s] & !is.finite(last)] <- Inf
  for (j in seq_len(s - 1)) {
    inside <- x >= h[, j] & x < h[, j + 1]
    out[inside] <- z[j] + (z[j + 1] - z[j]) * (x[inside] - h[inside, j]) /
      (h[inside, j + 1] - h[inside, j])
  }
  out
}

# The probabilities of the markers of each summary probability p, in the
# order they are kept: 0, p / 2, p, (1 + p) / 2, 1.
marker_shares <- function(probs) {
  as.vector(vapply(probs, function(p) c(0, p / 2, p, (1 + p) / 2, 1), numeric(5)))
}

#' The values a fit did not observe
#'
#' Posterior mean and quantiles of every value that was not observed: the
#' second coordinate at the observation times when only the first was
#' observed, or each value given as `NA`, in any series and coordinate, and
#' with `noise` the true state at each value observed with error. For a
#' fit with `keep_latent = "summary"` they come from the chains' summaries:
#' exact means, and quantiles of the chains' draws pooled: each chain's
#' distribution function through its P-square estimates at 2.5, 25, 50, 75
#' and 97.5 % (linear between them on the normal-score scale), averaged over
#' the chains with the weights of their draws, then inverted, so that the
#' spread between chains shows in the tails too.
#'
#' @param fit A `kesol_fit` from [estimate_diffusion()].
#' @param probs Probabilities of the quantiles.
#' @return A data frame with one row per value not observed, in the order of
#'   the draws in `fit$latent` (series, then time, then `x1` before `x2`): the
#'   columns `series` (when the fit has several series), `time` (of the kind
#'   the data had, e.g. dates), `coordinate` (`"x1"` or `"x2"`, or the
#'   names the data's columns or [drift_model()] gave them), `mean` and one
#'   column per quantile (`"2.5%"`, `"50%"` and `"97.5%"` by default). A fit
#'   with `noise` has the true states at the values observed with error among
#'   its rows, and a column `measured`, `TRUE` for those.
#' @seealso [plot.kesol_fit()] draws the band, [kesol_draws] gives the draws
#'   themselves (`latent = TRUE`).
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 101, dt = 0.2)
#' fit <- estimate_diffusion(path[c("time", "x1")], model = "OU", iter = 8000,
#'                           thin = 4, chains = 2,
#'                           fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                     theta5 = 0, theta6 = 0, sigma2 = 0.5))
#' band <- latent_summary(fit, probs = c(0.1, 0.9))
#' head(band)
#' # how often the band covers the true hidden path
#' mean(band[["10%"]] <= path$x2 & path$x2 <= band[["90%"]])
#' @export
latent_summary <- function(fit, probs = c(0.025, 0.5, 0.975)) {
  call <- caller_call(0)
  if (!inherits(fit, "kesol_fit")) {
    abort_argument("fit", "a fit from `estimate_diffusion()`", fit, call)
  }
  if (is.null(fit$latent) && is.null(fit$latent_summary)) {
    if (fit$data$n_missing > 0) {
      abort_arg("fit", "`fit` kept no draws of the values not observed (keep_latent = \"none\").", call)
    }
    abort_arg("fit", "`fit` has no values that were not observed: both coordinates were observed at every time.", call)
  }
  if (!(is.numeric(probs) && length(probs) >= 1 && all(probs >= 0 & probs <= 1))) {
    abort_argument("probs", "a numeric vector of probabilities", probs, call)
  }
  if (is.null(fit$latent)) {
    return(cbind(latent_where(fit), summary_quantiles(fit$latent_summary, probs)))
  }
  n <- dim(fit$latent)[3]
  d <- matrix(fit$latent, ncol = n)
  q <- t(apply(d, 2, stats::quantile, probs = probs, names = FALSE))
  if (length(probs) == 1) q <- t(q)
  colnames(q) <- quantile_names(probs)
  cbind(latent_where(fit), data.frame(mean = colMeans(d)), as.data.frame(q, check.names = FALSE))
}

# Series, time and coordinate of every value not observed.
latent_where <- function(fit) {
  m <- fit$data$missing %||% data.frame(series = "1", time = fit$data$time, coordinate = "x2")
  out <- data.frame(
    time = restore_time(m$time, fit$data$time_class),
    coordinate = unname(coord_names(fit)[m$coordinate]),
    stringsAsFactors = FALSE
  )
  if (length(unique(fit$data$series %||% "1")) > 1) out <- cbind(series = m$series, out)
  # a fit of observations with error: which rows are the true states at a
  # value observed with error
  if (!is.null(m$measured)) out$measured <- m$measured
  out
}
