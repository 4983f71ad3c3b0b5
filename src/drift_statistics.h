// Sufficient statistics of the drift parameters in the Euler likelihood of a
// path piece on the original scale: log L(theta) = theta' g - theta' P theta / 2.
#ifndef KESOL_DRIFT_STATISTICS_H
#define KESOL_DRIFT_STATISTICS_H

#include "drift_models.h"
#include "kesol_arma.h"

namespace kesol {

// Adds to P (p x p) and g (p) the terms of the steps between rows
// first .. first + rows - 1 of `x` (L x 2), each of length dt, with diagonal
// diffusion (sigma1, sigma2) (times sqrt(x) for "CIR"). Allocates nothing
// per step.
void add_drift_statistics(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                          double sigma1, double sigma2, const DriftSpec& model, arma::mat& P,
                          arma::vec& g);

// The same with correlated Brownian motions (correlation rho): weights by
// the inverse of the full 2 x 2 covariance. Constant-diffusion models only.
void add_drift_statistics_corr(const arma::mat& x, arma::uword first, arma::uword rows,
                               double dt, double sigma1, double sigma2, double rho,
                               const DriftSpec& model, arma::mat& P, arma::vec& g);

}  // namespace kesol

#endif
