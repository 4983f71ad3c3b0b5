# Posterior predictive simulation: new paths from parameter draws of a fit.

#' Replicated paths from a diffusion fit
#'
#' Simulates new paths of the fitted model from its posterior: for each of
#' `nsim` replications one posterior draw (parameters and, when only `x1` was
#' observed, the hidden value of `x2` at the first observation time from the
#' same draw) is picked at random, and a path is simulated from the first
#' observation onwards. Comparing a statistic of the data with its
#' distribution over replications is a posterior predictive check (see
#' `plot(fit, which = "predictive")`).
#'
#' Paths start at the first observation time from the observed `x1` and the
#' observed or drawn `x2`. `"OU"` paths use exact transitions (Euler steps for
#' the rare draw whose drift matrix is singular); the other models use Euler
#' steps no longer than the fit's imputation grid,
#' `dt / (points_per_interval - 1)`, between the requested times. A `"CIR"`
#' path that an Euler step takes below 0 goes on as `NaN`, and so does a path
#' whose drift explodes for the parameters drawn (as `"FHN"` does with
#' \eqn{\theta_1 < 0}{theta1 < 0}): such draws are a sign of a fit that has
#' not converged or of a prior that allows them.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param nsim Number of replicated paths.
#' @param seed `NULL` to continue R's current stream, or a seed for
#'   [set.seed()], after which R's stream is restored, as in
#'   [stats::simulate()].
#' @param times Times at which the paths are returned, increasing and not
#'   before the first observation time; by default the observation times.
#' @param ... Not used.
#' @return A data frame with the columns `sim` (the replication), `time`,
#'   `x1` and `x2`, `nsim * length(times)` rows (replication 1 first). Its
#'   attribute `"draws"` holds, per replication, the posterior draw used
#'   (`.chain`, `.iteration`, the parameters and the start `x2_start`), and
#'   `"seed"` the generator state it started from, as for
#'   [stats::simulate()].
#' @seealso [predict.kesol_fit()] for predictions beyond the data,
#'   [plot.kesol_fit()] for the predictive check drawn.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' reps <- simulate(fit, nsim = 100, seed = 1)
#' head(reps)
#' # the standard deviation of x1: data against replications
#' sd(path$x1)
#' quantile(tapply(reps$x1, reps$sim, sd), c(0.05, 0.5, 0.95))
#' @export
simulate.kesol_fit <- function(object, nsim = 1, seed = NULL, times = NULL, ...) {
  call <- caller_call(0)
  nsim <- check_number(nsim, "nsim", call, min = 1, max = 1e7, whole = TRUE,
    what = "a single whole number >= 1"
  )
  t0 <- object$data$time[1]
  times <- if (is.null(times)) object$data$time else check_times(times, "times", call, t0, "the first observation time")
  with_seed_arg(seed, {
    picks <- pick_draws(object, nsim)
    start <- start_states(object, picks, 1L)
    paths <- simulate_from(object, picks, start, t0, times, call)
    out <- data.frame(
      sim = rep(seq_len(nsim), each = length(times)), time = rep(times, nsim),
      x1 = as.vector(t(matrix(paths[, , 1], nsim))), x2 = as.vector(t(matrix(paths[, , 2], nsim)))
    )
    attr(out, "draws") <- cbind(
      data.frame(sim = seq_len(nsim), .chain = picks$chain, .iteration = object$iterations[picks$iteration]),
      as.data.frame(picks$params), x2_start = start[, 2]
    )
    out
  })
}

#' Predictions from a diffusion fit
#'
#' The posterior predictive distribution of both coordinates at times after
#' the last observation: for each of `nsim` replications one posterior draw
#' is picked at random, and a path is simulated from the last observation
#' (its observed `x1` and the observed or drawn `x2`) through `times`, as in
#' [simulate.kesol_fit()]. The mean and quantiles over replications give the
#' predictive band.
#'
#' @inheritParams simulate.kesol_fit
#' @param times Future times: increasing, not before the last observation
#'   time.
#' @param probs Probabilities of the quantiles.
#' @param nsim Number of simulated paths the band is computed from.
#' @return A data frame with the columns `time`, `coordinate` (`"x1"` or
#'   `"x2"`), `mean` and one column per quantile (`"2.5%"`, `"50%"`, `"97.5%"`
#'   by default), one row per time and coordinate.
#' @seealso [latent_summary()] for the hidden coordinate at the observation
#'   times, [simulate.kesol_fit()] for the paths themselves.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' band <- predict(fit, times = 10 + c(0.2, 1, 5), nsim = 200, seed = 2)
#' band
#' @export
predict.kesol_fit <- function(object, times, probs = c(0.025, 0.5, 0.975), nsim = 1000,
                              seed = NULL, ...) {
  call <- caller_call(0)
  n <- nrow(object$data$obs)
  t_end <- object$data$time[n]
  if (missing(times)) times <- missing_arg()
  times <- check_times(times, "times", call, t_end, "the last observation time")
  if (!(is.numeric(probs) && length(probs) >= 1 && all(probs >= 0 & probs <= 1))) {
    abort_argument("probs", "a numeric vector of probabilities", probs, call)
  }
  nsim <- check_number(nsim, "nsim", call, min = 1, max = 1e7, whole = TRUE,
    what = "a single whole number >= 1"
  )
  paths <- with_seed_arg(seed, {
    picks <- pick_draws(object, nsim)
    simulate_from(object, picks, start_states(object, picks, n), t_end, times, call)
  })
  rows <- lapply(1:2, function(k) {
    v <- matrix(paths[, , k], ncol = length(times))
    q <- t(apply(v, 2, stats::quantile, probs = probs, names = FALSE, na.rm = TRUE))
    if (length(probs) == 1) q <- t(q)
    colnames(q) <- quantile_names(probs)
    cbind(
      data.frame(time = times, coordinate = paste0("x", k), mean = colMeans(v, na.rm = TRUE)),
      as.data.frame(q, check.names = FALSE)
    )
  })
  out <- do.call(rbind, rows)
  out <- out[order(out$time, out$coordinate), , drop = FALSE]
  rownames(out) <- NULL
  out
}

