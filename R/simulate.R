#' Simulate a two-dimensional diffusion
#'
#' Simulates paths of a diffusion whose drift is one of the package's models,
#' either on an equally spaced time grid (`n`, `dt`, `thin`) or at given,
#' possibly irregular, observation times (`times`), and returns them as
#' simulated observations.
#'
#' The models and their drift \eqn{b(x) = (b_1, b_2)} at the state
#' \eqn{(x_1, x_2)} are:
#' \describe{
#'   \item{`"OU"`}{\eqn{b_1 = \theta_5 - \theta_1 x_1 - \theta_2 x_2},
#'     \eqn{b_2 = \theta_6 - \theta_3 x_1 - \theta_4 x_2}, constant diffusion.}
#'   \item{`"CIR"`}{the same drift as `"OU"`; the noise of coordinate \eqn{k}
#'     is scaled by \eqn{\sqrt{x_k}}{sqrt(x_k)}.}
#'   \item{`"FHN"`}{\eqn{b_1 = \theta_1 (x_1 - x_1^3 - x_2) + \theta_2},
#'     \eqn{b_2 = -x_2 + \theta_3 x_1 + \theta_4}.}
#'   \item{`"FHN5"`}{\eqn{b_1 = -\theta_1 x_1^3 + \theta_2 (x_1 - x_2) + \theta_3},
#'     \eqn{b_2 = -x_2 + \theta_4 x_1 + \theta_5}.}
#' }
#' `"OU"` is simulated exactly from its Gaussian transition law when its drift
#' matrix \eqn{((\theta_1, \theta_2), (\theta_3, \theta_4))} has full rank,
#' and by Euler-Maruyama steps otherwise or on request (`method = "euler"`);
#' the other models always by Euler-Maruyama steps. The draws come from R's
#' generator: `set.seed()` before the call reproduces the paths.
#'
#' @section Grid and times:
#' With `n`, `dt` and `thin`, a path of `n` grid points spaced `dt` is
#' simulated and the start and every `thin`-th point after it are kept, up to
#' the last grid point: `floor((n - 1) / thin) + 1` rows spaced `thin * dt`, so
#' `n = 101, dt = 0.01, thin = 10` gives the 11 times 0, 0.1, ..., 1.
#'
#' With `times`, the path starts at `start` at the first time and is returned
#' at each of them. The exact transition of `"OU"` steps each interval at
#' once; Euler steps divide each interval into as few equal steps as keep
#' every step at most `max_step` long. Equally spaced `times` give the same
#' path as the equivalent `n`, `dt` and `thin` (for Euler steps, `dt` the
#' spacing divided by the number of steps per interval).
#'
#' @section Paths that leave the numbers:
#' Euler steps can leave the finite numbers: an explosive drift, a stiff one
#' (such as `"FHN"` with a large \eqn{\theta_1}) with too long a step, or a
#' `"CIR"` coordinate that a step takes below 0, where the square root of its
#' diffusion is not defined. A path is never returned that way: the call
#' stops with an error of class `kesol_error_nonfinite` that names the time
#' of the first state that is not finite (for `"CIR"`, of the first value
#' below 0) and what would help; the path up to then is the error's element
#' `path`.
#'
#' For `"CIR"`, `scheme` chooses steps that stay at or above 0:
#' \describe{
#'   \item{`"euler"`}{plain Euler-Maruyama steps (the default; the draws are
#'     those of earlier versions).}
#'   \item{`"truncated"`}{full truncation: the drift and the square root of
#'     the diffusion are taken at the positive part \eqn{\max(x, 0)} of the
#'     state, the state goes on from where the step took it, and the path is
#'     its positive part, so it may hold values of exactly 0 (which
#'     [estimate_diffusion()] does not take).}
#'   \item{`"reflected"`}{reflection: each step's result is replaced by its
#'     absolute value, so the path stays positive.}
#' }
#' Both converge to the diffusion as the step shrinks, as Euler steps do, and
#' use the same increments, so the paths agree with Euler's until the first
#' step that would go below 0.
#'
#' @param model Drift model: one of `"OU"`, `"CIR"`, `"FHN"`, `"FHN5"`, or a
#'   drift of your own made by [drift_model()] (simulated by Euler steps).
#' @param theta Drift parameters \eqn{\theta_1, \dots, \theta_p}: a numeric
#'   vector of length 6 (`"OU"`, `"CIR"`), 4 (`"FHN"`) or 5 (`"FHN5"`), or
#'   of the length of a model's parameters; unnamed in parameter order, or
#'   named by parameter in any order.
#' @param sigma Diffusion: the two diffusion coefficients `c(sigma1, sigma2)`,
#'   or a 2 x 2 factor matrix `K` by which a row of Brownian increments is
#'   multiplied from the right (so the increments have covariance
#'   \eqn{dt\, K^T K}{dt t(K) K}).
#' @param start Start point, a numeric vector of length 2, or an `nsim` x 2
#'   matrix with one start point per path. Defaults to `c(0, 0)`, or `c(1, 1)`
#'   for `"CIR"`, whose coordinates must stay positive.
#' @param n Number of grid points simulated, the start point included.
#' @param dt Time step of the simulation grid.
#' @param thin Keep the start and every `thin`-th grid point after it (see
#'   Grid and times).
#' @param method `"exact"` or `"euler"`; by default `"exact"` for `"OU"` and
#'   `"euler"` for the other models, for which `"exact"` is not available.
#' @param times Observation times, strictly increasing numbers, in place of
#'   `n`, `dt` and `thin`.
#' @param max_step With `times`: the longest Euler step. Defaults to a tenth of
#'   the median interval between `times`. Not used by exact transitions.
#' @param nsim Number of independent paths, simulated one after another.
#' @param scheme For `"CIR"`: `"euler"`, `"truncated"` or `"reflected"` (see
#'   Paths that leave the numbers).
#' @param seed `NULL` (the default: R's current stream, as `set.seed()` left
#'   it) or a whole number: the paths are then drawn from a generator seeded
#'   with it, the same whatever the session drew before, and the session's
#'   own generator is left as it was.
#' @return A data frame of class `kesol_path` with columns `time`, `x1` and
#'   `x2`, one row per kept point, and, when `nsim > 1`, a first column
#'   `series` numbering the paths. It can be plotted with [plot()] and given
#'   to [estimate_diffusion()] as it is (both coordinates observed), as
#'   `path[, c("time", "x1")]` (only the first observed), or with `NA` where a
#'   value was not observed.
#' @seealso [estimate_diffusion()], [brownian_bridge()]
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8),
#'                            sigma = c(0.5, 0.3), n = 2001, dt = 0.005,
#'                            thin = 20)
#' path
#' plot(path)
#'
#' # Ornstein-Uhlenbeck, exact transitions
#' ou <- simulate_diffusion("OU", theta = c(1, 0, 0, 2, 0.5, -1),
#'                          sigma = c(0.3, 0.3), n = 200, dt = 0.1)
#'
#' # Three paths observed at irregular times
#' times <- sort(runif(30, 0, 10))
#' paths <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8),
#'                             sigma = c(0.5, 0.3), times = times,
#'                             max_step = 0.005, nsim = 3)
#' head(paths)
#' @export
simulate_diffusion <- function(model, theta, sigma, start = NULL, n = 1000,
                               dt = 0.01, thin = 1, method = NULL, times = NULL,
                               max_step = NULL, nsim = 1,
                               scheme = c("euler", "truncated", "reflected"), seed = NULL) {
  call <- caller_call(0)
  if (!is.null(seed)) {
    # the same call without `seed`, on the seeded generator
    inner <- match.call()
    inner$seed <- NULL
    return(with_seed(seed, eval(inner, parent.frame()), call))
  }
  if (missing(model)) model <- missing_arg()
  model <- check_model(model, "model", call)
  pars <- param_names(model)[seq_len(drift_count(model))]
  if (missing(theta)) theta <- missing_arg()
  if (missing(sigma)) sigma <- missing_arg()
  theta <- check_drift_values(theta, "theta", call, pars)
  factor <- check_diffusion_factor(sigma, "sigma", call)
  nsim <- check_number(nsim, "nsim", call, min = 1, max = 1e6, whole = TRUE,
    what = "a single whole number >= 1"
  )
  start <- check_start(start, model, nsim, call)
  if (is.null(times)) {
    n <- check_number(n, "n", call, min = 1, max = .Machine$integer.max, whole = TRUE,
      what = "a single whole number >= 1"
    )
    dt <- check_number(dt, "dt", call, min = 0, min_open = TRUE)
    thin <- check_number(thin, "thin", call, min = 1, max = n, whole = TRUE,
      what = sprintf("a single whole number between 1 and `n` (%d)", n)
    )
    if (!is.null(max_step)) {
      abort_arg("max_step", "`max_step` is used with `times` only; on a grid, `dt` is the step.", call)
    }
  } else {
    given <- c(n = !missing(n), dt = !missing(dt), thin = !missing(thin))
    if (any(given)) {
      arg <- names(given)[given][1]
      abort_arg(arg, sprintf("`%s` must be left out when `times` is given.", arg), call)
    }
    times <- check_times(times, "times", call)
  }
  ou <- identical(model, "OU")
  default_method <- if (ou) "exact" else "euler"
  method <- if (is.null(method)) default_method else check_choice(method, "method", call, c("exact", "euler"))
  if (method == "exact" && !ou) {
    what <- if (is_user_model(model)) "your own drift" else sprintf("\"%s\"", model)
    abort_arg("method", sprintf("`method` must be \"euler\" for %s: only \"OU\" has an exact transition.", what), call)
  }
  schemes <- c("euler", "truncated", "reflected")
  scheme <- check_choice(scheme, "scheme", call, schemes, default = schemes)
  if (scheme != "euler" && !identical(model, "CIR")) {
    abort_arg("scheme", sprintf("`scheme = \"%s\"` is for \"CIR\" only: the other models have no boundary.", scheme), call)
  }
  engine_model <- if (ou && method == "euler") "OUa" else model
  if (method == "exact" && !full_rank_drift(theta)) {
    warning_kesol(
      "The drift matrix of `theta` is singular, so \"OU\" has no exact transition here; Euler steps were used.",
      call = call
    )
    method <- "euler"
  } else if (method == "exact" && !diagonalizable_drift(theta)) {
    warning_kesol(
      "The drift matrix of `theta` has no basis of eigenvectors, which the exact transition needs; Euler steps were used.",
      call = call
    )
    method <- "euler"
    engine_model <- "OUa"
  }
  if (!is.null(times) && method == "euler") {
    max_step <- max_step %||% default_max_step(times)
    max_step <- check_number(max_step, "max_step", call, min = 0, min_open = TRUE)
  }
  design <- if (is.null(times)) {
    list(n = n, dt = dt, thin = thin, keep = seq(1, n, by = thin), times = NULL)
  } else {
    time_design(times, if (method == "euler") max_step)
  }
  if (!is.null(times) && method == "euler" && design$grid_points > 1e9) {
    msg <- sprintf(
      "`max_step` (%s) asks for %.3g Euler steps; at most 1e9 are simulated.",
      format(max_step), design$grid_points
    )
    abort_arg("max_step", msg, call)
  }
  time <- design$times %||% ((seq_along(design$keep) - 1) * thin * dt)
  paths <- lapply(seq_len(nsim), function(i) {
    x <- with_engine(simulate_one(design, start[i, ], theta, factor, engine_model, scheme),
      "simulation", call
    )
    check_finite_path(x, time, i, nsim, model, method, design, call)
    x
  })
  x <- do.call(rbind, paths)
  series <- if (nsim > 1) rep(seq_len(nsim), each = length(time))
  new_path(
    time = rep(time, nsim), x = x, series = series,
    model = model, theta = stats::setNames(theta, pars),
    sigma = factor, method = method,
    dt = if (is.null(times)) thin * dt else design$spacing,
    grid = if (is.null(times)) c(n = n, dt = dt, thin = thin),
    max_step = if (!is.null(times) && method == "euler") max_step,
    nsim = nsim
  )
}

