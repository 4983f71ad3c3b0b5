# The posterior predictive check: statistics of the observed values against
# their distribution over replicated data sets. The default statistics see
# the dynamics (autocorrelations, the cross-correlation of the coordinates,
# the increments' spread, tails and correlations, the period of an
# oscillation), not only the spread.

#' Posterior predictive check of a diffusion fit
#'
#' Simulates `nsim` replicated data sets with [simulate.kesol_fit()] at the
#' observation times and compares statistics of the observed values with
#' their distribution over the replications. Each statistic is computed from
#' the values that were observed, in the data and in every replication alike.
#'
#' The default statistics, for each coordinate that was observed:
#' \describe{
#'   \item{`sd(x1)`}{the standard deviation;}
#'   \item{`acf1(x1)`, `acfk(x1)`}{the autocorrelation at lag 1 and at lag
#'     `lag` (in observations, within each series);}
#'   \item{`sd(dx1)`, `kurt(dx1)`, `acf1(dx1)`}{the standard deviation, the
#'     kurtosis (3 for Gaussian increments) and the lag-1 autocorrelation of
#'     the increments `dx1`: the change of `x1` from one of its observations
#'     to the next within a series, divided by the square root of the time
#'     between them (so that unequal gaps are on one scale; for short gaps
#'     their sd is near `sigma1`);}
#'   \item{`cor(x1,x2)`, `cor1(x1,x2)`, `cor(dx1,dx2)`}{when both
#'     coordinates were observed, their correlation at the same time, of
#'     `x1` with `x2` one observation later, and the correlation of their
#'     increments (from one time at which both were observed to the next);}
#'   \item{`period(x1)`}{for the oscillating models (`"FHN"`, `"FHN5"`) with
#'     equally spaced times, the period of the highest peak of the
#'     periodogram, in the fit's time unit.}
#' }
#' The autocorrelations tell whether the fitted dynamics forget the past as
#' fast as the data do, which the spread alone cannot. The increments show
#' what the levels hide: heavy tails (a kurtosis above the replications'),
#' steps that carry on or reverse (measurement error makes consecutive
#' increments negatively correlated), or coordinates that move together
#' while the model's noise moves them independently.
#'
#' @param fit A `kesol_fit` from [estimate_diffusion()].
#' @param nsim Number of replicated data sets.
#' @param stat Statistics of your own instead of the default ones: a function
#'   of the observed values of `x1` (of `x2` when `x1` was never observed),
#'   all series in order, that returns one number, or a named list of such
#'   functions.
#' @param lag The second lag of the autocorrelation (in observations).
#' @param seed As in [simulate.kesol_fit()].
#' @return A data frame with one row per statistic: `statistic`,
#'   `observed`, the `mean` and `sd` over the replications, `p_value` (the
#'   share of replications at or above the observed value; near 0 or 1 the
#'   model does not reproduce that feature) and `finite` (the replications
#'   whose statistic is finite, which the others are computed from). Its
#'   attribute `"replications"` holds the statistic of every replication.
#' @seealso [plot.kesol_fit()] with `which = "check"`, which draws it.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' predictive_check(fit, nsim = 100, seed = 1)
#' @export
predictive_check <- function(fit, nsim = 200, stat = NULL, lag = 5, seed = NULL) {
  call <- caller_call(0)
  if (!inherits(fit, "kesol_fit")) abort_argument("fit", "a fit from `estimate_diffusion()`", fit, call)
  nsim <- check_number(nsim, "nsim", call, min = 2, max = 1e5, whole = TRUE)
  lag <- check_number(lag, "lag", call, min = 1, max = 1e4, whole = TRUE)
  stats <- check_statistics(stat, fit, lag, call)
  reps <- simulate.kesol_fit(fit, nsim = nsim, seed = seed, progress = FALSE)
  run_check(fit, reps, stats, nsim, call)
}

