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

# Quantile estimates at `probs` from the summary: per chain, the heights of
# its markers at their probabilities, interpolated linearly between them
# (exact at the summary's own probabilities); with several chains, the mean
# of the chains' estimates.
summary_quantiles <- function(summary, probs) {
  m <- summary$markers
  k <- dim(m)[1]
  chains <- dim(m)[4]
  # one marker per probability: at a probability two estimators share, the
  # one for which it is the estimate
  shares <- marker_shares(summary$probs)
  middle <- rep(c(FALSE, FALSE, TRUE, FALSE, FALSE), length(summary$probs))
  ord <- order(shares, !middle)
  ord <- ord[!duplicated(shares[ord])]
  shares <- shares[ord]
  est <- matrix(0, k, length(probs))
  for (c in seq_len(chains)) {
    h <- matrix(m[, , , c], k)[, ord, drop = FALSE]
    # markers of different probabilities may cross slightly; keep them ordered
    h <- if (k == 1) matrix(cummax(h), 1) else t(apply(h, 1, cummax))
    for (j in seq_along(probs)) {
      hi <- min(length(shares), findInterval(probs[j], shares, rightmost.closed = TRUE) + 1L)
      lo <- max(1L, hi - 1L)
      f <- if (shares[hi] > shares[lo]) (probs[j] - shares[lo]) / (shares[hi] - shares[lo]) else 0
      est[, j] <- est[, j] + (h[, lo] + f * (h[, hi] - h[, lo])) / chains
    }
  }
  colnames(est) <- quantile_names(probs)
  cbind(data.frame(mean = summary$mean), as.data.frame(est, check.names = FALSE))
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
#' observed, or each value given as `NA`, in any series and coordinate. For a
#' fit with `keep_latent = "summary"` they come from the chains' summaries:
#' exact means, and quantiles interpolated between the P-square markers
#' (estimates at 2.5, 25, 50, 75 and 97.5 %, linear in between), averaged
#' over the chains.
#'
#' @param fit A `kesol_fit` from [estimate_diffusion()].
#' @param probs Probabilities of the quantiles.
#' @return A data frame with one row per value not observed, in the order of
#'   the draws in `fit$latent` (series, then time, then `x1` before `x2`): the
#'   columns `series` (when the fit has several series), `time` (of the kind
#'   the data had, e.g. dates), `coordinate` (`"x1"` or `"x2"`), `mean` and one
#'   column per quantile (`"2.5%"`, `"50%"` and `"97.5%"` by default).
#' @seealso [plot.kesol_fit()] draws the band, [kesol_draws] gives the draws
#'   themselves (`latent = TRUE`).
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 21, dt = 0.2)
#' fit <- estimate_diffusion(path[c("time", "x1")], model = "OU", iter = 2000,
#'                           chains = 2,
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
    time = restore_time(m$time, fit$data$time_class), coordinate = m$coordinate,
    stringsAsFactors = FALSE
  )
  if (length(unique(fit$data$series %||% "1")) > 1) out <- cbind(series = m$series, out)
  out
}
