// Diffusion coefficient update: a random walk on (log sigma1, log sigma2) with
// a Gaussian prior. The bridge noise stays fixed, so new coefficients move the
// standardized observations and with them the whole standardized path.
#include "gaussian.h"
#include "sampler_state.h"

#include <cmath>

namespace kesol {

namespace {

// Log density terms of the sigma move that come from the change of variables
// to the standardized path. The move keeps the bridge noise, the data and the
// hidden values on the original scale fixed, so the target density of
// (noise, hidden values) given sigma is, up to terms free of sigma,
//   p(y | y0) * prod_{d, observation rows r counted} |dy_d/dx_d|(r)
//             * [hidden x2] N(y2(0); latent mean, latent var) |dy2/dx2|(0),
// where p(y | y0) is the Euler density of the standardized path given its
// start (the transition and likelihood-ratio terms). Interior grid points
// carry no factor: x = sigma (noise + line) there, and the Jacobian of that map
// cancels the density's own 1 / sigma. Observation rows count from row 1 for
// an observed coordinate (its x(0) is conditioned on) and from row 0 for the
// hidden one, whose start has the prior on its standardized value.
// |dy/dx| is 1 / sigma, or 1 / (sigma sqrt(x)) = 2 / (sigma^2 y) for "CIR".
double log_jacobian(const SamplerState& st, const arma::mat& y, const double* s,
                    arma::vec& scratch) {
  const arma::uword n = st.n;
  const arma::uword first2 = st.both_observed ? 1 : 0;
  double out;
  if (!st.cir) {
    out = std::log(1 / s[0]) * static_cast<double>(n - 1) +
          std::log(1 / s[1]) * static_cast<double>(n - first2);
  } else {
    const double q1 = s[0] * s[0], q2 = s[1] * s[1];
    for (arma::uword i = 0; i < n; ++i) {
      double v = 0;
      if (i >= 1) v += std::log(2 / (q1 * y(i, 0)));
      if (i >= first2) v += std::log(2 / (q2 * y(i, 1)));
      scratch(i) = v;
    }
    out = arma::accu(scratch);
  }
  if (!st.both_observed) {
    const double d = y(0, 1) - st.latent_mean;
    out += -(d * d) * (0.5 / st.latent_var);
  }
  return out;
}

// Transition term of the standardized observations: -|increments|^2 / (2 delta).
double log_transition(const SamplerState& st, const arma::mat& y, arma::vec& scratch) {
  const arma::uword n = st.n;
  for (arma::uword i = 0; i + 1 < n; ++i) {
    const double d0 = y(i + 1, 0) - y(i, 0);
    const double d1 = y(i + 1, 1) - y(i, 1);
    scratch(i) = d0 * d0 + d1 * d1;
  }
  const double h = -1 / (st.delta + st.delta);
  return arma::accu(scratch.head(n - 1)) * h;
}

// Every segment of `target` from the noise and the standardized observations `y`.
void rebuild_all(const SamplerState& st, arma::mat& target, const arma::mat& y) {
  double a[2], b[2];
  for (arma::uword i = 0; i + 1 < st.n; ++i) {
    get_row(y, i, a);
    get_row(y, i + 1, b);
    rebuild_segment(st, target, st.row_of_obs(i), i, a, b);
  }
}

double log_target(SamplerState& st, const arma::mat& y, const arma::mat& path,
                  const double* s, arma::vec& scratch) {
  const double jc = log_jacobian(st, y, s, scratch);
  const double lp = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
  const double lb = log_transition(st, y, scratch);
  const double span = st.delta * static_cast<double>(st.n - 1);
  const double lr = radon_of(st, path, 0, st.L, st.theta_new.memptr(), s, span);
  return ((lp + jc) + lb) + lr;
}

}  // namespace

void update_diffusion(SamplerState& st) {
  st.sigma_new[0] = st.sigma[0];
  st.sigma_new[1] = st.sigma[1];
  if (!st.diff_free) return;

  arma::vec& scratch = st.scratch;
  standardize_rows(st.obs, st.std_obs, 0, st.n - 1, st.sigma, st.cir);
  rebuild_all(st, st.path, st.std_obs);
  const double tc = log_target(st, st.std_obs, st.path, st.sigma, scratch);

  arma::mat mu(2, 1);
  mu(0, 0) = std::log(st.sigma[0]);
  mu(1, 0) = std::log(st.sigma[1]);
  const arma::mat z = mvrnorm_factor(mu, cached_factor(st.diff_prop_chol, st.diff_prop_cov));
  double s_new[2] = {std::exp(z(0, 0)), std::exp(z(1, 0))};
  for (const FixedValue& f : st.fixed_diff) s_new[f.index] = f.value;

  standardize_rows(st.obs, st.prop_obs, 0, st.n - 1, s_new, st.cir);
  rebuild_all(st, st.prop_full, st.prop_obs);
  const double tp = log_target(st, st.prop_obs, st.prop_full, s_new, scratch);

  const bool ok = std::log(unif01()) < tp - tc;
  if (ok) {
    st.sigma_new[0] = s_new[0];
    st.sigma_new[1] = s_new[1];
    st.std_obs = st.prop_obs;
  }
  st.diff_acc = ok ? 1 : 0;
}

}  // namespace kesol
