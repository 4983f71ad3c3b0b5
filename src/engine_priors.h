// The Gaussian priors of the parameters, as the sampler's moves score them.
#ifndef KESOL_ENGINE_PRIORS_H
#define KESOL_ENGINE_PRIORS_H

#include "kesol_arma.h"

namespace kesol {

// Gaussian prior of the log diffusion coefficients: -0.5 (l - mu) S^-1 (l - mu)^T
// with l = (log s[0], log s[1]) and mu 1 x 2; the product with S^-1 is a solve.
double log_sigma_prior(const arma::mat& mu, const arma::mat& S, const double* s);
// (x - mu) solve(S, (x - mu)^T) for a 1 x p row x: the drift prior's quadratic form.
double drift_prior_quad(const arma::mat& mu, const arma::mat& S, const arma::mat& x);

}  // namespace kesol

#endif
