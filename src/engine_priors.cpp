// The Gaussian priors of the parameters.
#include "engine_priors.h"

#include "num_linalg.h"

#include <cmath>

namespace kesol {

// Scores parameters against Gaussian priors without the normalizing constant, so values compare
// only under the same S. The first function includes the factor -0.5; the second returns the bare
// quadratic form and leaves sign and factor to its caller.
double log_sigma_prior(const arma::mat& mu, const arma::mat& S, const double* s) {
  if (mu.n_rows != 1 || mu.n_cols != 2) stop_size("subtraction", 1, 2, mu.n_rows, mu.n_cols);
  arma::mat d(2, 1);
  d(0, 0) = std::log(s[0]) - mu(0, 0);
  d(1, 0) = std::log(s[1]) - mu(0, 1);
  const arma::mat v = solve_system(S, d);
  if (v.n_rows != 2) stop_size("matrix multiplication", 1, 2, v.n_rows, v.n_cols);
  return (-0.5 * d(0, 0)) * v(0, 0) + (-0.5 * d(1, 0)) * v(1, 0);
}

double drift_prior_quad(const arma::mat& mu, const arma::mat& S, const arma::mat& x) {
  if (mu.n_rows != x.n_rows || mu.n_cols != x.n_cols) {
    stop_size("subtraction", x.n_rows, x.n_cols, mu.n_rows, mu.n_cols);
  }
  const arma::mat d = x - mu;
  const arma::mat v = solve_system(S, d.t());
  if (d.n_cols != v.n_rows) stop_size("matrix multiplication", 1, d.n_cols, v.n_rows, v.n_cols);
  // The product is 1 x 1 only when x is a single row, which as_scalar needs.
  return arma::as_scalar(d * v);
}

}  // namespace kesol
