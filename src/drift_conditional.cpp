// The drift's Gaussian conditional from precisions (see the header).
#include "drift_conditional.h"

#include "gaussian.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace kesol {

// Adds the prior to the data's information, factors the sum as R'R and gets the mean by two
// triangular solves, forward for w and then backward. A draw reuses the same R. Failure is a false
// return, after which out may be partly written; the refusal with named parameters is a separate
// call.
bool drift_conditional(const arma::mat& P, const arma::vec& g, const arma::mat& prec,
                       const arma::vec& shift, DriftConditional& out) {
  arma::mat Q = P;
  arma::vec h = g;
  if (!prec.is_empty()) {
    Q += prec;
    h += shift;
  }
  if (!Q.is_finite() || !h.is_finite()) return false;
  if (!arma::chol(out.R, Q)) return false;
  out.w = arma::solve(arma::trimatl(out.R.t()), h);
  out.mean = arma::solve(arma::trimatu(out.R), out.w);
  // The determinant of Q is the squared product of R's diagonal: entries 2 and 3 give log 36.
  out.log_det = 2 * arma::accu(arma::log(out.R.diag()));
  return std::isfinite(out.log_det);
}

arma::vec draw_drift_conditional(const DriftConditional& c) {
  const arma::uword p = c.R.n_rows;
  arma::vec z(p);
  normal_fill(z.memptr(), p);
  // R^-1 z has covariance R^-1 R^-T, which is Q^-1.
  return c.mean + arma::solve(arma::trimatu(c.R), z);
}

std::string unidentified_parameters(const arma::mat& P) {
  arma::vec val;
  arma::mat vec;
  std::ostringstream s;
  if (!P.is_finite() || !arma::eig_sym(val, vec, arma::symmatu(P))) return "all of them";
  const double top = std::max(arma::abs(val).max(), 1e-300);
  arma::vec load(P.n_rows, arma::fill::zeros);
  for (arma::uword k = 0; k < val.n_elem; ++k) {
    // The cut is relative to the largest eigenvalue size, so 1e4 puts it at 1e-6; negative
    // eigenvalues count as null too.
    if (val(k) > 1e-10 * top) continue;
    const arma::vec v = arma::abs(vec.col(k));
    for (arma::uword i = 0; i < v.n_elem; ++i) {
      if (v(i) > 0.1 * v.max()) load(i) = 1;
    }
  }
  bool first = true;
  for (arma::uword i = 0; i < load.n_elem; ++i) {
    if (load(i) == 0) continue;
    s << (first ? "" : ", ") << "theta" << (i + 1);
    first = false;
  }
  return first ? "some of them" : s.str();
}

void refuse_flat_unidentified(const arma::mat& P) {
  throw std::invalid_argument(
      "the data do not identify the drift along a direction of " + unidentified_parameters(P) +
      " (drift parameters in the model's order), and a flat drift prior leaves it improper: "
      "use drift_method = \"conjugate\" with a proper prior, or fix those parameters");
}

}  // namespace kesol
