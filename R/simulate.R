#' Simulate a two-dimensional diffusion
#'
#' Simulates paths of a diffusion whose drift is one of the package's models,
#' either on an equally spaced time grid (`n`, `dt`, `keep_every`) or at given,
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
#' The coefficients 1 in `"FHN"` and `"FHN5"` (of \eqn{x_1}, \eqn{x_1^3}
#' and \eqn{x_2} in \eqn{b_1}, and the rate 1 of \eqn{-x_2} in \eqn{b_2})
#' are fixed numbers, not parameters: they set the scale of \eqn{x_1} (the
#' cubic turns at \eqn{\pm 1/\sqrt 3}{+-1/sqrt(3)}) and the time scale of
#' \eqn{x_2} (it relaxes at rate 1 per unit of time). A fit of these models
#' therefore depends on the units of the data and of the time: data in
#' millivolts rather than in the model's units, or times in milliseconds
#' rather than seconds, give another posterior, not the same one in other
#' units. Rescale the data and the times to the model's units, or give a
#' drift with free scales through [drift_model()], such as
#' `drift_model(v = ~ a * v - b * v^3 - c * w + I, w = ~ g * v - r * w + beta)`,
#' whose every coefficient is estimated in the data's own units.
#' `"OU"` is simulated exactly from its Gaussian transition law when its drift
#' matrix \eqn{((\theta_1, \theta_2), (\theta_3, \theta_4))} has full rank,
#' and by Euler-Maruyama steps otherwise or on request (`method = "euler"`);
#' the other models always by Euler-Maruyama steps. The draws come from R's
#' generator: `set.seed()` before the call reproduces the paths.
#'
#' @section Grid and times:
#' With `n`, `dt` and `keep_every`, a path of `n` grid points spaced `dt` is
#' simulated and the start and every `keep_every`-th point after it are kept,
#' up to the last grid point: `floor((n - 1) / keep_every) + 1` rows spaced
#' `keep_every * dt`, so `n = 101, dt = 0.01, keep_every = 10` gives the 11
#' times 0, 0.1, ..., 1.
#'
#' With `times`, the path starts at `start` at the first time and is returned
#' at each of them. The exact transition of `"OU"` steps each interval at
#' once; Euler steps divide each interval into as few equal steps as keep
#' every step at most `max_step` long. Equally spaced `times` give the same
#' path as the equivalent `n`, `dt` and `keep_every` (for Euler steps, `dt` the
#' spacing divided by the number of steps per interval).
#'
#' @section Observations with noise:
#' With `noise`, a named vector of standard deviations such as
#' `c(x1 = 0.05)`, the path is observed with measurement error: each kept
#' value of a named coordinate gets an independent Gaussian error of that sd,
#' and coordinates not named stay exact. The result is a `kesol_path` whose
#' `x1`, `x2` columns hold the noisy observations, so it goes to
#' [estimate_diffusion()] as it is (with its `noise` argument); the true
#' states are kept as `attr(path, "true_path")` (a `kesol_path` of the same
#' rows) and the sds as `attr(path, "noise")`. See [kesol_path] for how
#' subsets keep them.
#'
#' The noise is drawn after the whole simulation (every path when `nsim > 1`),
#' by [stats::rnorm()]: first for `x1` at every row in row order, then for
#' `x2`. So the true path is, draw for draw, the path of the same call without
#' `noise`, and `seed` or `set.seed()` reproduces both. An sd of 0 draws
#' nothing. The noise is added at the kept points only: at every
#' `keep_every`-th grid point, or at the given `times`, regular or not; the
#' imputed steps in between carry none. For missing observations, set values
#' to `NA` in the result; the true path keeps them. For `"CIR"`, noisy values
#' may fall at or below 0 although the states do not ([estimate_diffusion()]
#' fits `"CIR"` data as exact only).
#'
#' @section Size:
#' A request whose path would not fit in the memory available is refused
#' before anything is simulated (an error of class `kesol_error_size` that
#' names the size it would need). A long simulation can be interrupted.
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
#' @param keep_every Keep the start and every `keep_every`-th grid point
#'   after it (see Grid and times).
#' @param method `"exact"` or `"euler"`; by default `"exact"` for `"OU"` and
#'   `"euler"` for the other models, for which `"exact"` is not available.
#' @param times Observation times in place of `n`, `dt` and `keep_every`:
#'   strictly increasing numbers, dates (`Date`) or date-times (`POSIXct`).
#'   The path's `time` column keeps their class.
#' @param time_unit With dates or date-times as `times`: what one unit of time
#'   is for the drift, the diffusion and `max_step`, one of `"seconds"`,
#'   `"minutes"`, `"hours"`, `"days"`, `"weeks"`, `"years"` (365.25 days). By
#'   default `"days"` for dates and `"seconds"` for date-times.
#' @param thin Deprecated name of `keep_every` (it works, with a warning of
#'   class `kesol_warning_deprecated`). `thin` is the thinning of the chains
#'   in [estimate_diffusion()].
#' @param max_step With `times`: the longest Euler step. Defaults to a tenth of
#'   the median interval between `times`. Not used by exact transitions.
#' @param nsim Number of independent paths, simulated one after another.
#' @param scheme For `"CIR"`: `"euler"`, `"truncated"` or `"reflected"` (see
#'   Paths that leave the numbers).
#' @param seed `NULL` (the default: R's current stream, as `set.seed()` left
#'   it) or a whole number: the paths are then drawn from a generator seeded
#'   with it, the same whatever the session drew before, and the session's
#'   own generator is left as it was.
#' @param noise `NULL` (the default: exact values) or the standard deviations
#'   of Gaussian measurement errors added to the simulated values, a numeric
#'   vector named by coordinate: `c(x1 = 0.05)`, `c(x1 = 0.05, x2 = 0.1)`;
#'   each finite and at least 0. See Observations with noise.
#' @return A data frame of class `kesol_path` with columns `time`, `x1` and
#'   `x2`, one row per kept point, and, when `nsim > 1`, a first column
#'   `series` numbering the paths. It can be plotted with [plot()] and given
#'   to [estimate_diffusion()] as it is (both coordinates observed), as
#'   `path[, c("time", "x1")]` (only the first observed), or with `NA` where a
#'   value was not observed. With `noise`, the coordinate columns hold the
#'   noisy observations and the attributes `true_path` and `noise` the true
#'   states and the sds.
#' @seealso [estimate_diffusion()], [brownian_bridge()]
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8),
#'                            sigma = c(0.5, 0.3), n = 2001, dt = 0.005,
#'                            keep_every = 20)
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
#'
#' # Daily observations, the drift and diffusion per year
#' days <- as.Date("2024-01-01") + 0:99
#' daily <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                             sigma = c(0.5, 0.5), times = days,
#'                             time_unit = "years")
#' head(daily)
#'
#' # x1 observed with measurement error of sd 0.05; the truth is kept
#' set.seed(1)
#' noisy <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8),
#'                             sigma = c(0.5, 0.3), times = seq(0, 9.9, by = 0.1),
#'                             max_step = 0.01, noise = c(x1 = 0.05))
#' noisy
#' head(attr(noisy, "true_path"))
#' plot(noisy)
#' @export
simulate_diffusion <- function(model, theta, sigma, start = NULL, n = 1000,
                               dt = 0.01, keep_every = 1, method = NULL, times = NULL,
                               max_step = NULL, nsim = 1,
                               scheme = c("euler", "truncated", "reflected"),
                               time_unit = NULL, seed = NULL, noise = NULL, thin) {
  call <- caller_call(0)
  if (!is.null(seed)) {
    # the same call without `seed`, on the seeded generator
    inner <- match.call()
    inner$seed <- NULL
    return(with_seed(seed, eval(inner, parent.frame()), call))
  }
  if (!missing(thin)) {
    warn_deprecated("thin", "keep_every", call, "simulate_diffusion")
    if (!missing(keep_every)) {
      abort_arg("thin", "Give `keep_every` only: `thin` is its old name.", call)
    }
    keep_every <- thin
  }
  if (missing(model)) model <- missing_arg()
  model <- check_model(model, "model", call)
  pars <- param_names(model)[seq_len(drift_count(model))]
  if (missing(theta)) theta <- missing_arg()
  if (missing(sigma)) sigma <- missing_arg()
  theta <- check_drift_values(theta, "theta", call, pars)
  factor <- check_diffusion_factor(sigma, "sigma", call)
  nsim <- check_number(nsim, "nsim", call, min = 1, max = 1e6, whole = TRUE)
  start <- check_start(start, model, nsim, call)
  given <- c(n = !missing(n), dt = !missing(dt), keep_every = !missing(keep_every) || !missing(thin))
  grid <- check_sim_grid(n, dt, keep_every, times, max_step, given, time_unit, call)
  m <- sim_method(model, method, theta, call)
  schemes <- c("euler", "truncated", "reflected")
  scheme <- check_choice(scheme, "scheme", call, schemes, default = schemes)
  if (scheme != "euler" && !identical(model, "CIR")) {
    abort_arg("scheme", sprintf("`scheme = \"%s\"` is for \"CIR\" only: the other models have no boundary.", scheme), call)
  }
  noise <- check_sim_noise(noise, call)
  design <- sim_design(grid, m$method, max_step, call)
  kept <- if (is.null(grid$times)) (grid$n - 1) %/% grid$keep_every + 1 else length(grid$times)
  check_alloc(sim_bytes(design, kept, nsim), "the simulated paths", call,
    sim_size_tips(is.null(grid$times)), what = sprintf("%s point%s x %s path%s",
      format_count(design$grid_points), plural(design$grid_points),
      format_count(nsim), plural(nsim)
    )
  )
  if (is.null(grid$times)) design$keep <- seq(1, grid$n, by = grid$keep_every)
  time <- design$times %||% ((seq_along(design$keep) - 1) * grid$keep_every * grid$dt)
  paths <- lapply(seq_len(nsim), function(i) {
    x <- with_engine(simulate_one(design, start[i, ], theta, factor, m$engine_model, scheme),
      "simulation", call
    )
    check_finite_path(x, time, i, nsim, model, m$method, design, call)
    x
  })
  path <- new_path(
    time = restore_time(rep(time, nsim), grid$time_class), x = do.call(rbind, paths),
    series = if (nsim > 1) rep(seq_len(nsim), each = length(time)),
    model = model, theta = stats::setNames(theta, pars),
    sigma = factor, method = m$method,
    dt = if (is.null(grid$times)) grid$keep_every * grid$dt else design$spacing,
    grid = if (is.null(grid$times)) c(n = grid$n, dt = grid$dt, keep_every = grid$keep_every),
    max_step = if (!is.null(grid$times) && m$method == "euler") design$max_step,
    nsim = nsim, time_unit = grid$time_unit
  )
  if (is.null(noise)) path else add_sim_noise(path, noise)
}

