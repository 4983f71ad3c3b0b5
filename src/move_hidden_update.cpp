// The hidden-coordinate moves of one iteration (move_hidden.h): once per
// run, which coordinates they run for and their scratch; then, for each such
// coordinate, the translation, the scaling and the sign flip.
#include "move_hidden_target.h"

#include "num_linalg.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kesol {

namespace {

// Which moves run for each coordinate, and its values not observed.
void choose_moves(SeriesState& st) {
  HiddenMoveData& h = st.hidden;
  const bool usable = !st.cir && st.drift_free && st.fixed_drift.empty() &&
                      (st.drift_method == 0 || st.drift_method == 1);
  for (arma::uword d = 0; d < 2; ++d) {
    bool some = false, every = true;
    double count = 0;
    // A coordinate measured with error anywhere is left alone: the
    // transforms would move its measured states, whose measurement the
    // collapsed target does not score.
    bool measured = false;
    for (const SeriesPath& sp : st.series) {
      bool all = true;
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (sp.observed(j, d)) {
          all = false;
        } else {
          count += 1;
        }
        measured = measured || sp.is_measured(j, d);
      }
      some = some || all;
      every = every && all;
    }
    some = some && !measured;
    every = every && !measured;
    bool sigma_free = true;
    for (const FixedValue& f : st.fixed_diff) sigma_free = sigma_free && f.index != d;
    h.move[d] = usable && some;
    // With correlated Brownian motions the flip takes rho to -rho: not
    // with rho held at a value other than 0.
    h.flip[d] = usable && every && (!st.correlated || st.rho_free || st.sigma[2] == 0);
    h.scale[d] = h.move[d] && sigma_free;
    h.latent_count[d] = count;
  }
}

// A run on streams: the coefficients of every sum unit, and each worker's
// scratch for the rows of the longest unit.
void allocate_unit_scratch(SeriesState& st) {
  HiddenMoveData& h = st.hidden;
  const std::size_t p = st.p;
  const std::size_t K = kChannels;
  h.unit_coef.assign(st.sum_units.size(), std::vector<double>(3 * K * (p * p + p + 1), 0.0));
  arma::uword rows = 2;
  for (const WorkUnit& w : st.sum_units) {
    const SeriesPath& sp = st.series[w.s];
    rows = std::max(rows, (w.j1 == sp.n ? sp.L : sp.row[w.j1] + 1) - sp.row[w.j0]);
  }
  h.work.resize(st.threads);
  for (HiddenScratch& hs : h.work) {
    hs.xa.assign(rows, 0.0);
    hs.xe.assign(rows, 0.0);
    hs.xb.assign(rows, 0.0);
    hs.b0.assign(2 * (p + 1), 0.0);
    hs.b1.assign(2 * (p + 1), 0.0);
    hs.nz0.assign(p, 0);
    hs.nz1.assign(p, 0);
    hs.nz2.assign(p, 0);
    hs.nz3.assign(p, 0);
    hs.acc.assign(3 * K * (p * p + p + 1) + 8, 0.0);  // 8 more: its last line is its own
  }
}

// The scratch of the targets and the family passes, sized once for the
// longest series.
void allocate_scratch(SeriesState& st) {
  HiddenMoveData& h = st.hidden;
  arma::uword max_n = 2, max_L = 2;
  for (const SeriesPath& sp : st.series) {
    max_n = std::max(max_n, sp.n);
    max_L = std::max(max_L, sp.L);
  }
  const std::size_t p = st.p;
  h.y.zeros(max_n, 2);
  h.x.zeros(max_L, 2);
  h.xb.zeros(max_L);
  h.Q.assign(p * p, 0.0);
  h.h.assign(p, 0.0);
  h.basis0.assign(2 * (p + 1), 0.0);
  h.basis1.assign(2 * (p + 1), 0.0);
  h.nonzero0.assign(p, 0);
  h.nonzero1.assign(p, 0);
  h.nonzero2.assign(p, 0);
  h.nonzero3.assign(p, 0);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < kChannels; ++k) {
      h.coef_P[i][k].assign(p * p, 0.0);
      h.coef_g[i][k].assign(p, 0.0);
    }
  }
  if (st.streams) allocate_unit_scratch(st);
}

void prepare_hidden_moves(SeriesState& st) {
  HiddenMoveData& h = st.hidden;
  h.ready = true;
  choose_moves(st);
  // The drift conditional takes the information form only where these moves
  // run, so that other data keep the interweaving kernel's draws
  // (correlated runs always take it).
  st.precision_drift = st.correlated || (st.precision_drift && (h.move[0] || h.move[1]));
  if (h.move[0] || h.move[1]) allocate_scratch(st);
  if (st.drift_method == 1 && (h.move[0] || h.move[1])) {
    if (st.drift_prior_prec.is_empty()) st.drift_prior_prec = inverse(st.drift_prior_cov);
    if (st.drift_prior_shift.is_empty()) {
      st.drift_prior_shift = solve_system(st.drift_prior_cov, st.drift_prior_mean.t());
    }
  }
}

}  // namespace

// The moves change only the rows, sigma and the noise's sign of coordinate
// d (what the next family and the targets read; the other coordinate's path
// is unchanged); the grid paths are rebuilt once, after d's last move.
void update_hidden_coordinate(SeriesState& st) {
  if (!st.hidden.ready) prepare_hidden_moves(st);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!st.hidden.move[d]) continue;
    prepare_family(st, d, true);
    double f = family_log_target(st, d, true, 0.0);
    if (!std::isfinite(f)) continue;
    bool moved = move_hidden_shift(st, d, f) != 0.0;
    if (st.hidden.scale[d] || st.hidden.flip[d]) {
      prepare_family(st, d, false);
      double a = 1;
      if (st.hidden.scale[d]) a = move_hidden_scale(st, d, f);
      moved = moved || a != 1.0;
      if (st.hidden.flip[d]) moved = move_hidden_flip(st, d, a, f) || moved;
    }
    if (moved) refresh_hidden_paths(st);
  }
}

}  // namespace kesol
