# Times DiffSim over 1e6 steps: "FHN" by Euler steps and "OU" by the exact
# transition, against R's rnorm() for the 2 x 1e6 deviates of the increments,
# in the same run. When Sim.DiffProc or yuima is installed, the same "FHN"
# model is also simulated with them (Euler scheme, same number of steps).
# Targets: Euler "FHN" at most 1.5 times rnorm(), exact "OU" at most 3 times.
lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(KESOL))

steps <- 1e6
N <- steps + 1
dt <- 0.01
reps <- 5L
fhn_theta <- c(5, 0, 1.5, 0.5)  # b = (5 (x1 - x1^3 - x2), -x2 + 1.5 x1 + 0.5)
ou_theta <- c(1, -1.5, 1.5, 0.5, 1, -1)  # rotating, full-rank drift matrix
K <- diag(c(0.5, 0.3))
x0 <- matrix(c(0.1, 0.2), 1)

diffsim <- function(model, theta) {
  .Call("DiffSim", N, x0, dt, matrix(theta, 1), K, 1L, 1, model, PACKAGE = "KESOL")
}

# Best of `reps` runs, in seconds; one untimed run first.
best <- function(f) {
  f()
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

set.seed(1)
invisible(suppressWarnings(diffsim("FHN", fhn_theta)))  # one-time seeding warning
t_rnorm <- best(function() rnorm(2 * steps))
t_fhn <- best(function() diffsim("FHN", fhn_theta))
t_ou <- best(function() diffsim("OU", ou_theta))

path <- diffsim("FHN", fhn_theta)
stopifnot(all(is.finite(path)), nrow(path) == N)

ns <- function(t) 1e9 * t / steps
cat(sprintf("steps: %d, best of %d runs\n", steps, reps))
cat(sprintf("%-32s %8.1f ns/step\n", "rnorm(2 per step)", ns(t_rnorm)))
cat(sprintf("%-32s %8.1f ns/step  %5.2fx rnorm (target <= 1.5)\n",
            "DiffSim FHN (Euler)", ns(t_fhn), t_fhn / t_rnorm))
cat(sprintf("%-32s %8.1f ns/step  %5.2fx rnorm (target <= 3)\n",
            "DiffSim OU (exact)", ns(t_ou), t_ou / t_rnorm))

# Other packages, only when installed; they are not dependencies of KESOL.
others <- list(
  Sim.DiffProc = function() {
    drift <- expression(5 * (x - x^3 - y), -y + 1.5 * x + 0.5)
    diffusion <- expression(0.5, 0.3)
    function() Sim.DiffProc::snssde2d(N = steps, M = 1, x0 = c(0.1, 0.2), t0 = 0,
                                      T = steps * dt, drift = drift,
                                      diffusion = diffusion, method = "euler")
  },
  yuima = function() {
    mod <- yuima::setModel(drift = c("5 * (x - x^3 - y)", "-y + 1.5 * x + 0.5"),
                           diffusion = matrix(c("0.5", "0", "0", "0.3"), 2, 2),
                           solve.variable = c("x", "y"), state.variable = c("x", "y"))
    samp <- yuima::setSampling(Terminal = steps * dt, n = steps)
    function() yuima::simulate(mod, xinit = c(0.1, 0.2), sampling = samp)
  }
)
for (pkg in names(others)) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    cat(sprintf("%-32s skipped: package not installed\n", paste(pkg, "FHN")))
    next
  }
  run <- suppressWarnings(others[[pkg]]())
  t_pkg <- tryCatch(system.time(suppressWarnings(run()))[["elapsed"]], error = function(e) {
    cat(sprintf("%-32s skipped: %s\n", paste(pkg, "FHN"), conditionMessage(e)))
    NA_real_
  })
  if (is.na(t_pkg)) next
  cat(sprintf("%-32s %8.1f ns/step  %5.2fx DiffSim FHN (one run)\n",
              paste(pkg, "FHN"), ns(t_pkg), t_pkg / t_fhn))
}
