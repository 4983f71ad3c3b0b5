// Brownian bridges on a uniform time grid, pinned at both ends.
#ifndef KESOL_BRIDGE_H
#define KESOL_BRIDGE_H

#include "kesol_arma.h"
#include "pulse.h"

#include <functional>

namespace kesol {

// The bridge of the .Call entries: any dimension `dim`, general d x d factor
// F, increment covariance sd^2 F^T F. `before_draws`, when set, runs once the
// bridge and its first row are set up, before the first deviate (BBSim makes
// its seeding request there).
arma::mat bridge_sim(const arma::mat& startPoint, const arma::mat& endPoint,
                     double numPoints, const arma::mat& diffFactor, double endTime,
                     double startTime, int dim,
                     const std::function<void()>& before_draws = {},
                     Pulse* pulse = nullptr);

// The sampler's bridge: two coordinates, diagonal factor (sigma1, sigma2).
arma::mat BBSimInt(arma::mat startPoint, arma::mat endPoint, double numPoints,
                   double sigma1, double sigma2, double endTime, double startTime);

// Standard bridge from 0 to 0 with m rows over time span `span`, written into
// `out` (resized to m x 2 if needed) using `z` ((m - 1) x 2) as scratch: draws
// exactly what BBSimInt(zeros, zeros, m, 1, 1, span, 0) draws and gives the
// same values, without allocating once the buffers have their size.
void standard_bridge_into(arma::mat& out, arma::mat& z, arma::uword m, double span);

}  // namespace kesol

#endif
