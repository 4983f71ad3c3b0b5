// What the sigma moves share (move_sigma_common.cpp). Engine units only.
#ifndef KESOL_MOVE_SIGMA_H
#define KESOL_MOVE_SIGMA_H

#include "engine_state.h"

namespace kesol {

// Brownian transition term of the standardized observations `y` of a series:
// -sum |y(i + 1) - y(i)|^2 / (2 delta_i).
double log_transition(SeriesPath& sp, const arma::mat& y);

// `y` = the observations standardized under s, then every segment of `path`
// from the noise and `y`.
void standardize_and_rebuild(const SeriesState& st, SeriesPath& sp, arma::mat& y,
                             arma::mat& path, const double* s);

// The change-of-variables terms of one series in one form of the sigma move.
// The same for every series, `y` and `path` naming the members (over the
// units in a run on streams).
void standardize_and_rebuild_every(SeriesState& st, arma::mat SeriesPath::*y,
                                   arma::mat SeriesPath::*path, const double* s);

using SigmaJacobian = double (*)(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                                 const double* s);

// Log target of a sigma move with the standardized observations and paths
// held in std_obs/path (proposed: prop_obs/prop_full), with the Jacobian
// terms of the move's form: prior + Jacobian + transition + likelihood ratio,
// summed over series.
double sigma_log_target(SeriesState& st, bool proposed, const double* s, SigmaJacobian jac);

// After a diffusion move's decision: its kept state's transition and
// likelihood-ratio terms are those computed for it (st.path_terms).
void keep_path_terms(SeriesState& st, bool accepted);
// The log target of the current state (std_obs, under s) from those kept
// terms and its own prior and Jacobian terms: the same value as
// sigma_log_target(st, false, s, jac), without scoring the paths again.
double sigma_log_target_kept(SeriesState& st, const double* s, SigmaJacobian jac);

// The centred sigma move's change-of-variables terms (move_sigma_centred.cpp),
// and their share under correlated Brownian motions: the rho move holds the
// same variables fixed.
double sigma_jacobian_centred(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                              const double* s);
double correlated_terms(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                        const double* s);

}  // namespace kesol

#endif
