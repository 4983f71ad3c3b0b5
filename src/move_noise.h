// Observations with error: an entry measured with error has an unknown
// state x there, sampled like a value not observed, and its measurement
// adds N(y | x, tau_d^2) to the target. The moves of those states combine
// their Gaussian Wiener part with the measurement (move_points.cpp); tau_d,
// when free, has a slice step of its conditional and a non-centred move
// (move_noise_sd.cpp). Engine units only.
#ifndef KESOL_MOVE_NOISE_H
#define KESOL_MOVE_NOISE_H

#include "engine_state.h"

#include <string>

namespace kesol {

// The measured entries of one series from its input (set-up).
void read_measured(SeriesPath& sp, const SeriesInput& in, const std::string& where);
// The measurement model of the run, after the series are set up.
void set_up_measurements(SeriesState& st, const SeriesProblem& pb);

// When entry (j, d) of a series is measured, replaces the Gaussian N(mean,
// var) of its standardized state by its product with the measurement's
// density in that state (normalized) and returns true; else false.
bool with_measurement(const SeriesState& st, const SeriesPath& sp, arma::uword j, arma::uword d,
                      double& mean, double& var);

// The moves of the free tau_d: a slice step of tau_d given the states, then
// the non-centred move. Runs after the path moves.
void update_measurement_sd(SeriesState& st);

}  // namespace kesol

#endif
