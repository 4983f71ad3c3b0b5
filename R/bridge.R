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
#'   (`end_time > start_time`): numbers, or both dates (`Date`) or both
#'   date-times (`POSIXct`), whose class the `time` column keeps.
#' @param time_unit With dates or date-times: what one unit of time is for
#'   `cov`, one of `"seconds"`, `"minutes"`, `"hours"`, `"days"`, `"weeks"`,
#'   `"years"`; by default `"days"` for dates and `"seconds"` for date-times.
#' @param cov Covariance per unit time of the Brownian motion: a single
#'   variance, one variance per coordinate, or a symmetric positive definite
#'   matrix. Defaults to the unit matrix.
#' @return A data frame of class `kesol_path` with the column `time` and one
#'   column per coordinate, `x1`, `x2`, ... A bridge that would not fit in
#'   the memory available is refused before it is drawn (an error of class
#'   `kesol_error_size` naming the size).
#' @seealso [simulate_diffusion()]
#' @examples
#' set.seed(42)
#' bb <- brownian_bridge(start = c(0, 1), end = c(1, 0), n = 201,
#'                       cov = matrix(c(1, 0.5, 0.5, 1), 2, 2))
#' plot(bb)
#' @export
brownian_bridge <- function(start, end, n = 101, start_time = 0, end_time = 1,
                            cov = NULL, time_unit = NULL) {
  call <- caller_call(0)
  if (missing(start)) start <- missing_arg()
  if (missing(end)) end <- missing_arg()
  if (!(is.numeric(start) && is.null(dim(start)) && length(start) >= 1 &&
    all(is.finite(start)))) {
    abort_argument("start", "a numeric vector of finite values", start, call)
  }
  d <- length(start)
  end <- check_vector(end, "end", call, len = d)
  n <- check_number(n, "n", call, min = 2, max = 2^31 - 1, whole = TRUE)
  span <- check_bridge_times(start_time, end_time, time_unit, call)
  cov <- if (is.null(cov)) diag(d) else check_cov(cov, "cov", call, d)
  check_alloc(bridge_bytes(n, d), "the bridge", call, "a smaller `n`",
    what = sprintf("%s points x %d coordinate%s", format_count(n), d, plural(d))
  )
  # a diagonal covariance has the square roots of its variances as factor
  diagonal <- all(cov[upper.tri(cov)] == 0) && all(cov[lower.tri(cov)] == 0)
  factor <- if (diagonal) diag(sqrt(diag(cov)), d) else chol(cov)
  x <- tryCatch(
    native_bridge(
      matrix(as.double(start), 1, d), matrix(end, 1, d), as.double(n), factor,
      span$from, span$to
    ),
    `C++Error` = engine_failure("bridge", call)
  )
  step <- (span$to - span$from) / (n - 1)
  new_path(
    time = restore_time(span$from + (seq_len(n) - 1) * step, span$time_class),
    x = x, dt = step, method = "bridge", time_unit = span$time_class$unit
  )
}

# The start and end times of a bridge as numbers of one unit (dates and
# date-times both of one class), the end after the start.
check_bridge_times <- function(start_time, end_time, time_unit, call) {
  time_unit <- check_time_unit(time_unit, "time_unit", call)
  clock <- c(is_clock_time(start_time), is_clock_time(end_time))
  if (clock[1] != clock[2] || (all(clock) && inherits(start_time, "Date") != inherits(end_time, "Date"))) {
    abort_arg(if (clock[1]) "end_time" else "start_time", sprintf(
      "`start_time` and `end_time` must be times of one kind, not %s and %s.",
      describe_value(start_time), describe_value(end_time)
    ), call)
  }
  from <- check_time_point(start_time, "start_time", call, unit = time_unit)
  to <- check_time_point(end_time, "end_time", call, unit = time_unit, min = as.vector(from),
    what = sprintf("a single time after `start_time` (%s)", format(start_time))
  )
  list(from = as.vector(from), to = as.vector(to), time_class = attr(from, "time_class"))
}