# Start points, one row per path.
check_start <- function(start, model, nsim, call) {
  cir <- identical(model, "CIR")
  if (is.null(start)) {
    start <- if (cir) c(1, 1) else c(0, 0)
  }
  if (is.matrix(start) && is.numeric(start)) {
    ok <- nrow(start) == nsim && ncol(start) == 2 && all(is.finite(start)) &&
      (!cir || all(start > 0))
    if (!ok) {
      abort_argument("start",
        sprintf("a numeric vector of 2 %s values or a %d x 2 matrix of them (one row per path)",
          if (cir) "positive" else "finite", nsim),
        start, call
      )
    }
    return(matrix(as.double(start), nsim, 2))
  }
  start <- check_vector(start, "start", call, len = 2, positive = cir)
  matrix(start, nsim, 2, byrow = TRUE)
}

# Strictly increasing finite times; the first offending element is named.
check_times <- function(times, arg, call) {
  if (!(is.numeric(times) && is.null(dim(times)) && length(times) >= 1)) {
    abort_argument(arg, "a numeric vector of increasing times", times, call)
  }
  bad <- which(!is.finite(times))
  if (length(bad) > 0) {
    abort_arg(arg, sprintf("`%s` must hold finite times; `%s[%d]` is %s.", arg, arg, bad[1], format(times[bad[1]])), call)
  }
  back <- which(diff(times) <= 0)
  if (length(back) > 0) {
    i <- back[1] + 1
    msg <- sprintf(
      "`%s` must be strictly increasing; `%s[%d]` (%s) is not after `%s[%d]` (%s).",
      arg, arg, i, format(times[i]), arg, i - 1, format(times[i - 1])
    )
    abort_arg(arg, msg, call)
  }
  as.double(times)
}

