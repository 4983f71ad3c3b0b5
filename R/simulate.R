#' Simulate a two-dimensional diffusion
#'
#' Simulates one path of a diffusion whose drift is one of the package's
#' models, on an equally spaced time grid, and returns every point of it or
#' every `thin`-th point as simulated observations.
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
#' generator: `set.seed()` before the call reproduces the path.
#'
#' @param model Drift model: one of `"OU"`, `"CIR"`, `"FHN"`, `"FHN5"`.
#' @param theta Drift parameters \eqn{\theta_1, \dots, \theta_p}: a numeric
#'   vector of length 6 (`"OU"`, `"CIR"`), 4 (`"FHN"`) or 5 (`"FHN5"`).
#' @param sigma Diffusion: the two diffusion coefficients `c(sigma1, sigma2)`,
#'   or a 2 x 2 factor matrix `K` by which a row of Brownian increments is
#'   multiplied from the right (so the increments have covariance
#'   \eqn{dt\, K^T K}{dt t(K) K}).
#' @param start Start point, a numeric vector of length 2. Defaults to
#'   `c(0, 0)`, or `c(1, 1)` for `"CIR"`, whose coordinates must stay positive.
#' @param n Number of grid points simulated, the start point included.
#' @param dt Time step of the simulation grid.
#' @param thin Keep every `thin`-th grid point: the result has
#'   `floor(n / thin)` rows, spaced `thin * dt` apart.
#' @param method `"exact"` or `"euler"`; by default `"exact"` for `"OU"` and
#'   `"euler"` for the other models, for which `"exact"` is not available.
#' @return A data frame of class `kesol_path` with columns `time`, `x1` and
#'   `x2`, one row per kept point, starting at time 0. It can be plotted with
#'   [plot()] and given to [estimate_diffusion()] as it is (both coordinates
#'   observed) or as `path[, c("time", "x1")]` (only the first observed).
#' @seealso [estimate_diffusion()], [brownian_bridge()]
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8),
#'                            sigma = c(0.5, 0.3), n = 2001, dt = 0.005,
#'                            thin = 20)
#' head(path)
#' plot(path)
#'
#' # Ornstein-Uhlenbeck, exact transitions
#' ou <- simulate_diffusion("OU", theta = c(1, 0, 0, 2, 0.5, -1),
#'                          sigma = c(0.3, 0.3), n = 200, dt = 0.1)
#' @export
simulate_diffusion <- function(model, theta, sigma, start = NULL, n = 1000,
                               dt = 0.01, thin = 1, method = NULL) {
  call <- caller_call(0)
  if (missing(model)) model <- missing_arg()
  model <- check_choice(model, "model", call, model_names)
  p <- drift_count(model)
  if (missing(theta)) theta <- missing_arg()
  if (missing(sigma)) sigma <- missing_arg()
  theta <- check_vector(theta, "theta", call, len = p)
  factor <- check_diffusion_factor(sigma, "sigma", call)
  if (is.null(start)) {
    start <- if (model == "CIR") c(1, 1) else c(0, 0)
  }
  start <- check_vector(start, "start", call, len = 2, positive = model == "CIR")
  n <- check_number(n, "n", call, min = 1, max = .Machine$integer.max, whole = TRUE,
    what = "a single whole number >= 1"
  )
  dt <- check_number(dt, "dt", call, min = 0, min_open = TRUE)
  thin <- check_number(thin, "thin", call, min = 1, max = n, whole = TRUE,
    what = sprintf("a single whole number between 1 and `n` (%d)", n)
  )
  default_method <- if (model == "OU") "exact" else "euler"
  method <- if (is.null(method)) default_method else check_choice(method, "method", call, c("exact", "euler"))
  if (method == "exact" && model != "OU") {
    abort_arg("method", sprintf("`method` must be \"euler\" for \"%s\": only \"OU\" has an exact transition.", model), call)
  }
  engine_model <- if (model == "OU" && method == "euler") "OUa" else model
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
  x <- tryCatch(
    native_simulate(
      as.double(n), matrix(start, 1, 2), dt, matrix(theta, 1, p), factor,
      as.double(thin), engine_model
    ),
    error = engine_failure("The simulation", call)
  )
  if (thin > 1 && nrow(x) == n) {
    # exact transitions return the whole grid; keep every thin-th point
    x <- x[seq(1, by = thin, length.out = n %/% thin), , drop = FALSE]
  }
  new_path(
    time = (seq_len(nrow(x)) - 1) * thin * dt, x = x,
    model = model, theta = stats::setNames(theta, paste0("theta", seq_len(p))),
    sigma = factor, dt = thin * dt, method = method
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
  factor <- chol(cov)
  x <- tryCatch(
    native_bridge(
      matrix(as.double(start), 1, d), matrix(end, 1, d), as.double(n), factor,
      start_time, end_time
    ),
    error = engine_failure("The bridge", call)
  )
  new_path(
    time = start_time + (seq_len(n) - 1) * ((end_time - start_time) / (n - 1)),
    x = x, dt = (end_time - start_time) / (n - 1), method = "bridge"
  )
}

new_path <- function(time, x, ..., dt) {
  out <- data.frame(time = time, x, check.names = FALSE)
  names(out) <- c("time", paste0("x", seq_len(ncol(x))))
  attrs <- list(..., dt = dt)
  for (a in names(attrs)) attr(out, a) <- attrs[[a]]
  class(out) <- c("kesol_path", "data.frame")
  out
}

#' @rdname kesol_path
#' @export
print.kesol_path <- function(x, n = 6, ...) {
  coords <- setdiff(names(x), "time")
  model <- attr(x, "model")
  what <- if (identical(attr(x, "method"), "bridge")) {
    "Brownian bridge"
  } else if (!is.null(model)) {
    sprintf("Path of model \"%s\" (%s)", model, attr(x, "method"))
  } else {
    "Path"
  }
  cat(sprintf(
    "<kesol_path> %s: %d point%s of %s",
    what, nrow(x), plural(nrow(x)), paste(coords, collapse = ", ")
  ))
  if (nrow(x) > 1 && "time" %in% names(x)) {
    cat(sprintf(" from time %s to %s", format(x$time[1]), format(x$time[nrow(x)])))
  }
  cat("\n")
  print(utils::head(as.data.frame(unclass(x)), n), ...)
  if (nrow(x) > n) cat(sprintf("# ... %d more rows\n", nrow(x) - n))
  invisible(x)
}

#' @rdname kesol_path
#' @export
plot.kesol_path <- function(x, ..., xlab = "time", ylab = "state", main = NULL,
                            col = NULL, lty = 1) {
  coords <- setdiff(names(x), "time")
  if (is.null(col)) col <- seq_along(coords)
  time <- if ("time" %in% names(x)) x$time else seq_len(nrow(x)) - 1
  y <- as.matrix(as.data.frame(unclass(x))[coords])
  graphics::matplot(time, y,
    type = "l", lty = lty, col = col, xlab = xlab, ylab = ylab,
    main = main, ...
  )
  if (length(coords) > 1) {
    graphics::legend("topright", legend = coords, col = col, lty = lty, bty = "n")
  }
  invisible(x)
}
