// The latent-point moves under correlated Brownian motions (y = F^-1 x, F the
// lower Cholesky factor of Sigma). The Wiener part of the target at time j,
// as a density of the row x_j, is Gaussian N(mu, v Sigma) (a bridge between
// the neighbours, or a Brownian step from the one neighbour at a series' end);
// the Jacobian of x -> y is a constant there. With both entries latent it is
// N(F^-1 mu, v I) in y, and each standardized entry is proposed as in the
// diagonal case. With one entry d latent and o observed, it is the
// conditional
//   x_d | x_o ~ N(mu_d + Sigma_do / Sigma_oo (x_o - mu_o), v Sigma_dd (1 - rho^2)),
// and x_d is proposed by the autoregressive step around it. Either proposal
// leaves that Gaussian invariant and is reversible with respect to it, so the
// log ratio is the likelihood ratio of the intervals touched, plus the start
// prior's ratio (on z_d = x_d(0) / s_d) at a series' first time.
// Draws: one deviate per latent entry (x1 before x2), then one uniform.
#include "engine_path.h"
#include "gaussian.h"
#include "likelihood.h"

#include <cmath>

namespace kesol {

namespace {

// The proposed standardized row at time j: `mu` is the Gaussian's mean in x,
// v its scale (Sigma v), corr the share kept of the current deviation.
void propose_row(const SeriesState& st, const SeriesPath& sp, arma::uword j, const double* mu,
                 double v, double corr, double* y_new) {
  const double* s = st.sigma;
  const double fresh = std::sqrt(1 - corr * corr);
  const bool l1 = !sp.observed(j, 0), l2 = !sp.observed(j, 1);
  if (l1 && l2) {
    double c[2];
    standardize_corr(mu, s, c);
    for (arma::uword d = 0; d < 2; ++d) {
      const double z = mvrnorm_1(0.0, v);
      y_new[d] = (c[d] + corr * (sp.std_obs(j, d) - c[d])) + fresh * z;
    }
    return;
  }
  const arma::uword d = l1 ? 0 : 1, o = 1 - d;
  const double cov = s[2] * s[0] * s[1];
  const double var_o = s[o] * s[o];
  const double mean = mu[d] + (cov / var_o) * (sp.obs(j, o) - mu[o]);
  const double var = v * (s[d] * s[d]) * (1 - s[2] * s[2]);
  const double z = mvrnorm_1(0.0, var);
  double x[2] = {sp.obs(j, 0), sp.obs(j, 1)};
  x[d] = (mean + corr * (x[d] - mean)) + fresh * z;
  standardize_corr(x, s, y_new);
}

double start_prior(const SeriesState& st, const SeriesPath& sp, const double* y) {
  double out = 0;
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double e = diag_scaled_corr(y, st.sigma, d) - st.start_mean[d];
    out += -(e * e) * (0.5 / st.start_var[d]);
  }
  return out;
}

}  // namespace

void point_interior_corr(SeriesState& st, SeriesPath& sp, arma::uword j, int& acc) {
  standardize_series_rows(st, sp.obs, sp.std_obs, j - 1, j + 1, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, j - 1);
  rebuild_from(sp, sp.path, sp.std_obs, j);
  const double da = sp.delta[j - 1], db = sp.delta[j];
  const double v = (da * db) / (da + db);
  double mu[2];
  for (arma::uword d = 0; d < 2; ++d) {
    mu[d] = (db * sp.obs(j - 1, d) + da * sp.obs(j + 1, d)) / (da + db);
  }
  double mid[2];
  propose_row(st, sp, j, mu, v, st.point_corr, mid);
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

// At an end, the Gaussian is the Brownian step N(x_k, delta Sigma) from the
// neighbour k; at the first time the start prior's ratio enters too.
void point_end_corr(SeriesState& st, SeriesPath& sp, bool first, int& acc) {
  const arma::uword j = first ? 0 : sp.n - 1, k = first ? 1 : sp.n - 2;
  const arma::uword i = first ? 0 : sp.n - 2;  // the interval
  standardize_series_rows(st, sp.obs, sp.std_obs, i, i + 1, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, i);
  const double mu[2] = {sp.obs(k, 0), sp.obs(k, 1)};
  double y_new[2];
  propose_row(st, sp, j, mu, sp.delta[i], st.end_corr, y_new);
  double a[2], b[2];
  get_row(sp.std_obs, i, a);
  get_row(sp.std_obs, i + 1, b);
  (first ? a : b)[0] = y_new[0];
  (first ? a : b)[1] = y_new[1];
  rebuild(sp, scratch(st).prop_path, 0, i, a, b);
  const double* th = st.theta.memptr();
  const double cur = radon_state(st, sp.path, sp.row[i], sp.m[i], th, st.sigma, sp.delta[i]);
  const double prop = radon_state(st, scratch(st).prop_path, 0, sp.m[i], th, st.sigma, sp.delta[i]);
  double prior = 0;
  if (first) {
    const double y_cur[2] = {sp.std_obs(0, 0), sp.std_obs(0, 1)};
    prior = start_prior(st, sp, y_new) - start_prior(st, sp, y_cur);
  }
  const bool ok = accept(prior + (prop - cur));
  if (ok) set_latent(st, sp, j, y_new);
  acc = ok ? 1 : 0;
}

}  // namespace kesol