default_max_step <- function(times) {
  if (length(times) < 2) 1 else stats::median(diff(times)) / 10
}

# Times with equally spaced steps are simulated as a grid.
is_regular <- function(times, tol = 1e-9) {
  steps <- diff(times)
  length(steps) >= 1 && diff(range(steps)) <= tol * mean(steps)
}

# How the path at `times` is simulated: a grid of (n - 1) k + 1 points of
# which every k-th is kept when the times are equally spaced, one call per
# path at the given times otherwise. `max_step` is NULL for exact steps.
time_design <- function(times, max_step) {
  n <- length(times)
  steps <- diff(times)
  k <- if (is.null(max_step)) rep(1, n - 1) else pmax(1, ceiling(steps / max_step - 1e-9))
  out <- list(times = times, grid_points = sum(k) + 1, spacing = NULL)
  if (n == 1 || is_regular(times)) {
    spacing <- if (n == 1) 1 else (times[n] - times[1]) / (n - 1)
    k1 <- if (n == 1) 1 else max(k)
    n_grid <- (n - 1) * k1 + 1
    return(c(out[c("times", "grid_points")], list(
      n = n_grid, dt = spacing / k1, thin = k1, keep = seq(1, n_grid, by = k1),
      spacing = if (n > 1) spacing
    )))
  }
  c(out, list(steps = k))
}