# The check of `stats` on the data and on the replications `reps`.
run_check <- function(fit, reps, stats, nsim, call) {
  observed <- observed_view(fit)
  t_obs <- vapply(stats, function(f) stat_value(f, observed, call), numeric(1))
  reps <- as.data.frame(reps)
  # the rows of a replication are in the order of the series and times
  by_sim <- split(seq_len(nrow(reps)), reps$sim)
  t_rep <- vapply(by_sim, function(rows) {
    view <- replicated_view(observed, reps$x1[rows], reps$x2[rows])
    vapply(stats, function(f) stat_value(f, view, call), numeric(1))
  }, numeric(length(stats)))
  t_rep <- matrix(t_rep, nrow = length(stats), dimnames = list(names(stats), NULL))
  ok <- is.finite(t_rep)
  out <- data.frame(
    statistic = names(stats), observed = unname(t_obs),
    mean = vapply(seq_along(stats), function(j) mean(t_rep[j, ok[j, ]]), numeric(1)),
    sd = vapply(seq_along(stats), function(j) stats::sd(t_rep[j, ok[j, ]]), numeric(1)),
    p_value = vapply(seq_along(stats), function(j) mean(t_rep[j, ok[j, ]] >= t_obs[j]), numeric(1)),
    finite = rowSums(ok), stringsAsFactors = FALSE
  )
  out$mean[out$finite == 0] <- NA_real_
  out$p_value[out$finite == 0] <- NA_real_
  attr(out, "replications") <- t(t_rep)
  out
}

# The statistics of a check: the user's (functions of the observed values of
# the checked coordinate), or the default ones of the fit.
check_statistics <- function(stat, fit, lag, call) {
  if (is.null(stat)) {
    return(default_statistics(fit, lag))
  }
  what <- "a function of the observed values that returns one number, or a named list of such functions"
  if (is.function(stat)) stat <- list(statistic = stat)
  if (!(is.list(stat) && length(stat) >= 1 && all(vapply(stat, is.function, logical(1))) &&
    !is.null(names(stat)) && all(nzchar(names(stat))))) {
    abort_argument("stat", what, stat, call)
  }
  k <- checked_coordinate(fit)
  lapply(stat, function(f) {
    user <- function(view) f(unlist(lapply(view, function(s) s$values[s$observed[, k], k])))
    attr(user, "user") <- TRUE
    user
  })
}

# A statistic's value on a view; a user's statistic must return one number.
stat_value <- function(f, view, call) {
  out <- f(view)
  if (!(is.numeric(out) && length(out) == 1)) {
    if (isTRUE(attr(f, "user"))) {
      abort_argument("stat", "a function that returns one number", out, call)
    }
    return(NA_real_)
  }
  as.double(out)
}

# x1, or x2 when x1 was never observed.
checked_coordinate <- function(fit) {
  obs <- fit$data$obs
  if (ncol(obs) == 1 || any(!is.na(obs[, 1]))) 1L else 2L
}

# The data as the statistics see them: per series its times, values (n x 2,
# NA where not observed) and the mask of what was observed.
observed_view <- function(fit) {
  obs <- fit$data$obs
  lapply(fit_series(fit), function(s) {
    v <- matrix(NA_real_, length(s$rows), 2)
    v[, seq_len(ncol(obs))] <- obs[s$rows, , drop = FALSE]
    list(time = s$time, values = v, observed = !is.na(v))
  })
}

# A replication in the same view: its values where the data were observed.
replicated_view <- function(observed, x1, x2) {
  offset <- 0L
  lapply(observed, function(s) {
    rows <- offset + seq_along(s$time)
    offset <<- offset + length(s$time)
    v <- cbind(x1[rows], x2[rows])
    v[!s$observed] <- NA
    list(time = s$time, values = v, observed = s$observed)
  })
}

# The labels of the two coordinates in the statistics' names and the plots.
# Every label of a coordinate shown to the user is taken from here.
coordinate_labels <- function(fit) unname(coord_names(fit))

