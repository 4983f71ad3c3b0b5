// The drift's Gaussian conditional from precisions (see the header).
#include "drift_conditional.h"

#include "gaussian.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace kesol {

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
  // The triangular solves below are LAPACK's plain back substitutions, as
  // Armadillo's solve() does them; its check of the estimated reciprocal
  // condition (below the machine epsilon: a least-squares solution instead,
  // which drops the weakly determined directions) is made here, once.
  const double eps = std::numeric_limits<double>::epsilon();
  const auto conditioned = [eps](const arma::mat& U) {
    const double lower = arma::rcond(arma::trimatl(arma::mat(U.t())));
    const double upper = arma::rcond(arma::trimatu(U));
    return lower >= eps && upper >= eps;
  };
  out.rescaled = false;
  if (!conditioned(out.R)) {
    // The estimate is not invariant to scaling: a diffusion coefficient near
    // 0 or a prior variance near 0 makes Q's diagonal span many orders of
    // magnitude while the system is well posed. Back substitution is as
    // accurate for R = Rs D (D its column norms) as for Rs, so the condition
    // of Rs tells a near-singular Q from a badly scaled one.
    const arma::rowvec norms = arma::sqrt(arma::sum(arma::square(out.R), 0));
    if (!norms.is_finite() || norms.min() <= 0) return false;
    const arma::mat Rs = out.R.each_row() / norms;
    if (!conditioned(Rs)) return false;
    out.rescaled = true;
  }
  out.w = triangular_solve(out.R.t(), h, true);
  out.mean = triangular_solve(out.R, out.w, false);
  out.log_det = 2 * arma::accu(arma::log(out.R.diag()));
  return std::isfinite(out.log_det) && out.w.is_finite() && out.mean.is_finite();
}

arma::vec triangular_solve(const arma::mat& T, const arma::vec& b, bool lower) {
  arma::vec x;
  const bool ok = lower ? arma::solve(x, arma::trimatl(T), b, arma::solve_opts::fast)
                        : arma::solve(x, arma::trimatu(T), b, arma::solve_opts::fast);
  if (!ok) stop_runtime("solve(): solution not found");
  return x;
}

arma::vec draw_drift_conditional(const DriftConditional& c) {
  const arma::uword p = c.R.n_rows;
  arma::vec z(p);
  normal_fill(z.memptr(), p);
  return c.mean + triangular_solve(c.R, z, false);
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