simulate_one <- function(design, start, theta, factor, engine_model, scheme = "euler") {
  if (is_user_model(engine_model)) {
    return(simulate_one_drift(design, start, theta, factor, engine_model$program))
  }
  if (is.null(design$steps)) {
    x <- native_simulate(
      as.double(design$n), matrix(start, 1, 2), design$dt, matrix(theta, 1), factor,
      1, engine_model, scheme
    )
    return(x[design$keep, , drop = FALSE])
  }
  native_simulate_times(
    matrix(design$times, ncol = 1), matrix(as.double(design$steps), ncol = 1),
    matrix(start, 1, 2), matrix(theta, 1), factor, engine_model, scheme
  )
}

# Stops when path `i` holds a state that is not finite (or, for "CIR", a
# value below 0), naming its time and what would help.
check_finite_path <- function(x, time, i, nsim, model, method, design, call) {
  cir <- identical(model, "CIR")
  bad <- if (cir) !is.finite(x) | x < 0 else !is.finite(x)
  bad[is.na(bad)] <- TRUE
  if (!any(bad)) {
    return(invisible())
  }
  row <- which(rowSums(bad) > 0)[1]
  k <- which(bad[row, ])[1]
  value <- x[row, k]
  which_path <- if (nsim > 1) sprintf(" %d", i) else ""
  step <- if (is.null(design$spacing) && is.null(design$steps)) "`dt`" else "`max_step`"
  if (cir) {
    where <- if (is.finite(value)) {
      sprintf("went below 0 in x%d at time %s (x%d = %s)", k, format(time[row]), k, format(signif(value, 4)))
    } else {
      sprintf("is not a number from time %s on: a step before it took x%d below 0", format(time[row]), k)
    }
    msg <- sprintf(
      "The Euler path%s of \"CIR\" %s, where the square root of its diffusion is not defined.\nUse scheme = \"reflected\" or \"truncated\" (steps that stay at or above 0), or a smaller %s.",
      which_path, where, step
    )
  } else if (method == "exact") {
    msg <- sprintf(
      "The path%s is not finite from time %s on (x%d = %s): the drift of `theta` pushes it away without bound.\nUse other parameters (a drift matrix whose eigenvalues have positive real parts keeps it near its mean) or a shorter time span.",
      which_path, format(time[row]), k, format(value)
    )
  } else {
    msg <- sprintf(
      "The path%s is not finite from time %s on (x%d = %s): the Euler steps blew up.\nUse a smaller %s (the steps may be too long for a stiff drift), or parameters whose drift does not push the path away without bound.",
      which_path, format(time[row]), k, format(value), step
    )
  }
  keep <- seq_len(row - 1L)
  abort_kesol(msg,
    class = "kesol_error_nonfinite", call = call, time = time[row],
    path = data.frame(time = time[keep], x1 = x[keep, 1], x2 = x[keep, 2])
  )
}

