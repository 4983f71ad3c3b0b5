# How simulate_diffusion() simulates: start points, the grid or the given
# times, one path per call of the library, and the check of its values.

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
