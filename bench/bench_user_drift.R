# Cost per grid point of the path likelihood ratio under a drift written with
# drift_model(), side by side with the built-in model, over the same path:
# "OU", "FHN" and "FHN5" written out as polynomials (same drift, and the
# values must agree to the last bit), then "FHN" with one elementary function
# of the state added, against the built-in "FHN". Long paths and sampler-sized
# segments. Run: Rscript bench/bench_user_drift.R
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(KESOL)

# The library's kernels, linked to the installed library.
local({
  libs <- system.file("libs", package = "KESOL")
  Sys.setenv(
    PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "KESOL"))),
    PKG_LIBS = sprintf("%s -Wl,-rpath,%s", shQuote(file.path(libs, "KESOL.so")), shQuote(libs))
  )
  Rcpp::sourceCpp("bench/radon_kernel.cpp", env = globalenv())
  Sys.unsetenv(c("PKG_CPPFLAGS", "PKG_LIBS"))
})

set.seed(1)
L <- 1e6
path <- matrix(cumsum(rnorm(2 * L, sd = 0.01)), L)
s1 <- 0.7
s2 <- 1.1

# Best of 5 timings of `reps` evaluations over rows 1..n, in ns per step.
timed <- function(f, n, reps) {
  f()  # warm-up
  best <- Inf
  for (k in 1:5) best <- min(best, system.time(v <- f())[["elapsed"]])
  list(value = v, ns = best / (reps * (n - 1)) * 1e9)
}
builtin <- function(name, theta, n, reps) {
  timed(function() radon_rows_repeated(path, 0L, as.integer(n), matrix(theta, 1), name,
                                       s1, s2, (n - 1) * 1e-4, as.integer(reps)), n, reps)
}
user <- function(model, theta, n, reps) {
  prog <- model$program
  timed(function() drift_radon_rows_repeated(path, 0L, as.integer(n), matrix(theta, 1), prog,
                                             s1, s2, (n - 1) * 1e-4, as.integer(reps)), n, reps)
}

fhn_theta <- c(1.5, 0.3, 1.2, 0.1)
same <- list(
  OU = list(model = drift_model(x1 = ~ -a * x1 - b * x2 + e, x2 = ~ -c * x1 - d * x2 + f,
                                parameters = letters[1:6]),
            theta = c(0.5, 0.1, 0.2, 0.4, 1.0, 1.5)),
  FHN = list(model = drift_model(x1 = ~ a * (x1 - x1^3 - x2) + b, x2 = ~ -x2 + c * x1 + d),
             theta = fhn_theta),
  FHN5 = list(model = drift_model(x1 = ~ -a * x1^3 + b * (x1 - x2) + c, x2 = ~ -x2 + d * x1 + e),
              theta = c(1.5, 0.3, 0.2, 1.2, 0.1))
)
with_fn <- function(term) {
  drift_model(
    x1 = stats::as.formula(paste("~ a * (x1 - x1^3 - x2) + b +", term)),
    x2 = ~ -x2 + c * x1 + d, parameters = c("a", "b", "c", "d", "k")
  )
}
fns <- c("k * exp(-x1^2)", "k * log(1 + x1^2)", "k * sqrt(abs(x2))", "k * sin(x1)", "k * cos(x1)",
         "k * tanh(x1)")

cat("Likelihood ratio, ns per step (best of 5); ratio = drift_model() / built-in\n")
row <- function(label, b, u, same) {
  cat(sprintf("%-34s %9.2f %9.2f %7.2f %s\n", label, b$ns, u$ns, u$ns / b$ns, same))
}
for (len in list(c(n = L, reps = 20), c(n = 10, reps = 2e6), c(n = 50, reps = 4e5))) {
  n <- len[["n"]]
  reps <- len[["reps"]]
  cat(sprintf("\n%s (%d steps per call)\n", if (n == L) "long path" else "segment", n - 1))
  cat(sprintf("%-34s %9s %9s %7s %s\n", "drift", "built-in", "user", "ratio", "same value"))
  for (m in names(same)) {
    b <- builtin(m, same[[m]]$theta, n, reps)
    u <- user(same[[m]]$model, same[[m]]$theta, n, reps)
    row(paste(m, "as a polynomial"), b, u, identical(b$value, u$value))
  }
  b <- builtin("FHN", fhn_theta, n, reps)
  for (f in fns) row(paste("FHN +", f), b, user(with_fn(f), c(fhn_theta, 0.2), n, reps), "-")
}

# The whole general sampler, 200 observation times: the built-in name against
# the same model written out (the draws are the same).
cat("\ngeneral sampler, 200 times, 400 iterations (best of 3 s)\n")
cat(sprintf("%-44s %9s %9s %7s %s\n", "data", "built-in", "user", "ratio", "same draws"))
n_obs <- 200
values <- cbind(cumsum(rnorm(n_obs, 0, 0.3)), cumsum(rnorm(n_obs, 0, 0.3)))
for (hidden in c(FALSE, TRUE)) for (m in c(10, 30)) {
  observed <- matrix(TRUE, n_obs, 2)
  if (hidden) observed[, 2] <- FALSE
  pb <- list(
    series = list(list(time = seq(0, by = 0.2, length.out = n_obs), values = values,
                       observed = observed, points = rep(m, n_obs - 1), init = matrix(0, n_obs, 2))),
    model = "FHN", theta = rep(0.5, 4), sigma = c(0.5, 0.5),
    fixed = list(index = integer(), value = numeric()), drift_method = 1L,
    drift_prior_mean = matrix(0, 1, 4), drift_prior_cov = diag(4) * 4,
    drift_prop_cov = diag(4) * 0.01, diff_prior_mean = matrix(0, 1, 2), diff_prior_cov = diag(2),
    diff_prop_cov = diag(2) * 0.05, path_corr = 0.5, point_corr = 0.5, start_mean = c(0, 0),
    start_var = c(4, 4), iter = 400L, thin = 1L, burnin = 0L
  )
  run <- function(pb) {
    best <- Inf
    for (k in 1:3) {
      set.seed(1)
      best <- min(best, system.time(v <- KESOL:::native_sample(pb))[["elapsed"]])
    }
    list(value = v, s = best)
  }
  b <- run(pb)
  pb$model <- NULL
  pb$drift <- same$FHN$model$program
  u <- run(pb)
  cat(sprintf("%-44s %9.3f %9.3f %7.2f %s\n",
              sprintf("FHN, x2 %s, %d points per interval", if (hidden) "hidden" else "observed", m),
              b$s, u$s, u$s / b$s, identical(b$value, u$value)))
}
cat("\ntargets: ratio <= 1.3 for the polynomials, <= 3 with elementary functions\n")