# The same under a drift of one's own, by Euler steps.
simulate_one_drift <- function(design, start, theta, factor, program) {
  if (is.null(design$steps)) {
    x <- native_simulate_drift(program, design$n, matrix(start, 1, 2), design$dt,
                               matrix(theta, 1), factor)
    return(x[design$keep, , drop = FALSE])
  }
  native_simulate_drift_times(
    program, matrix(design$times, ncol = 1), matrix(as.double(design$steps), ncol = 1),
    matrix(start, 1, 2), matrix(theta, 1), factor
  )
}

check_diffusion_factor <- function(sigma, arg, call) {
  what <- "two positive diffusion coefficients or a finite 2 x 2 factor matrix"
  if (is.numeric(sigma) && is.matrix(sigma)) {
    if (!(nrow(sigma) == 2 && ncol(sigma) == 2 && all(is.finite(sigma)))) {
      abort_argument(arg, what, sigma, call)
    }
    return(matrix(as.double(sigma), 2, 2))
  }
  if (!(is.numeric(sigma) && is.null(dim(sigma)) && length(sigma) == 2 &&
    all(is.finite(sigma)) && all(sigma > 0))) {
    abort_argument(arg, what, sigma, call)
  }
  diag(as.double(sigma), 2)
}

full_rank_drift <- function(theta) {
  d <- svd(matrix(theta[1:4], 2, 2, byrow = TRUE))$d
  d[1] > 0 && d[2] > 2 * d[1] * .Machine$double.eps
}

diagonalizable_drift <- function(theta) {
  vectors <- eigen(matrix(theta[1:4], 2, 2, byrow = TRUE))$vectors
  is.finite(kappa(vectors, exact = TRUE)) && kappa(vectors, exact = TRUE) < 1e8
}

warning_kesol <- function(message, call = NULL) {
  cond <- structure(
    class = c("kesol_warning", "warning", "condition"),
    list(message = message, call = call)
  )
  warning(cond)
}

#' Draw a Brownian bridge
#'
#' Draws a Brownian bridge in any number of dimensions: a Brownian path on an
#' equally spaced time grid that starts at `start` at `start_time` and is
#' pinned to `end` at `end_time`.
#'
#' @param start Start point, a numeric vector (its length is the dimension).
#' @param end End point, a numeric vector of the same length.
#' @param n Number of time points, both ends included (at least 2).
#' @param start_time,end_time Times of the first and the last point
#'   (`end_time > start_time`).
#' @param cov Covariance per unit time of the Brownian motion: a single
#'   variance, one variance per coordinate, or a symmetric positive definite
#'   matrix. Defaults to the unit matrix.
#' @return A data frame of class `kesol_path` with the column `time` and one
#'   column per coordinate, `x1`, `x2`, ...
#' @seealso [simulate_diffusion()]
#' @examples
#' set.seed(42)
#' bb <- brownian_bridge(start = c(0, 1), end = c(1, 0), n = 201,
#'                       cov = matrix(c(1, 0.5, 0.5, 1), 2, 2))
#' plot(bb)
#' @export
brownian_bridge <- function(start, end, n = 101, start_time = 0, end_time = 1,
                            cov = NULL) {
  call <- caller_call(0)
  if (missing(start)) start <- missing_arg()
  if (missing(end)) end <- missing_arg()
  if (!(is.numeric(start) && is.null(dim(start)) && length(start) >= 1 &&
    all(is.finite(start)))) {
    abort_argument("start", "a numeric vector of finite values", start, call)
  }
  d <- length(start)
  end <- check_vector(end, "end", call, len = d)
  n <- check_number(n, "n", call, min = 2, max = .Machine$integer.max, whole = TRUE,
    what = "a single whole number >= 2"
  )
  start_time <- check_number(start_time, "start_time", call)
  end_time <- check_number(end_time, "end_time", call,
    min = start_time, min_open = TRUE,
    what = sprintf("a single number greater than `start_time` (%s)", format(start_time))
  )
  cov <- if (is.null(cov)) diag(d) else check_cov(cov, "cov", call, d)
  # a diagonal covariance has the square roots of its variances as factor
  diagonal <- all(cov[upper.tri(cov)] == 0) && all(cov[lower.tri(cov)] == 0)
  factor <- if (diagonal) diag(sqrt(diag(cov)), d) else chol(cov)
  x <- tryCatch(
    native_bridge(
      matrix(as.double(start), 1, d), matrix(end, 1, d), as.double(n), factor,
      start_time, end_time
    ),
    `C++Error` = engine_failure("bridge", call)
  )
  new_path(
    time = start_time + (seq_len(n) - 1) * ((end_time - start_time) / (n - 1)),
    x = x, dt = (end_time - start_time) / (n - 1), method = "bridge"
  )
}

