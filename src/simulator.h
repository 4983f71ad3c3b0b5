// Forward simulation of one path: exact transitions for a full-rank "OU"
// drift, Euler steps otherwise.
#ifndef KESOL_SIMULATOR_H
#define KESOL_SIMULATOR_H

#include "kesol_arma.h"

#include <string>

namespace kesol {

// Path or every k-th point of it (k = trunc(thinning)), N = numPoints rows
// (N_real is numPoints read as a double). The seeding request is made by the
// caller before this runs; this validates its arguments before any draw.
arma::mat simulate_path(double numPointsReal, int numPoints, const arma::mat& startPoint,
                        double timeStep, const arma::mat& theta,
                        const arma::cx_mat& diffFactor, double thinning,
                        std::string model);

// Inverse of the top-left 2 x 2 block of A; an unchanged copy when its
// determinant is exactly zero.
arma::cx_mat invComp(arma::cx_mat A);

}  // namespace kesol

#endif
