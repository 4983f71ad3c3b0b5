# Cost per grid point of the path likelihood ratio over L = 1e6 points, for
# "FHN" and "CIR", against a plain scalar loop of the same arithmetic compiled
# here. Both loops run `reps` times over the same path, so the one-off copy of
# the path into the library is amortised. Run: Rscript bench/bench_radon.R
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(loadNamespace("KESOL"))

# The library's kernel, linked to the installed library.
local({
  libs <- system.file("libs", package = "KESOL")
  Sys.setenv(
    PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "KESOL"))),
    PKG_LIBS = sprintf("%s -Wl,-rpath,%s", shQuote(file.path(libs, "KESOL.so")), shQuote(libs))
  )
  Rcpp::sourceCpp("bench/radon_kernel.cpp", env = globalenv())
  Sys.unsetenv(c("PKG_CPPFLAGS", "PKG_LIBS"))
})

Rcpp::cppFunction(code = '
double plain_radon(NumericMatrix path, NumericVector th, double s1, double s2,
                   double span, bool cir, int reps) {
  const int n = path.nrow();
  const double* y1 = &path[0];
  const double* y2 = &path[n];
  const double dt = span / double(n - 1);
  double out = 0.0;
  for (int r = 0; r < reps; ++r) {
    double I = 0.0, E = 0.0;
    for (int j = 1; j < n; ++j) {
      const double a1 = y1[j - 1], a2 = y2[j - 1];
      double h1, h2;
      if (cir) {
        // OU-basis drift at x_k = (s_k y_k)^2 / 4, square-root transform.
        const double u1 = s1 * a1, u2 = s2 * a2;
        const double x1 = (u1 * u1) * 0.25, x2 = (u2 * u2) * 0.25;
        const double b1 = ((-x1) * th[0] + (-x2) * th[1]) + th[4];
        const double b2 = ((-x1) * th[2] + (-x2) * th[3]) + th[5];
        const double q1 = s1 * s1, q2 = s2 * s2;
        h1 = 0.5 * ((1.0 / a1) * ((b1 * 4.0 - q1) / q1));
        h2 = 0.5 * ((1.0 / a2) * ((b2 * 4.0 - q2) / q2));
      } else {
        // FitzHugh-Nagumo drift at x = (s1 y1, s2 y2).
        const double x1 = s1 * a1, x2 = s2 * a2;
        const double c = x1 * (x1 * x1);
        const double b1 = (((x1 - c) - x2) * th[0]) + th[1];
        const double b2 = ((-x2) + x1 * th[2]) + th[3];
        h1 = b1 / s1;
        h2 = b2 / s2;
      }
      I = I + ((y1[j] - a1) * h1 + (y2[j] - a2) * h2);
      E = E + dt * (h1 * h1 + h2 * h2);
    }
    out = I - E * 0.5;
  }
  return out;
}')

L <- 1e6
reps <- 30L
set.seed(1)
cases <- list(
  FHN = list(path = matrix(cumsum(rnorm(2 * L, sd = 0.01)), L), theta = c(1.5, 0.3, 1.2, 0.1)),
  CIR = list(path = matrix(2 + abs(cumsum(rnorm(2 * L, sd = 0.01))), L),
             theta = c(0.5, 0.1, 0.2, 0.4, 1.0, 1.5))
)
s1 <- 0.7
s2 <- 1.1
span <- 100

timed <- function(f) {
  f()  # warm-up
  best <- Inf
  for (k in 1:3) best <- min(best, system.time(v <- f())[["elapsed"]])
  list(value = v, ns = best / (reps * (L - 1)) * 1e9)
}

cat(sprintf("Radon over L = %g points, %d repetitions per timing (best of 3)\n", L, reps))
cat(sprintf("%-5s %12s %12s %8s %s\n", "model", "Radon ns/pt", "plain ns/pt", "ratio", "same value"))
for (m in names(cases)) {
  cs <- cases[[m]]
  th <- matrix(cs$theta, 1)
  k <- timed(function() radon_rows_repeated(cs$path, 0L, as.integer(L), th, m, s1, s2, span, reps))
  p <- timed(function() plain_radon(cs$path, cs$theta, s1, s2, span, m == "CIR", reps))
  cat(sprintf("%-5s %12.2f %12.2f %8.2f %s\n", m, k$ns, p$ns, k$ns / p$ns,
              identical(k$value, p$value)))
}
