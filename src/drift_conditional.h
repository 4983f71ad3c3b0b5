// The Gaussian conditional of the drift parameters in information form: the
// Euler log likelihood theta' g - theta' P theta / 2 plus a Gaussian prior of
// precision Pi and mean mu give the precision Q = P + Pi and the shift
// h = g + Pi mu; the conditional is N(Q^-1 h, Q^-1). Q is factored by
// Cholesky, never inverted, so a direction the data carry nothing about is
// held by the prior alone, and any proper prior gives a proper conditional.
#ifndef KESOL_DRIFT_CONDITIONAL_H
#define KESOL_DRIFT_CONDITIONAL_H

#include "kesol_arma.h"

#include <string>

namespace kesol {

struct DriftConditional {
  arma::mat R;     // upper Cholesky factor of Q, Q = R' R
  arma::vec mean;  // Q^-1 h
  arma::vec w;     // R^-T h, so that h' Q^-1 h = w' w
  double log_det = 0;  // log |Q|
  // R failed the condition check of the solves (estimated reciprocal
  // condition below the machine epsilon) but passes it once its columns are
  // scaled to unit length: the precisions of the parameters differ by more
  // than about 32 orders of magnitude (the run counts these).
  bool rescaled = false;
};

// Factors Q = P + prec (prec empty: a flat prior) and solves for the mean;
// false when Q is not positive definite or is near-singular (its factor,
// columns scaled to unit length, has a reciprocal condition below the
// machine epsilon).
bool drift_conditional(const arma::mat& P, const arma::vec& g, const arma::mat& prec,
                       const arma::vec& shift, DriftConditional& out);

// T^-1 b for a triangular T (lower or upper), by back substitution without
// a condition check (drift_conditional() has made it).
arma::vec triangular_solve(const arma::mat& T, const arma::vec& b, bool lower);

// A draw from the conditional: mean + R^-1 z, z standard normal (p deviates).
arma::vec draw_drift_conditional(const DriftConditional& c);

// The 1-based positions of the parameters on which P (the data's
// information) is singular, as "theta1, theta3": the entries of its null
// directions above a tenth of their largest.
std::string unidentified_parameters(const arma::mat& P);

// Refuses a flat prior on a direction the data do not identify, naming the
// parameters.
[[noreturn]] void refuse_flat_unidentified(const arma::mat& P);

}  // namespace kesol

#endif
