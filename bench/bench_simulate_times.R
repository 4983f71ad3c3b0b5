# Simulation at 1e5 irregular times against the same number of steps on a
# regular grid, side by side: exact "OU" (one transition per interval, the
# transition recomputed for every new interval length) and Euler "FHN" (one
# step per interval, and several with a max_step below the intervals).
lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))

n <- 1e5
reps <- 5L
set.seed(1)
times <- cumsum(c(0, rexp(n - 1, rate = 10)))  # mean interval 0.1
ou <- list(model = "OU", theta = c(1, -1.5, 1.5, 0.5, 1, -1), sigma = c(0.5, 0.3))
fhn <- list(model = "FHN", theta = c(5, 0, 1.5, 0.5), sigma = c(0.5, 0.3))

best <- function(f) {
  f()
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}
sim <- function(m, ...) simulate_diffusion(m$model, m$theta, m$sigma, ...)
steps_fine <- sum(pmax(1, ceiling(diff(times) / 0.01 - 1e-9)))

rows <- list(
  "OU exact, regular grid" = best(function() sim(ou, n = n, dt = 0.1)),
  "OU exact, irregular times" = best(function() sim(ou, times = times)),
  "FHN Euler, regular grid" = best(function() sim(fhn, n = n, dt = 0.1)),
  "FHN Euler, irregular, 1 step" = best(function() sim(fhn, times = times, max_step = 10)),
  "FHN Euler, regular, same steps" = best(function() sim(fhn, n = steps_fine + 1, dt = 0.01)),
  "FHN Euler, irregular, <= 0.01" = best(function() sim(fhn, times = times, max_step = 0.01))
)
steps <- c(n, n, n, n, steps_fine, steps_fine) - c(1, 1, 1, 1, 0, 0)
cat(sprintf("%d times, best of %d runs\n", n, reps))
for (i in seq_along(rows)) {
  cat(sprintf("%-34s %8.3f s %8.1f ns/step\n", names(rows)[i], rows[[i]], 1e9 * rows[[i]] / steps[i]))
}
