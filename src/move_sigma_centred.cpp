// The centred sigma move: a random walk on (log sigma1, log sigma2) with the
// bridge noise and the latent values on the original scale held fixed.
#include "engine_path.h"
#include "gaussian.h"
#include "move_sigma.h"
#include "num_linalg.h"

#include <cmath>
#include <utility>

namespace kesol {

namespace {

// Terms of the sigma move from the change of variables to the standardized
// path, for one series. The move keeps the bridge noise, the data and the
// latent values on the original scale fixed; the density of (noise, latent
// values) given sigma is then, up to terms free of sigma,
//   p(y | y0) * prod |dy_d/dx_d| over the observation entries (r, d) other
//   than observed starts * prod over missing starts N(y_d(0); start prior),
// p(y | y0) being the Euler density of the standardized path (transition and
// likelihood-ratio terms). Interior grid points carry no factor: there
// x = sigma (noise + line), whose Jacobian cancels the density's 1 / sigma.
// |dy/dx| is 1 / sigma, or 2 / (sigma^2 y) for "CIR".
double log_jacobian(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                    const double* s) {
  const arma::uword n = sp.n;
  double out;
  if (!st.cir) {
    const arma::uword c0 = n - (sp.observed(0, 0) ? 1 : 0);
    const arma::uword c1 = n - (sp.observed(0, 1) ? 1 : 0);
    out = std::log(1 / s[0]) * static_cast<double>(c0) +
          std::log(1 / s[1]) * static_cast<double>(c1);
  } else {
    const double q1 = s[0] * s[0], q2 = s[1] * s[1];
    const arma::uword f0 = sp.observed(0, 0) ? 1 : 0, f1 = sp.observed(0, 1) ? 1 : 0;
    for (arma::uword i = 0; i < n; ++i) {
      double v = 0;
      if (i >= f0) v += std::log(2 / (q1 * y(i, 0)));
      if (i >= f1) v += std::log(2 / (q2 * y(i, 1)));
      sp.scratch(i) = v;
    }
    out = arma::accu(sp.scratch);
  }
  if (st.correlated) return out + correlated_terms(st, sp, y, s);
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double e = y(0, d) - st.start_mean[d];
    out += -(e * e) * (0.5 / st.start_var[d]);
  }
  return out;
}

}  // namespace

// Correlated Brownian motions (y = F^-1 x, F lower triangular): a whole row
// r >= 1 held on the original scale has |dy/dx| = 1 / det F = 1 / (s1 s2 c),
// c = sqrt(1 - rho^2); the counts above carry 1 / (s1 s2) of it, the rest is
// -(n - 1) log c here. The start prior is on z_d = x_d(0) / s_d of each entry
// not observed at the first time (for a diagonal factor z = y).
double correlated_terms(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                        const double* s) {
  double out = std::log(corr_c(s)) * -static_cast<double>(sp.n - 1);
  const double y0[2] = {y(0, 0), y(0, 1)};
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double e = diag_scaled_corr(y0, s, d) - st.start_mean[d];
    out += -(e * e) * (0.5 / st.start_var[d]);
  }
  return out;
}

double sigma_jacobian_centred(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                              const double* s) {
  return log_jacobian(st, sp, y, s);
}

// Random walk on (log sigma1, log sigma2). The prior is Gaussian in these
// coordinates and the walk is symmetric in them, so no proposal term enters:
//   log alpha = T(sigma') - T(sigma),
// T = log prior + log Jacobian (above) + Brownian transition of the
// standardized observations + likelihood ratio of the standardized paths.
// Draws: 2 deviates, then one uniform.
void update_series_diffusion(SeriesState& st) {
  st.sigma_new[0] = st.sigma[0];
  st.sigma_new[1] = st.sigma[1];
  st.sigma_new[2] = st.sigma[2];
  if (!st.diff_free) return;

  standardize_and_rebuild_every(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
  const double tc = sigma_log_target(st, false, st.sigma, log_jacobian);

  arma::mat mu(2, 1);
  mu(0, 0) = std::log(st.sigma[0]);
  mu(1, 0) = std::log(st.sigma[1]);
  const arma::mat z = mvrnorm_factor(mu, cached_factor(st.diff_prop_chol, st.diff_prop_cov));
  double s_new[3] = {std::exp(z(0, 0)), std::exp(z(1, 0)), st.sigma[2]};
  for (const FixedValue& f : st.fixed_diff) s_new[f.index] = f.value;

  standardize_and_rebuild_every(st, &SeriesPath::prop_obs, &SeriesPath::prop_full, s_new);
  const double tp = sigma_log_target(st, true, s_new, log_jacobian);

  const bool ok = std::log(unif01()) < tp - tc;
  keep_path_terms(st, ok);
  if (ok) {
    st.sigma_new[0] = s_new[0];
    st.sigma_new[1] = s_new[1];
    for (SeriesPath& sp : st.series) std::swap(sp.std_obs, sp.prop_obs);
  }
  st.diff_acc = ok ? 1 : 0;
}

}  // namespace kesol
