// Temporary scalar version for the sampler's development.
#include "likelihood.h"
namespace kesol {
// Computes the log density of a discretized two-coordinate path, in units where its noise is
// standard, relative to Brownian motion: the sum of increments times drift, less half the summed
// squared drift times dt, with the drift taken at the start of each step.
arma::mat Radon(arma::mat, arma::mat, double, double, double, std::string) {
  throw std::logic_error("Radon: not implemented yet");
}
double radon_rows(const arma::mat& path, arma::uword first, arma::uword n, const double* th,
                  Model model, double s1, double s2, double span) {
  if (n <= 1) return 0.0;
  if (s1 == 0 || s2 == 0) stop_runtime("solve(): solution not found");
  // n rows make n - 1 steps: 5 rows over a span of 2 give 0.5.
  const double dt = span / static_cast<double>(static_cast<long long>(n) - 1);
  const bool cir = model == Model::CIR;
  double I = 0, E = 0;
  for (arma::uword j = 1; j < n; ++j) {
    const double y1 = path(first + j - 1, 0), y2 = path(first + j - 1, 1);
    double x1, x2;
    // Undoes y = 2 sqrt(x) / s: s1 = 2 and y1 = 3 give x1 = 9.
    if (cir) { x1 = (s1 * y1) * (s1 * y1) * 0.25; x2 = (s2 * y2) * (s2 * y2) * 0.25; }
    else { x1 = s1 * y1; x2 = s2 * y2; }
    double b0, b1;
    drift_at(model, x1, x2, th, b0, b1);
    double h0, h1;
    if (cir) {
      const double q1 = s1 * s1, q2 = s2 * s2;
      h0 = 0.5 * ((1 / y1) * ((b0 * 4 - q1) / q1));
      h1 = 0.5 * ((1 / y2) * ((b1 * 4 - q2) / q2));
    } else { h0 = b0 / s1; h1 = b1 / s2; }
    const double d0 = path(first + j, 0) - y1, d1 = path(first + j, 1) - y2;
    I += d0 * h0 + d1 * h1;
    E += dt * (h0 * h0 + h1 * h1);
  }
  return I - E * 0.5;
}
}  // namespace kesol
