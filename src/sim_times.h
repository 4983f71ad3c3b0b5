// Forward simulation of one path observed at given, possibly irregular, times.
#ifndef KESOL_SIMULATOR_TIMES_H
#define KESOL_SIMULATOR_TIMES_H

#include "drift_models.h"
#include "kesol_arma.h"
#include "positive_step.h"
#include "pulse.h"

#include <string>

namespace kesol {

// The state at each of the n `times` (strictly increasing), starting from
// `start` (1 x 2) at times[0]. "OU" steps each interval with its exact
// transition (the drift matrix must have full rank and a basis of
// eigenvectors; the caller checks this); "OUa" (the "OU" drift), "CIR",
// "FHN" and "FHN5" take steps[i] equal Euler steps over interval i.
// `scheme` says how the steps of "CIR" stay positive; a `pulse` hears of
// every step. Draws, interval after interval: exact, one pair of paired-form deviates per
// interval; Euler, per step one randn_val() for x1, then one for x2.
arma::mat simulate_at_times(const arma::vec& times, const arma::uvec& steps,
                            const arma::mat& start, const arma::mat& theta,
                            const arma::mat& diffFactor, std::string model,
                            Pulse* pulse = nullptr,
                            PositiveScheme scheme = PositiveScheme::none);

// The same by Euler steps under a user's drift (constant diffusion).
arma::mat simulate_at_times(const arma::vec& times, const arma::uvec& steps,
                            const arma::mat& start, const arma::mat& theta,
                            const arma::mat& diffFactor, const DriftSpec& model,
                            Pulse* pulse = nullptr);

}  // namespace kesol

#endif
