// The path of a series as the moves see it: segment rebuilds, the likelihood
// ratio of a stretch of intervals, the accepted latent values, and the moves
// of the path and of the latent values (one unit each: move_segment.cpp,
// move_points.cpp, move_block.cpp). Shared by the engine's units only.
#ifndef KESOL_ENGINE_PATH_H
#define KESOL_ENGINE_PATH_H

#include "engine_state.h"
#include "gaussian.h"
#include "likelihood.h"

#include <cmath>

namespace kesol {

// The Metropolis-Hastings test: one uniform u, accepted when log u is
// strictly below the log ratio (a NaN ratio rejects).
inline bool accept(double log_ratio) { return std::log(unif01()) < log_ratio; }

inline void standardize_series_rows(const SeriesState& st, const arma::mat& x, arma::mat& out,
                                    arma::uword r0, arma::uword r1, const double* s) {
  if (st.correlated) {
    standardize_rows_corr(x, out, r0, r1, s);
    return;
  }
  standardize_rows(x, out, r0, r1, s, st.cir);
}

// Log likelihood ratio of rows first .. first + n - 1 of a standardized
// path under the state's diffusion s (sigma1, sigma2 and, when correlated, rho).
inline double radon_state(const SeriesState& st, const arma::mat& y, arma::uword first,
                          arma::uword n, const double* th, const double* s, double span) {
  if (st.correlated) return radon_rows_corr(y, first, n, th, st.model, s[0], s[1], s[2], span);
  return radon_rows(y, first, n, th, st.model, s[0], s[1], span);
}

// Segment i of a series into `target` from row `row0`: noise plus the line
// from end values a to b; its first `rows` rows only when given.
void rebuild(const SeriesPath& sp, arma::mat& target, arma::uword row0, arma::uword i,
             const double* a, const double* b, arma::uword rows = 0);
// Segment i of a series into its own rows of `target`, between rows i and
// i + 1 of the standardized observations `y`.
void rebuild_from(const SeriesPath& sp, arma::mat& target, const arma::mat& y, arma::uword i);

// Log likelihood ratio of intervals i0 .. i1 of a series, read from `y` at
// row `first` on. One sum over the whole stretch when its intervals are
// alike, else the sum of the intervals' own.
double radon_span(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                  arma::uword first, arma::uword i0, arma::uword i1, const double* th,
                  const double* s);

// The test of a proposal `mid` of the standardized values at an interior
// time j, by the likelihood ratio of the two intervals around it (the
// proposal's density cancels against the bridge law); writes it if accepted.
void accept_interior_row(SeriesState& st, SeriesPath& sp, arma::uword j, const double* mid,
                         int& acc);

// Writes accepted standardized values of the missing coordinates at time j.
void set_latent(const SeriesState& st, SeriesPath& sp, arma::uword j, const double* y);

// Writes coordinate d's grid path x (original scale, one value per grid row)
// into the series: its values not observed (if `values`) and its bridge
// noise under st.sigma[d]. The moves that draw a whole path use it.
void write_grid_coordinate(const SeriesState& st, SeriesPath& sp, arma::uword d, const double* x,
                           bool values);

// The moves of one series' path and latent values; `acc` receives 1 for an
// accepted and 0 for a rejected proposal.
void segment_move(SeriesState& st, SeriesPath& sp, arma::uword i, int& acc);
void point_interior(SeriesState& st, SeriesPath& sp, arma::uword j, int& acc);
void point_first(SeriesState& st, SeriesPath& sp, int& acc);
void point_last(SeriesState& st, SeriesPath& sp, int& acc);
void block_move(SeriesState& st, SeriesPath& sp, const SeriesPath::Window& win);
// Their forms under correlated Brownian motions (move_points_corr.cpp).
void point_interior_corr(SeriesState& st, SeriesPath& sp, arma::uword j, int& acc);
void point_end_corr(SeriesState& st, SeriesPath& sp, bool first, int& acc);

}  // namespace kesol

#endif