check_times <- function(times, arg, call, from, what_from) {
  if (!(is.numeric(times) && is.null(dim(times)) && length(times) >= 1 && all(is.finite(times)) &&
    all(diff(times) > 0) && times[1] >= from)) {
    abort_argument(arg, sprintf(
      "an increasing numeric vector of times from %s (%s) on", what_from, format(from)
    ), times, call)
  }
  as.double(times)
}

# Evaluates `expr` on R's current stream (`seed` NULL) or after
# set.seed(seed), restoring R's stream afterwards; the value carries the
# generator state it started from as attribute "seed", as stats::simulate()
# does.
with_seed_arg <- function(seed, expr) {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = env)
  } else {
    old <- get(".Random.seed", envir = env)
    on.exit(assign(".Random.seed", old, envir = env), add = TRUE)
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  out <- expr
  attr(out, "seed") <- state
  out
}

# `nsim` posterior draws picked at random with replacement from all chains
# (one sample.int() call): their chain, iteration index and parameters.
pick_draws <- function(fit, nsim) {
  d <- dim(fit$draws)
  k <- sample.int(d[1] * d[2], nsim, replace = TRUE)
  iteration <- (k - 1L) %% d[1] + 1L
  chain <- (k - 1L) %/% d[1] + 1L
  params <- t(vapply(seq_len(nsim), function(i) fit$draws[iteration[i], chain[i], ], numeric(d[3])))
  colnames(params) <- dimnames(fit$draws)[[3]]
  list(iteration = iteration, chain = chain, params = params)
}

# The state at observation `j` for every picked draw: observed x1, and x2
# observed or as drawn.
start_states <- function(fit, picks, j) {
  obs <- fit$data$obs
  x2 <- if (ncol(obs) == 2) {
    rep(obs[j, 2], length(picks$chain))
  } else {
    fit$latent[cbind(picks$iteration, picks$chain, j)]
  }
  cbind(x1 = obs[j, 1], x2 = x2)
}

# Paths of every picked draw from `start` at time `from` through `times`:
# an array [replication, time, coordinate]. Each run of equal gaps between
# consecutive times is simulated in one call of the simulator, with steps no
# longer than the fit's grid step (one step per gap for exact transitions).
simulate_from <- function(fit, picks, start, from, times, call) {
  s <- fit$settings
  p <- s$p
  step <- fit$data$dt / (s$points_per_interval - 1)
  gaps <- diff(c(from, times))
  nsim <- nrow(picks$params)
  out <- array(NA_real_, c(nsim, length(times), 2))
  failure <- engine_failure("The simulation", call)
  for (i in seq_len(nsim)) {
    theta <- picks$params[i, seq_len(p)]
    factor <- diag(picks$params[i, p + 1:2], 2)
    model <- s$model
    exact <- model == "OU" && full_rank_drift(theta) && diagonalizable_drift(theta)
    if (model == "OU" && !exact) model <- "OUa"
    x <- start[i, ]
    j <- 1L
    while (j <= length(times)) {
      g <- gaps[j]
      if (g <= 0) {
        out[i, j, ] <- x
        j <- j + 1L
        next
      }
      e <- j
      while (e < length(times) && abs(gaps[e + 1L] - g) <= 1e-9 * g) e <- e + 1L
      count <- e - j + 1L
      k <- if (exact) 1L else max(1L, as.integer(ceiling(g / step - 1e-9)))
      path <- tryCatch(
        native_simulate(
          as.double(count * k + 1L), matrix(x, 1, 2), g / k,
          matrix(theta, 1, p), factor, 1, model
        ),
        error = failure
      )
      out[i, j:e, ] <- path[1L + k * seq_len(count), ]
      x <- path[count * k + 1L, ]
      j <- e + 1L
    }
  }
  out
}
