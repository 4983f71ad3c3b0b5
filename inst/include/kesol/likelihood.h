// Log likelihood ratio of a standardized path under a model's drift, relative
// to driftless unit-diffusion motion (discretized Girsanov density).
#ifndef KESOL_LIKELIHOOD_H
#define KESOL_LIKELIHOOD_H

#include "drift_models.h"
#include "kesol_arma.h"

#include <string>

namespace kesol {

// 1 x 1 matrix holding the log likelihood ratio of `path` (N x 2, standardized
// coordinates) over `timeSpan`, drift of `model` with parameter row `theta`
// and diagonal diffusion (sigma1, sigma2).
arma::mat Radon(arma::mat path, arma::mat theta, double sigma1, double sigma2,
                double timeSpan, std::string model);

// The same value on rows first .. first + n - 1 of an L x 2 path, read in
// place. `theta` points at p values already checked for the model (which must
// be known, or a user's drift with constant diffusion); nothing is allocated,
// except once per call for a user's drift too large for the evaluator's
// buffer on the stack (UserDriftEval). With n >= 2, a zero sigma1 or sigma2 (for
// "CIR": a zero square) raises "solve(): solution not found"; n <= 1 gives 0.
double radon_rows(const arma::mat& path, arma::uword first, arma::uword n,
                  const double* theta, const DriftSpec& model, double sigma1, double sigma2,
                  double timeSpan);

}  // namespace kesol

namespace kesol {

// The same under correlated Brownian motions: the path standardized by the
// lower Cholesky factor F = [sigma1, 0; sigma2 rho, sigma2 sqrt(1 - rho^2)]
// (x = F y), h = F^-1 b(F y). Constant-diffusion models only; |rho| < 1.
double radon_rows_corr(const arma::mat& path, arma::uword first, arma::uword n,
                       const double* theta, const DriftSpec& model, double sigma1,
                       double sigma2, double rho, double timeSpan);

}  // namespace kesol

#endif
