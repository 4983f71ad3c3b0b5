// Gaussian conditional of the drift parameters given a finely sampled path.
#ifndef KESOL_DRIFT_POSTERIOR_H
#define KESOL_DRIFT_POSTERIOR_H

#include "drift_models.h"
#include "kesol_arma.h"

#include <string>

namespace kesol {

// p x (p + 1): column 0 the mean P^-1 g, columns 1..p the covariance P^-1 of
// the Euler likelihood of `path` (n x 2, original scale, step dt) in theta.
arma::mat PostDistDrift(arma::mat path, double dt, double sigma1, double sigma2, int p,
                        std::string model);

// The same for any drift (p its parameter count), `path` with at least 2 rows
// and 2 columns.
arma::mat post_dist_drift(const arma::mat& path, double dt, double sigma1, double sigma2,
                          const DriftSpec& model);

}  // namespace kesol

#endif
