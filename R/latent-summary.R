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
