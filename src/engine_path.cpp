// The path of a series: segment rebuilds, likelihood ratios of stretches of
// intervals, and the order of the path and latent moves within an iteration.
// Where every interval involved has the same length and grid, the arithmetic
// is Estfun's own, so that such data give its draws to the last bit.
#include "engine_path.h"

#include "likelihood.h"

#include <cmath>

namespace kesol {

void rebuild(const SeriesPath& sp, arma::mat& target, arma::uword row0, arma::uword i,
             const double* a, const double* b, arma::uword rows) {
  const arma::uword base = sp.row[i], m = sp.m[i];
  const arma::uword count = rows == 0 ? m : rows;
  const double last = static_cast<double>(m - 1);
  for (arma::uword d = 0; d < 2; ++d) {
    const double* nz = sp.noise.colptr(d) + base;
    double* out = target.colptr(d) + row0;
    for (arma::uword k = 0; k < count; ++k) {
      const double wk = static_cast<double>(k) / last;
      out[k] = (nz[k] + (1 - wk) * a[d]) + wk * b[d];
    }
  }
}

void rebuild_from(const SeriesPath& sp, arma::mat& target, const arma::mat& y, arma::uword i) {
  double a[2], b[2];
  get_row(y, i, a);
  get_row(y, i + 1, b);
  rebuild(sp, target, sp.row[i], i, a, b);
}

// Log likelihood ratio of intervals i0 .. i1 of a series, read from `y` at
// row `first` on. One sum over the whole stretch when its intervals are
// alike, else the sum of the intervals' own.
double radon_span(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                  arma::uword first, arma::uword i0, arma::uword i1, const double* th,
                  const double* s) {
  bool alike = true;
  for (arma::uword i = i0 + 1; i <= i1 && alike; ++i) {
    alike = sp.delta[i] == sp.delta[i0] && sp.m[i] == sp.m[i0];
  }
  if (alike) {
    const arma::uword rows = sp.row[i1 + 1] - sp.row[i0] + 1;
    const double span = i1 == i0 + 1 ? sp.delta[i0] + sp.delta[i0]
                                     : sp.delta[i0] * static_cast<double>(i1 - i0 + 1);
    return radon_state(st, y, first, rows, th, s, span);
  }
  double out = 0;
  for (arma::uword i = i0; i <= i1; ++i) {
    out += radon_state(st, y, first + (sp.row[i] - sp.row[i0]), sp.m[i], th, s, sp.delta[i]);
  }
  return out;
}

// Writes accepted standardized values of the missing coordinates at time j.
void set_latent(const SeriesState& st, SeriesPath& sp, arma::uword j, const double* y) {
  if (st.correlated) {
    // x = F y moves every latent entry of the row; observed ones stay as given.
    double x[2];
    unstandardize_corr(y, st.sigma, x);
    for (arma::uword d = 0; d < 2; ++d) {
      sp.path(sp.row[j], d) = y[d];
      if (!sp.observed(j, d)) sp.obs(j, d) = x[d];
    }
    return;
  }
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(j, d)) continue;
    sp.path(sp.row[j], d) = y[d];
    sp.obs(j, d) = unstandardize(y[d], st.sigma[d], st.cir);
  }
}

void refresh_series_path(const SeriesState& st, SeriesPath& sp) {
  standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.path, sp.std_obs, i);
}

double series_radon(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                    const double* theta, const double* sigma) {
  if (sp.uniform) {
    const double span = sp.delta[0] * static_cast<double>(sp.n - 1);
    return radon_state(st, y, 0, sp.L, theta, sigma, span);
  }
  return radon_span(st, sp, y, 0, 0, sp.n - 2, theta, sigma);
}

void update_series_path(SeriesState& st, arma::uword s, arma::uword interval_offset,
                        arma::uword latent_offset) {
  SeriesPath& sp = st.series[s];
  standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) {
    segment_move(st, sp, i, st.path_acc[interval_offset + i]);
  }
  if (!sp.has_latent) return;
  // Interior times in increasing order, then the first, then the last.
  arma::uword k = 0;
  const arma::uword K = sp.latent_times.size();
  arma::uword first_slot = K, last_slot = K;
  for (k = 0; k < K; ++k) {
    const arma::uword j = sp.latent_times[k];
    if (j == 0) {
      first_slot = k;
    } else if (j == sp.n - 1) {
      last_slot = k;
    } else {
      point_interior(st, sp, j, st.point_acc[latent_offset + k]);
    }
  }
  if (first_slot < K) point_first(st, sp, st.point_acc[latent_offset + first_slot]);
  if (last_slot < K) point_last(st, sp, st.point_acc[latent_offset + last_slot]);
  if (st.block_size > 0) {
    for (const SeriesPath::Window& w : sp.windows[st.parity]) block_move(st, sp, w);
  }
  // An accepted point move writes only its own grid row; the drift update
  // must see the whole path that the moves left.
  refresh_series_path(st, sp);
}

void write_grid_coordinate(const SeriesState& st, SeriesPath& sp, arma::uword d, const double* x,
                           bool values) {
  for (arma::uword j = 0; j < sp.n && values; ++j) {
    if (!sp.observed(j, d)) sp.obs(j, d) = x[sp.row[j]];
  }
  const double inv = 1 / st.sigma[d];
  double* nz = sp.noise.colptr(d);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) {
    const arma::uword base = sp.row[i], m = sp.m[i];
    const double a = x[base] * inv, e = x[base + m - 1] * inv;
    const double last = static_cast<double>(m - 1);
    nz[base] = 0;
    for (arma::uword k = 1; k + 1 < m; ++k) {
      const double w = static_cast<double>(k) / last;
      nz[base + k] = x[base + k] * inv - ((1 - w) * a + w * e);
    }
    nz[base + m - 1] = 0;
  }
}

}  // namespace kesol
