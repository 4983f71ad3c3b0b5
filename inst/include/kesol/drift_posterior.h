// Gaussian conditional of the drift parameters given a finely sampled path.
#ifndef KESOL_DRIFT_POSTERIOR_H
#define KESOL_DRIFT_POSTERIOR_H

#include "kesol_arma.h"

#include <string>

namespace kesol {

// p x (p + 1): column 0 the mean P^-1 g, columns 1..p the covariance P^-1 of
// the Euler likelihood of `path` (n x 2, original scale, step dt) in theta.
arma::mat PostDistDrift(arma::mat path, double dt, double sigma1, double sigma2, int p,
                        std::string model);

}  // namespace kesol

#endif
