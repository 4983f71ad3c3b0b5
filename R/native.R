# Every call into the compiled library. The R functions check their arguments
# before they come here. These entries make no seeding request: the draws come
# from R's generator as set by set.seed(), which is all the seeding there is.

native_bridge <- function(start, end, n, factor, start_time, end_time) {
  .Call("kesol_bridge", start, end, n, factor, end_time, start_time, ncol(start),
    PACKAGE = "KESOL"
  )
}

native_simulate <- function(n, start, dt, theta, factor, thin, model, scheme = "euler") {
  .Call("kesol_simulate", n, start, dt, theta, factor, thin, model, scheme, PACKAGE = "KESOL")
}

# The path at given times, with `steps` Euler steps per interval.
native_simulate_times <- function(times, steps, start, theta, factor, model, scheme = "euler") {
  .Call("kesol_simulate_times", times, steps, start, theta, factor, model, scheme, PACKAGE = "KESOL")
}

# A path on a grid of `n` points under a user's drift program (Euler steps).
native_simulate_drift <- function(program, n, start, dt, theta, factor) {
  .Call("kesol_simulate_drift", program, as.integer(n), start, dt, theta, factor, 1L,
    PACKAGE = "KESOL"
  )
}

# The same at given times, `steps` Euler steps per interval.
native_simulate_drift_times <- function(program, times, steps, start, theta, factor) {
  .Call("kesol_simulate_drift_times", program, times, steps, start, theta, factor,
    PACKAGE = "KESOL"
  )
}

# Estfun's sampler from one named settings list, with a keep step and
# progress reports (the tests call it beside Estfun).
native_estimate <- function(settings) {
  .Call("kesol_estimate", settings, PACKAGE = "KESOL")
}

# One run of the general sampler; `problem` is the named list made by
# series_problem().
native_sample <- function(problem) {
  .Call("kesol_sample", problem, PACKAGE = "KESOL")
}

# Finishes progress bars of runs that ended without their last tick.
native_progress_cleanup <- function() {
  .Call("kesol_progress_cleanup", PACKAGE = "KESOL")
}