new_path <- function(time, x, ..., dt, series = NULL) {
  out <- data.frame(time = time, x, check.names = FALSE)
  names(out) <- c("time", paste0("x", seq_len(ncol(x))))
  if (!is.null(series)) out <- cbind(series = series, out)
  attrs <- list(..., dt = dt)
  for (a in names(attrs)) attr(out, a) <- attrs[[a]]
  class(out) <- c("kesol_path", "data.frame")
  out
}

#' @rdname kesol_path
#' @export
print.kesol_path <- function(x, n = 6, ...) {
  coords <- setdiff(names(x), c("time", "series"))
  model <- attr(x, "model")
  what <- if (identical(attr(x, "method"), "bridge")) {
    "Brownian bridge"
  } else if (!is.null(model)) {
    sprintf("Path of %s (%s)", model_label(model), attr(x, "method"))
  } else {
    "Path"
  }
  n_series <- if ("series" %in% names(x)) length(unique(x$series)) else 1L
  if (n_series > 1) {
    what <- sprintf("%d paths%s", n_series, sub("^Path", "", what))
  }
  points <- if (n_series > 1) {
    sprintf("%d points (%s per path)", nrow(x), format(nrow(x) / n_series))
  } else {
    sprintf("%d point%s", nrow(x), plural(nrow(x)))
  }
  cat(sprintf("<kesol_path> %s: %s of %s", what, points, paste(coords, collapse = ", ")))
  if (nrow(x) > 1 && "time" %in% names(x)) {
    cat(sprintf(" from time %s to %s", format(min(x$time)), format(max(x$time))))
  }
  cat("\n")
  note <- path_note(x)
  if (!is.null(note)) cat("# ", note, "\n", sep = "")
  print(utils::head(as.data.frame(unclass(x)), n), ...)
  if (nrow(x) > n) cat(sprintf("# ... %d more rows\n", nrow(x) - n))
  invisible(x)
}

# How the points of a simulated path were chosen, in one line.
path_note <- function(x) {
  grid <- attr(x, "grid")
  if (!is.null(grid)) {
    if (grid[["thin"]] == 1) {
      return(sprintf("every point of a grid spaced %s", format(grid[["dt"]])))
    }
    return(sprintf(
      "the start and every %s point of %d grid points spaced %s",
      ordinal(grid[["thin"]]), grid[["n"]], format(grid[["dt"]])
    ))
  }
  if (identical(attr(x, "method"), "bridge") || is.null(attr(x, "model"))) {
    return(NULL)
  }
  step <- attr(x, "max_step")
  sprintf(
    "at given times; %s",
    if (is.null(step)) "exact transitions over each interval" else sprintf("Euler steps of at most %s", format(step))
  )
}

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else switch(as.character(k %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(k, suffix)
}

#' @rdname kesol_path
#' @export
plot.kesol_path <- function(x, ..., xlab = "time", ylab = "state", main = NULL,
                            col = NULL, lty = 1) {
  coords <- setdiff(names(x), c("time", "series"))
  if (is.null(col)) col <- seq_along(coords)
  df <- as.data.frame(unclass(x))
  time <- if ("time" %in% names(df)) df$time else seq_len(nrow(df)) - 1
  y <- as.matrix(df[coords])
  if ("series" %in% names(df)) {
    # one line per series: a row of NA between series breaks the lines
    groups <- split(seq_len(nrow(df)), factor(df$series, levels = unique(df$series)))
    rows <- unlist(lapply(groups, function(g) c(g, NA)), use.names = FALSE)
    time <- time[rows]
    y <- y[rows, , drop = FALSE]
  }
  graphics::matplot(time, y,
    type = "l", lty = lty, col = col, xlab = xlab, ylab = ylab,
    main = main, ...
  )
  if (length(coords) > 1) {
    graphics::legend("topright", legend = coords, col = col, lty = lty, bty = "n")
  }
  invisible(x)
}