# The default statistics of a fit (see predictive_check()): per observed
# coordinate its spread and autocorrelations, then those of its increments;
# with both observed, the coordinates' correlations and their increments'.
default_statistics <- function(fit, lag) {
  seen <- vapply(1:2, function(k) {
    k <= ncol(fit$data$obs) && any(!is.na(fit$data$obs[, k]))
  }, logical(1))
  lab <- coordinate_labels(fit)
  dlab <- paste0("d", lab)
  out <- list()
  for (k in which(seen)) {
    out[[sprintf("sd(%s)", lab[k])]] <- observed_sd(k)
    out[[sprintf("acf1(%s)", lab[k])]] <- lag_correlation(k, k, 1)
    out[[sprintf("acf%d(%s)", lag, lab[k])]] <- lag_correlation(k, k, lag)
  }
  for (k in which(seen)) {
    out[[sprintf("sd(%s)", dlab[k])]] <- on_increments(observed_sd(k), k)
    out[[sprintf("kurt(%s)", dlab[k])]] <- on_increments(observed_kurtosis(k), k)
    out[[sprintf("acf1(%s)", dlab[k])]] <- on_increments(lag_correlation(k, k, 1), k)
  }
  if (all(seen)) {
    out[[sprintf("cor(%s,%s)", lab[1], lab[2])]] <- lag_correlation(1, 2, 0)
    out[[sprintf("cor1(%s,%s)", lab[1], lab[2])]] <- lag_correlation(1, 2, 1)
    out[[sprintf("cor(%s,%s)", dlab[1], dlab[2])]] <- on_increments(lag_correlation(1, 2, 0), 1:2)
  }
  if (oscillating_model(fit$settings$model) && !is.null(fit$data$dt)) {
    k <- which(seen)[1]
    out[[sprintf("period(%s)", lab[k])]] <- spectral_period(k, fit$data$dt)
  }
  out
}

# The values of coordinate `k` observed in all series, in order.
observed_values <- function(view, k) unlist(lapply(view, function(s) s$values[s$observed[, k], k]))

observed_sd <- function(k) {
  force(k)
  function(view) stats::sd(observed_values(view, k))
}

# The kurtosis (4th central moment over the squared variance; 3 for a
# Gaussian) of the observed values of coordinate `k`.
observed_kurtosis <- function(k) {
  force(k)
  function(view) {
    x <- observed_values(view, k)
    x <- x - mean(x)
    mean(x^4) / mean(x^2)^2
  }
}

# A statistic of the increments instead of the values: `f` applied to the
# view of the increments of `coords` (see increment_view()).
on_increments <- function(f, coords) {
  force(f)
  force(coords)
  function(view) f(increment_view(view, coords))
}

# The increments of each series from one observation of `coords` to the
# next (of the times at which all of `coords` were observed), per square
# root of the time between them, so that gaps of different lengths are on
# one scale (where their sd is near sigma for short gaps). A view as
# observed_view() gives, with one row per increment, in order.
increment_view <- function(view, coords) {
  lapply(view, function(s) {
    rows <- which(rowSums(!s$observed[, coords, drop = FALSE]) == 0)
    n <- max(0L, length(rows) - 1L)
    v <- matrix(NA_real_, n, 2)
    seen <- matrix(FALSE, n, 2)
    seen[, coords] <- TRUE
    if (n > 0) {
      v[, coords] <- diff(s$values[rows, coords, drop = FALSE]) / sqrt(diff(s$time[rows]))
    }
    # a replication that left the numbers keeps its NaN increments, which
    # make its statistic non-finite
    list(time = if (n > 0) s$time[rows[-1]] else numeric(0), values = v, observed = seen)
  })
}

oscillating_model <- function(model) !is_user_model(model) && model %in% c("FHN", "FHN5")

# The correlation of coordinate `a` at an observation with coordinate `b`
# `lag` observations later, over the pairs observed within each series, each
# coordinate centred at its mean over the series.
lag_correlation <- function(a, b, lag) {
  force(a)
  force(b)
  force(lag)
  function(view) {
    sums <- c(0, 0, 0)
    for (s in view) {
      n <- length(s$time)
      if (n <= lag) next
      xa <- s$values[, a] - mean(s$values[s$observed[, a], a])
      xb <- s$values[, b] - mean(s$values[s$observed[, b], b])
      i <- seq_len(n - lag)
      u <- xa[i]
      w <- xb[i + lag]
      ok <- !is.na(u) & !is.na(w)
      sums <- sums + c(sum(u[ok] * w[ok]), sum(u[ok]^2), sum(w[ok]^2))
    }
    sums[1] / sqrt(sums[2] * sums[3])
  }
}

# The period (in time units) of the highest periodogram peak of coordinate
# `k` in the longest series, from its values observed at every time.
spectral_period <- function(k, dt) {
  force(k)
  force(dt)
  function(view) {
    s <- view[[which.max(vapply(view, function(v) length(v$time), integer(1)))]]
    x <- s$values[, k]
    if (anyNA(x) || length(x) < 8) {
      return(NA_real_)
    }
    n <- length(x)
    power <- Mod(stats::fft(x - mean(x)))^2
    j <- which.max(power[2:(n %/% 2 + 1)])
    n * dt / j
  }
}
