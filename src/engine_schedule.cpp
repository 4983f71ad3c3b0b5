// The units of an iteration of a run on streams. A path unit holds the
// times j0 .. j1 - 1 of a series and runs, in this order, the segment moves
// of the intervals starting there, the latent-point moves at those times
// (interior times in increasing order, then the series' first, then its
// last time) and the block windows starting there. The units of one colour
// (every other unit of every series) touch disjoint rows and run in
// parallel; the even colour goes first. Each unit draws from the stream of
// (chain seed, iteration, colour, unit), so its draws are the same whatever
// thread runs it. Any fixed order of moves that each leave the posterior
// invariant leaves it invariant, so the colour order is as valid a scan as
// the serial one.
#include "engine_schedule.h"

#include "bridge.h"
#include "engine_path.h"
#include "likelihood.h"

#include <algorithm>

namespace kesol {

double sum_over_units(SeriesState& st, const std::function<double(const WorkUnit&)>& f) {
  std::vector<double>& part = st.unit_sums;
  part.assign(st.sum_units.size(), 0.0);
  for_units(st, st.sum_units.size(), [&](std::size_t u) { part[u] = f(st.sum_units[u]); });
  double out = 0;
  for (double v : part) out += v;
  return out;
}

namespace {

// Both colours' units, the even ones first: a partition of every series' times.
const WorkUnit& any_unit(const SeriesState& st, std::size_t u) {
  const std::size_t n0 = st.units[0].size();
  return u < n0 ? st.units[0][u] : st.units[1][u - n0];
}

std::size_t unit_count(const SeriesState& st) { return st.units[0].size() + st.units[1].size(); }

// Rows of interval i a unit writes: all but its last row, which is the next
// interval's first, except for a series' last interval.
arma::uword own_rows(const SeriesPath& sp, arma::uword i) {
  return i + 2 == sp.n ? sp.m[i] : sp.m[i] - 1;
}

void path_unit(SeriesState& st, const WorkUnit& u) {
  SeriesPath& sp = st.series[u.s];
  const arma::uword n = sp.n;
  standardize_series_rows(st, sp.obs, sp.std_obs, u.j0, std::min(u.j1, n - 1), st.sigma);
  const arma::uword io = st.interval_offset[u.s], lo = st.latent_offset[u.s];
  for (arma::uword i = u.j0; i < u.j1 && i + 1 < n; ++i) segment_move(st, sp, i, st.path_acc[io + i]);
  if (sp.has_latent) {
    const std::vector<arma::uword>& lt = sp.latent_times;
    const arma::uword k0 = std::lower_bound(lt.begin(), lt.end(), u.j0) - lt.begin();
    const arma::uword k1 = std::lower_bound(lt.begin(), lt.end(), u.j1) - lt.begin();
    arma::uword first_slot = k1, last_slot = k1;
    for (arma::uword k = k0; k < k1; ++k) {
      const arma::uword j = lt[k];
      if (j == 0) {
        first_slot = k;
      } else if (j == n - 1) {
        last_slot = k;
      } else {
        point_interior(st, sp, j, st.point_acc[lo + k]);
      }
    }
    if (first_slot < k1) point_first(st, sp, st.point_acc[lo + first_slot]);
    if (last_slot < k1) point_last(st, sp, st.point_acc[lo + last_slot]);
  }
  if (st.block_size > 0) {
    const std::vector<SeriesPath::Window>& all = sp.windows[st.parity];
    for (arma::uword w : u.windows[st.parity]) block_move(st, sp, all[w]);
  }
}

}  // namespace

void draw_first_noise(SeriesState& st, const std::vector<char>& fresh) {
  const std::size_t n = unit_count(st);
  for_units(st, n, [&](std::size_t u) {
    const WorkUnit& w = any_unit(st, u);
    if (!fresh[w.s]) return;
    SeriesPath& sp = st.series[w.s];
    RandomStream rs(st.seed, st.iteration, unit_key(StreamKind::first_noise, 0, u));
    StreamScope scope(&rs);
    MoveScratch& sc = scratch(st);
    for (arma::uword i = w.j0; i < w.j1 && i + 1 < sp.n; ++i) {
      standard_bridge_into(sc.bridge, sc.bridge_z, sp.m[i], sp.delta[i]);
      const arma::uword rows = own_rows(sp, i);
      for (arma::uword d = 0; d < 2; ++d) {
        for (arma::uword k = 0; k < rows; ++k) sp.noise(sp.row[i] + k, d) = sc.bridge(k, d);
      }
    }
  });
}

void rebuild_all(SeriesState& st, const arma::mat SeriesPath::*y, arma::mat SeriesPath::*path) {
  for_units(st, unit_count(st), [&](std::size_t u) {
    const WorkUnit& w = any_unit(st, u);
    SeriesPath& sp = st.series[w.s];
    const arma::mat& yy = sp.*y;
    double a[2], b[2];
    for (arma::uword i = w.j0; i < w.j1 && i + 1 < sp.n; ++i) {
      get_row(yy, i, a);
      get_row(yy, i + 1, b);
      rebuild(sp, sp.*path, sp.row[i], i, a, b, own_rows(sp, i));
    }
  });
}

void standardize_all(SeriesState& st, arma::mat SeriesPath::*y, const double* s) {
  for_units(st, st.sum_units.size(), [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u];
    SeriesPath& sp = st.series[w.s];
    standardize_series_rows(st, sp.obs, sp.*y, w.j0, w.j1 - 1, s);
  });
}

void standardize_and_rebuild_all(SeriesState& st, arma::mat SeriesPath::*y,
                                 arma::mat SeriesPath::*path, const double* s) {
  standardize_all(st, y, s);
  rebuild_all(st, y, path);
}

void update_paths_scheduled(SeriesState& st) {
  for (int colour = 0; colour < 2; ++colour) {
    const std::vector<WorkUnit>& list = st.units[colour];
    for_units(st, list.size(), [&](std::size_t u) {
      RandomStream rs(st.seed, st.iteration, unit_key(StreamKind::path, colour, u));
      StreamScope scope(&rs);
      path_unit(st, list[u]);
    });
  }
  // An accepted point move writes only its own grid row; the drift update
  // must see the whole path that the moves left.
  standardize_and_rebuild_all(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
}

double total_radon_scheduled(SeriesState& st, const arma::mat SeriesPath::*path,
                             const double* theta, const double* sigma) {
  return sum_over_units(st, [&](const WorkUnit& w) {
    const SeriesPath& sp = st.series[w.s];
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    if (i1 <= w.j0) return 0.0;
    return radon_span(st, sp, sp.*path, sp.row[w.j0], w.j0, i1 - 1, theta, sigma);
  });
}

double total_transition_scheduled(SeriesState& st, const arma::mat SeriesPath::*y) {
  return sum_over_units(st, [&](const WorkUnit& w) {
    const SeriesPath& sp = st.series[w.s];
    const arma::mat& yy = sp.*y;
    double part = 0;
    for (arma::uword i = w.j0; i < w.j1 && i + 1 < sp.n; ++i) {
      const double d0 = yy(i + 1, 0) - yy(i, 0);
      const double d1 = yy(i + 1, 1) - yy(i, 1);
      part += (d0 * d0 + d1 * d1) * (-1 / (sp.delta[i] + sp.delta[i]));
    }
    return part;
  });
}

}  // namespace kesol
