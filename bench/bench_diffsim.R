# Times DiffSim over 1e6 steps: "FHN" by Euler steps and "OU" by the exact
# transition, against R's rnorm() for the 2 x 1e6 deviates of the increments,
# in the same run. When Sim.DiffProc or yuima is installed, the same "FHN"
# model is also simulated with them (Euler scheme, same number of steps).
# Targets: Euler "FHN" at most 1.5 times rnorm(), exact "OU" at most 3 times.
# With KESOL_MAIN_LIB naming a library that holds an earlier build of the
# package (installed there with R CMD INSTALL --library=...), that build's
# times are taken in a separate R process of the same run and shown beside
# this build's, each against its own process's rnorm().
lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
main_lib <- Sys.getenv("KESOL_MAIN_LIB")
only <- nzchar(Sys.getenv("KESOL_BENCH_ONLY"))  # internal: the earlier build's process
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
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

set.seed(2)
path <- diffsim("FHN", fhn_theta)
stopifnot(all(is.finite(path)), nrow(path) == N)
if (only) {
  # the earlier build: its times and a checksum of its path on stdout
  cat(t_rnorm, t_fhn, t_ou, sprintf("%.17g", sum(path)), "\n")
  quit(save = "no")
}
before <- NULL
if (nzchar(main_lib)) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    env = c(paste0("KESOL_LIB=", main_lib), "KESOL_BENCH_ONLY=1", "KESOL_MAIN_LIB="),
    stdout = TRUE
  )
  before <- as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
}

ns <- function(t) 1e9 * t / steps
cat(sprintf("steps: %d, best of %d runs\n", steps, reps))
cat(sprintf("%-32s %8.1f ns/step\n", "rnorm(2 per step)", ns(t_rnorm)))
cat(sprintf("%-32s %8.1f ns/step  %5.2fx rnorm (target <= 1.5)\n",
            "DiffSim FHN (Euler)", ns(t_fhn), t_fhn / t_rnorm))
cat(sprintf("%-32s %8.1f ns/step  %5.2fx rnorm (target <= 3)\n",
            "DiffSim OU (exact)", ns(t_ou), t_ou / t_rnorm))
if (!is.null(before)) {
  cat(sprintf("\nThe build in KESOL_MAIN_LIB, in its own process of this run:\n"))
  cat(sprintf("%-32s %8.1f ns/step\n", "rnorm(2 per step)", ns(before[1])))
  cat(sprintf("%-32s %8.1f ns/step  %5.2fx rnorm\n", "DiffSim FHN (Euler)", ns(before[2]),
              before[2] / before[1]))
  cat(sprintf("%-32s %8.1f ns/step  %5.2fx rnorm\n", "DiffSim OU (exact)", ns(before[3]),
              before[3] / before[1]))
  cat(sprintf("same FHN path from set.seed(2) in both builds: %s\n",
              identical(before[4], sum(path))))
}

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
