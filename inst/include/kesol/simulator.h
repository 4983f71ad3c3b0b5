// Forward simulation of one path: exact transitions for a full-rank "OU"
// drift, Euler steps otherwise.
#ifndef KESOL_SIMULATOR_H
#define KESOL_SIMULATOR_H

#include "drift_models.h"
#include "kesol_arma.h"
#include "positive_step.h"
#include "pulse.h"

#include <functional>
#include <string>

namespace kesol {

// Path or every k-th point of it (k = trunc(thinning)), N = numPoints rows
// (N_real is numPoints read as a double); the exact transition always returns
// the whole path. The seeding request is made by the caller before this runs.
// Counts, thinning and the model name are refused before anything is drawn;
// sizes of startPoint, theta and diffFactor are checked after the increments,
// where the steps would meet them. A `pulse` hears of every draw and step;
// `scheme` says how the steps of "CIR" stay positive.
//
// `memory`, when given and every row is kept (trunc(thinning) == 1), gives
// the memory of the path (rows x 2 doubles, column-major) that the caller
// owns, such as the R matrix an entry returns; the path is written there and
// not copied, and an empty matrix is returned. It is asked for after the
// refusals of counts, thinning and model, before the first draw.
using PathMemory = std::function<double*(arma::uword rows)>;
arma::mat simulate_path(double numPointsReal, int numPoints, const arma::mat& startPoint,
                        double timeStep, const arma::mat& theta,
                        const arma::cx_mat& diffFactor, double thinning,
                        std::string model, Pulse* pulse = nullptr,
                        PositiveScheme scheme = PositiveScheme::none,
                        const PathMemory& memory = nullptr);

// Euler path of a user's drift with constant diffusion factor K: the
// increments are drawn first as for simulate_path, then every thinning-th
// of the numPoints rows is kept. Sizes are refused before anything is drawn.
arma::mat simulate_user_path(int numPoints, const arma::mat& startPoint, double timeStep,
                             const arma::mat& theta, const arma::cx_mat& diffFactor,
                             int thinning, const DriftSpec& model, Pulse* pulse = nullptr);

// Inverse of the top-left 2 x 2 block of A; an unchanged copy when its
// determinant is exactly zero.
arma::cx_mat invComp(arma::cx_mat A);

}  // namespace kesol

#endif