# The grid (`n`, `dt`, `keep_every`) or the times of a simulation, checked.
check_sim_grid <- function(n, dt, keep_every, times, max_step, given, time_unit, call) {
  time_unit <- check_time_unit(time_unit, "time_unit", call)
  if (is.null(times)) {
    if (!is.null(time_unit)) {
      abort_arg("time_unit", "`time_unit` sets the unit of dates and date-times in `times`; on a grid, `dt` is in a unit of your own.", call)
    }
    n <- check_number(n, "n", call, min = 1, max = 2^31 - 1, whole = TRUE)
    dt <- check_number(dt, "dt", call, min = 0, min_open = TRUE)
    keep_every <- check_number(keep_every, "keep_every", call, min = 1, max = n, whole = TRUE,
      what = sprintf("a single whole number between 1 and `n` (%d)", n)
    )
    if (!is.null(max_step)) {
      abort_arg("max_step", "`max_step` is used with `times` only; on a grid, `dt` is the step.", call)
    }
    return(list(n = n, dt = dt, keep_every = keep_every, times = NULL))
  }
  if (any(given)) {
    arg <- names(given)[given][1]
    abort_arg(arg, sprintf("`%s` must be left out when `times` is given.", arg), call)
  }
  x <- check_times(times, "times", call, unit = time_unit)
  tc <- attr(x, "time_class")
  list(times = as.vector(x), time_class = tc, time_unit = tc$unit, keep_every = 1)
}

