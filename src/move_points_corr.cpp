// The latent-point moves under correlated Brownian motions (y = F^-1 x, F the
// lower Cholesky factor of Sigma). The Wiener part of the target at time j,
// as a density of the row x_j, is Gaussian N(mu, v Sigma) (a bridge between
// the neighbours, or a Brownian step from the one neighbour at a series' end);
// the Jacobian of x -> y is a constant there. The latent entries are
// proposed by an autoregressive step around their Gaussian law given the
// observed entry (times the density of their measurements, for values
// measured with error; propose_row), which leaves that law invariant and
// is reversible with respect to it, so the log ratio is the likelihood
// ratio of the intervals touched, plus the start prior's ratio (on
// z_d = x_d(0) / s_d) at a series' first time.
// Draws: one deviate per latent entry (x1 before x2), then one uniform.
#include "engine_path.h"
#include "gaussian.h"
#include "likelihood.h"
#include "move_noise.h"

#include <cmath>

namespace kesol {

namespace {

// The proposed standardized row at time j: `mu` is the Gaussian's mean in x,
// v its scale (Sigma v), corr the share kept of the current deviation. The
// latent entries L given the observed ones o have the Gaussian
//   N(m, C), m = mu_L + V_Lo V_oo^-1 (x_o - mu_o), C = V_LL - V_Lo V_oo^-1 V_oL,
// V = v Sigma; a latent entry measured with error (y = x + e, e ~ N(0,
// tau^2)) multiplies it by its measurement's density, which gives precision
// C^-1 + diag(1 / tau^2) and mean from C^-1 m + y / tau^2. The step
//   x_L' = m + corr (x_L - m) + sqrt(1 - corr^2) R' z,  R'R = C,
// leaves that Gaussian invariant and is reversible with respect to it.
void propose_row(const SeriesState& st, const SeriesPath& sp, arma::uword j, const double* mu,
                 double v, double corr, double* y_new) {
  const double* s = st.sigma;
  const double fresh = std::sqrt(1 - corr * corr);
  const bool l1 = !sp.observed(j, 0), l2 = !sp.observed(j, 1);
  const double V11 = v * s[0] * s[0], V22 = v * s[1] * s[1], V12 = v * s[2] * s[0] * s[1];
  double x[2] = {sp.obs(j, 0), sp.obs(j, 1)};
  // precision of the measurement of entry d at j (0 when none)
  auto meas_prec = [&](arma::uword d) {
    if (!sp.is_measured(j, d)) return 0.0;
    const double t = st.measurement.tau[d];
    return 1 / (t * t);
  };
  if (l1 && l2) {
    // C = V; with measurements, the 2 x 2 information form
    double P11 = V22 / (V11 * V22 - V12 * V12), P22 = V11 / (V11 * V22 - V12 * V12);
    double P12 = -V12 / (V11 * V22 - V12 * V12);
    double h1 = P11 * mu[0] + P12 * mu[1], h2 = P12 * mu[0] + P22 * mu[1];
    const double q1 = meas_prec(0), q2 = meas_prec(1);
    P11 += q1;
    P22 += q2;
    if (q1 > 0) h1 += q1 * sp.meas(j, 0);
    if (q2 > 0) h2 += q2 * sp.meas(j, 1);
    const double det = P11 * P22 - P12 * P12;
    const double C11 = P22 / det, C22 = P11 / det, C12 = -P12 / det;
    const double m1 = C11 * h1 + C12 * h2, m2 = C12 * h1 + C22 * h2;
    // lower Cholesky factor of C
    const double a = std::sqrt(C11), b = C12 / a, c = std::sqrt(C22 - b * b);
    const double z1 = randn_val(), z2 = randn_val();
    x[0] = (m1 + corr * (x[0] - m1)) + fresh * (a * z1);
    x[1] = (m2 + corr * (x[1] - m2)) + fresh * (b * z1 + c * z2);
    standardize_corr(x, s, y_new);
    return;
  }
  const arma::uword d = l1 ? 0 : 1, o = 1 - d;
  const double Vdd = d == 0 ? V11 : V22, Voo = d == 0 ? V22 : V11;
  double mean = mu[d] + (V12 / Voo) * (sp.obs(j, o) - mu[o]);
  double var = Vdd - V12 * V12 / Voo;
  const double q = meas_prec(d);
  if (q > 0) {
    const double prec = 1 / var + q;
    mean = (mean / var + q * sp.meas(j, d)) / prec;
    var = 1 / prec;
  }
  const double z = mvrnorm_1(0.0, var);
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
  accept_interior_row(st, sp, j, mid, acc);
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
