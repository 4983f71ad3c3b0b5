// Drift parameter update: random walk with a Gaussian prior, a draw from the
// Gaussian posterior, or a draw from the Gaussian likelihood alone.
#include "drift_posterior.h"
#include "gaussian.h"
#include "sampler_state.h"

#include <cmath>
#include <vector>

namespace kesol {

namespace {

void write_fixed(const SamplerState& st, arma::mat& theta) {
  for (const FixedValue& f : st.fixed_drift) theta(0, f.index) = f.value;
}

double prior_quad(const SamplerState& st, const arma::mat& x) {
  return drift_prior_quad(st.drift_prior_mean, st.drift_prior_cov, x);
}

// The path on the original scale, as the likelihood draws read it.
void original_path(SamplerState& st) {
  const double s1 = st.sigma[0], s2 = st.sigma[1];
  const arma::uword L = st.L;
  if (!st.cir) {
    for (arma::uword r = 0; r < L; ++r) {
      st.x_path(r, 0) = st.path(r, 0) * s1;
      st.x_path(r, 1) = st.path(r, 1) * s2;
    }
    return;
  }
  const double q1 = s1 * s1, q2 = s2 * s2;
  for (arma::uword r = 0; r < L; ++r) {
    const double y1 = st.path(r, 0), y2 = st.path(r, 1);
    st.x_path(r, 0) = (y1 * y1 * q1) / 4;
    st.x_path(r, 1) = (y2 * y2 * q2) / 4;
  }
}

void random_walk(SamplerState& st) {
  const double span = st.delta * static_cast<double>(st.n - 1);
  const double q0 = prior_quad(st, st.theta);
  const double cur = radon_of(st, st.path, 0, st.L, st.theta.memptr(), st.sigma, span);
  arma::mat prop = mvrnorm_factor(st.theta.t(), cached_factor(st.drift_prop_chol, st.drift_prop_cov)).t();
  write_fixed(st, prop);
  const double q1 = prior_quad(st, prop);
  const double lp = radon_of(st, st.path, 0, st.L, prop.memptr(), st.sigma, span);
  const double u = unif01();
  const bool ok = std::log(u) < ((q1 * (-0.5) + lp) - (-0.5 * q0)) - cur;
  st.theta_new = ok ? prop : st.theta;
  st.drift_acc = ok ? 1 : 0;
}

arma::mat likelihood_gaussian(SamplerState& st) {
  original_path(st);
  return PostDistDrift(st.x_path, st.dt, st.sigma[0], st.sigma[1], static_cast<int>(st.p),
                       st.model_name);
}

// For "CIR" the Gaussian of the direct draws comes from the Euler likelihood of
// the path on the original scale, while every other update scores the Euler
// scheme of the standardized path (radon_rows). Both are Gaussian in theta
// with the same precision but different means, so the draw is used as an
// independence proposal q and corrected by a Metropolis-Hastings test against
// the sampler's own target pi(theta) = prior(theta) exp(R(theta)) (no prior
// for the flat method):
//   log alpha = [log pi(theta') - log q(theta')] - [log pi(theta) - log q(theta)].
// q is the law of the free parameters (fixed ones are written over the draw),
// the marginal Gaussian on the free coordinates. One uniform follows the p
// deviates of the draw.
void correct_cir_draw(SamplerState& st, arma::mat prop, const arma::mat& mean,
                      const arma::mat& cov, bool with_prior) {
  write_fixed(st, prop);
  const arma::uword p = st.p;
  std::vector<bool> fixed(p, false);
  for (const FixedValue& f : st.fixed_drift) fixed[f.index] = true;
  std::vector<arma::uword> free_idx;
  for (arma::uword k = 0; k < p; ++k) {
    if (!fixed[k]) free_idx.push_back(k);
  }
  const arma::uvec fi(free_idx);
  const arma::mat cov_ff = cov.submat(fi, fi);
  auto log_q = [&](const arma::mat& x) {
    const arma::vec d = x.t().eval().rows(fi) - mean.rows(fi);
    return -0.5 * arma::as_scalar(d.t() * solve_system(cov_ff, d));
  };
  const double span = st.delta * static_cast<double>(st.n - 1);
  auto log_pi = [&](const arma::mat& x) {
    const double lr = radon_of(st, st.path, 0, st.L, x.memptr(), st.sigma, span);
    return with_prior ? lr - 0.5 * prior_quad(st, x) : lr;
  };
  const double num = log_pi(prop) - log_q(prop);
  const double den = log_pi(st.theta) - log_q(st.theta);
  const bool ok = std::log(unif01()) < num - den;
  st.theta_new = ok ? prop : st.theta;
}

void posterior_draw(SamplerState& st) {
  const arma::mat G = likelihood_gaussian(st);
  const arma::uword p = st.p;
  const arma::mat b = G.col(0);
  const arma::mat V = G.cols(1, p);
  // The prior's inverse and shift never change: computed at first use, in
  // the order in which each is needed.
  const arma::mat Pd = inverse(V);
  if (st.drift_prior_prec.is_empty()) st.drift_prior_prec = inverse(st.drift_prior_cov);
  if (Pd.n_rows != st.drift_prior_prec.n_rows || Pd.n_cols != st.drift_prior_prec.n_cols) {
    stop_size("addition", Pd.n_rows, Pd.n_cols, st.drift_prior_prec.n_rows,
              st.drift_prior_prec.n_cols);
  }
  const arma::mat Spost = inverse(Pd + st.drift_prior_prec);
  const arma::mat hd = solve_system(V, b);
  if (st.drift_prior_shift.is_empty()) {
    st.drift_prior_shift = solve_system(st.drift_prior_cov, st.drift_prior_mean.t());
  }
  if (hd.n_rows != st.drift_prior_shift.n_rows || hd.n_cols != st.drift_prior_shift.n_cols) {
    stop_size("addition", hd.n_rows, hd.n_cols, st.drift_prior_shift.n_rows,
              st.drift_prior_shift.n_cols);
  }
  const arma::mat mean = Spost * (hd + st.drift_prior_shift);
  st.theta_new = MvrNorm(mean, Spost).t();
  if (st.cir) correct_cir_draw(st, st.theta_new, mean, Spost, true);
}

void likelihood_draw(SamplerState& st) {
  const arma::mat G = likelihood_gaussian(st);
  const arma::mat mean = G.col(0);
  const arma::mat V = G.cols(1, st.p);
  st.theta_new = MvrNorm(mean, V).t();
  if (st.cir) correct_cir_draw(st, st.theta_new, mean, V, false);
}

}  // namespace

void update_drift(SamplerState& st) {
  if (!st.drift_free) {
    st.theta_new = st.theta;
  } else if (st.drift_method == 2) {
    random_walk(st);
  } else if (st.drift_method == 1) {
    posterior_draw(st);
  } else {
    likelihood_draw(st);
  }
  write_fixed(st, st.theta_new);
}

}  // namespace kesol