# The method of a simulation (exact "OU" transitions or Euler steps) and the
# model the library runs; an exact transition that the drift of `theta` does
# not allow falls back to Euler steps with a warning.
sim_method <- function(model, method, theta, call) {
  ou <- identical(model, "OU")
  method <- if (is.null(method)) {
    if (ou) "exact" else "euler"
  } else {
    check_choice(method, "method", call, c("exact", "euler"))
  }
  if (method == "exact" && !ou) {
    what <- if (is_user_model(model)) "your own drift" else sprintf("\"%s\"", model)
    abort_arg("method", sprintf("`method` must be \"euler\" for %s: only \"OU\" has an exact transition.", what), call)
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
  list(method = method, engine_model = engine_model)
}

# The simulation design of a checked grid or times (see time_design()).
sim_design <- function(grid, method, max_step, call) {
  if (is.null(grid$times)) {
    return(list(
      n = grid$n, dt = grid$dt, thin = grid$keep_every, times = NULL, grid_points = grid$n
    ))
  }
  if (method == "euler") {
    max_step <- max_step %||% default_max_step(grid$times)
    max_step <- check_number(max_step, "max_step", call, min = 0, min_open = TRUE)
  }
  design <- time_design(grid$times, if (method == "euler") max_step)
  if (method == "euler" && design$grid_points > 1e9) {
    msg <- sprintf(
      "`max_step` (%s) asks for %.3g Euler steps; at most 1e9 are simulated.",
      format(max_step), design$grid_points
    )
    abort_arg("max_step", msg, call)
  }
  design$max_step <- if (method == "euler") max_step
  design
}
