// The moves of the latent values at one observation time: interior times,
// a series' first and its last time. Each moves every missing coordinate at
// that time together and is scored on the one or two intervals it touches.
#include "engine_path.h"
#include "gaussian.h"
#include "likelihood.h"
#include "move_noise.h"

#include <cmath>

namespace kesol {

namespace {

// Proposal at a series' first or last time: y' = c + rho (y - c) + sqrt(1 -
// rho^2) e, e ~ N(0, delta), with c the neighbour's value, which leaves the
// Brownian transition law N(c, delta) invariant; rho = 0 (the default) is the
// independence proposal N(c, delta), drawn exactly as Estfun draws it.
double end_proposal(const SeriesState& st, double c, double y, double delta) {
  const double rho = st.end_corr;
  if (rho == 0) return mvrnorm_1(c, delta);
  return (c + rho * (y - c)) + std::sqrt(1 - rho * rho) * mvrnorm_1(0.0, delta);
}

}  // namespace

// The test of a proposal `mid` (standardized) at an interior time j whose
// proposal density cancels against the bridge law: the two intervals around
// j rebuilt through it and scored by the likelihood ratio of the drift.
void accept_interior_row(SeriesState& st, SeriesPath& sp, arma::uword j, const double* mid,
                         int& acc) {
  double before[2], after[2];
  get_row(sp.std_obs, j - 1, before);
  get_row(sp.std_obs, j + 1, after);
  rebuild(sp, scratch(st).prop_path, 0, j - 1, before, mid);
  rebuild(sp, scratch(st).prop_path, sp.m[j - 1] - 1, j, mid, after);

  const double* th = st.theta.memptr();
  const double cur = radon_span(st, sp, sp.path, sp.row[j - 1], j - 1, j, th, st.sigma);
  const double prop = radon_span(st, sp, scratch(st).prop_path, 0, j - 1, j, th, st.sigma);
  const bool ok = accept(prop - cur);
  if (ok) set_latent(st, sp, j, mid);
  acc = ok ? 1 : 0;
}

// Interior time j: each missing coordinate is proposed by an autoregressive
// step around the Brownian-bridge mean of its neighbours, which keeps the
// bridge law N(mean, da db / (da + db)) of the standardized value invariant;
// the target's Wiener part at j is that law, so only the likelihood ratio of
// the two intervals enters. A value measured with error is proposed the same
// way around the product of that law with its measurement (with_measurement),
// which is the target's Gaussian part at j; again only the likelihood ratio
// remains.
void point_interior(SeriesState& st, SeriesPath& sp, arma::uword j, int& acc) {
  if (st.correlated) {
    point_interior_corr(st, sp, j, acc);
    return;
  }
  standardize_series_rows(st, sp.obs, sp.std_obs, j - 1, j + 1, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, j - 1);
  rebuild_from(sp, sp.path, sp.std_obs, j);
  const double da = sp.delta[j - 1], db = sp.delta[j];
  const bool equal = da == db;
  const double var = equal ? 0.5 * da : (da * db) / (da + db);
  const double rho = st.point_corr;
  double mid[2];
  get_row(sp.std_obs, j, mid);
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(j, d)) continue;
    double mean_d = 0, var_d = var;
    if (sp.has_measured) {
      mean_d = (db * sp.std_obs(j - 1, d) + da * sp.std_obs(j + 1, d)) / (da + db);
      if (with_measurement(st, sp, j, d, mean_d, var_d)) {
        const double z = mvrnorm_1(0.0, var_d);
        mid[d] = ((1 - rho) * mean_d + rho * sp.std_obs(j, d)) + std::sqrt(1 - rho * rho) * z;
        continue;
      }
    }
    const double z = mvrnorm_1(0.0, var);
    const double yp = sp.std_obs(j - 1, d), yn = sp.std_obs(j + 1, d);
    const double centre = equal ? (1 - rho) * 0.5 * (yn + yp)
                                : (1 - rho) * ((db * yp + da * yn) / (da + db));
    mid[d] = (centre + rho * sp.std_obs(j, d)) + std::sqrt(1 - rho * rho) * z;
  }
  accept_interior_row(st, sp, j, mid, acc);
}

// First time: the proposal above (independence: N(y_d(1), delta_0)) for each missing
// coordinate, which is the Brownian transition density from the neighbour;
// it cancels against the target's, leaving the likelihood ratio and the
// Gaussian start prior of the standardized value. A measured value has that
// density times its measurement's as the proposal's invariant law, and the
// target the same factor: the ratio is unchanged.
void point_first(SeriesState& st, SeriesPath& sp, int& acc) {
  if (st.correlated) {
    point_end_corr(st, sp, true, acc);
    return;
  }
  standardize_series_rows(st, sp.obs, sp.std_obs, 0, 1, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, 0);
  double first[2], next[2];
  get_row(sp.std_obs, 0, first);
  get_row(sp.std_obs, 1, next);
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    double c = sp.std_obs(1, d), v = sp.delta[0];
    with_measurement(st, sp, 0, d, c, v);
    first[d] = end_proposal(st, c, sp.std_obs(0, d), v);
  }
  rebuild(sp, scratch(st).prop_path, 0, 0, first, next);
  const double* th = st.theta.memptr();
  const double cur = radon_state(st, sp.path, 0, sp.m[0], th, st.sigma, sp.delta[0]);
  const double prop = radon_state(st, scratch(st).prop_path, 0, sp.m[0], th, st.sigma, sp.delta[0]);
  const double u = unif01();
  double prior_cur = 0, prior_new = 0;
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double h = 0.5 / st.start_var[d];
    const double dy = sp.path(0, d) - st.start_mean[d];
    const double dn = first[d] - st.start_mean[d];
    prior_cur += (dy * dy) * h;
    prior_new += (dn * dn) * h;
  }
  const bool ok = std::log(u) < prior_cur + ((prop - prior_new) - cur);
  if (ok) set_latent(st, sp, 0, first);
  acc = ok ? 1 : 0;
}

// Last time: independence proposal N(y_d(n - 2), delta_{n-2}), the Brownian
// transition from the neighbour (times the measurement's density for a
// measured value, as at the first time); only the likelihood ratio remains.
void point_last(SeriesState& st, SeriesPath& sp, int& acc) {
  if (st.correlated) {
    point_end_corr(st, sp, false, acc);
    return;
  }
  const arma::uword j = sp.n - 1;
  standardize_series_rows(st, sp.obs, sp.std_obs, j - 1, j, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, j - 1);
  double prev[2], last[2];
  get_row(sp.std_obs, j - 1, prev);
  get_row(sp.std_obs, j, last);
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(j, d)) continue;
    double c = sp.std_obs(j - 1, d), v = sp.delta[j - 1];
    with_measurement(st, sp, j, d, c, v);
    last[d] = end_proposal(st, c, sp.std_obs(j, d), v);
  }
  rebuild(sp, scratch(st).prop_path, 0, j - 1, prev, last);
  const double* th = st.theta.memptr();
  const double cur = radon_state(st, sp.path, sp.row[j - 1], sp.m[j - 1], th, st.sigma, sp.delta[j - 1]);
  const double prop = radon_state(st, scratch(st).prop_path, 0, sp.m[j - 1], th, st.sigma, sp.delta[j - 1]);
  const bool ok = accept(prop - cur);
  if (ok) set_latent(st, sp, j, last);
  acc = ok ? 1 : 0;
}

}  // namespace kesol
