// The drift move: a random walk with a Gaussian prior, a draw from the
// Gaussian posterior, or a draw from the Gaussian likelihood alone, summed
// over series; the direct draws in the classic form or from precisions
// (drift_conditional.h).
#include "drift_conditional.h"
#include "drift_posterior.h"
#include "drift_statistics.h"
#include "engine_priors.h"
#include "engine_schedule.h"
#include "engine_state.h"
#include "gaussian.h"
#include "num_linalg.h"

#include <cmath>
#include <exception>
#include <vector>

namespace kesol {

namespace {

void write_fixed(const SeriesState& st, arma::mat& theta) {
  for (const FixedValue& f : st.fixed_drift) theta(0, f.index) = f.value;
}

double prior_quad(const SeriesState& st, const arma::mat& x) {
  return drift_prior_quad(st.drift_prior_mean, st.drift_prior_cov, x);
}

double total_radon(SeriesState& st, const double* theta, const double* sigma) {
  if (st.streams) return total_radon_scheduled(st, &SeriesPath::path, theta, sigma);
  double out = 0;
  for (const SeriesPath& sp : st.series) out += series_radon(st, sp, sp.path, theta, sigma);
  return out;
}

// Rows r0 .. r1 - 1 of the path on the original scale.
void original_rows(const SeriesState& st, SeriesPath& sp, arma::uword r0, arma::uword r1) {
  const double s1 = st.sigma[0], s2 = st.sigma[1];
  if (st.correlated) {
    for (arma::uword r = r0; r < r1; ++r) {
      const double y[2] = {sp.path(r, 0), sp.path(r, 1)};
      double x[2];
      unstandardize_corr(y, st.sigma, x);
      sp.x_path(r, 0) = x[0];
      sp.x_path(r, 1) = x[1];
    }
    return;
  }
  if (!st.cir) {
    for (arma::uword r = r0; r < r1; ++r) {
      sp.x_path(r, 0) = sp.path(r, 0) * s1;
      sp.x_path(r, 1) = sp.path(r, 1) * s2;
    }
    return;
  }
  const double q1 = s1 * s1, q2 = s2 * s2;
  for (arma::uword r = r0; r < r1; ++r) {
    const double y1 = sp.path(r, 0), y2 = sp.path(r, 1);
    sp.x_path(r, 0) = (y1 * y1 * q1) / 4;
    sp.x_path(r, 1) = (y2 * y2 * q2) / 4;
  }
}

void original_path(const SeriesState& st, SeriesPath& sp) { original_rows(st, sp, 0, sp.L); }

// The drift statistics of interval i of a series under the state's diffusion.
void interval_statistics(const SeriesState& st, const SeriesPath& sp, arma::uword i,
                         arma::mat& P, arma::vec& g) {
  const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
  if (st.correlated) {
    add_drift_statistics_corr(sp.x_path, sp.row[i], sp.m[i], dt, st.sigma[0], st.sigma[1],
                              st.sigma[2], st.model, P, g);
    return;
  }
  add_drift_statistics(sp.x_path, sp.row[i], sp.m[i], dt, st.sigma[0], st.sigma[1], st.model,
                       P, g);
}

// A run on streams: the paths on the original scale over the units, then
// the statistics of each sum unit on its own, added in the units' order.
void scheduled_information(SeriesState& st, arma::mat& P, arma::vec& g) {
  const arma::uword p = st.p;
  for_units(st, st.sum_units.size(), [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u];
    SeriesPath& sp = st.series[w.s];
    original_rows(st, sp, sp.row[w.j0], w.j1 == sp.n ? sp.L : sp.row[w.j1]);
  });
  for_units(st, st.sum_units.size(), [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u];
    const SeriesPath& sp = st.series[w.s];
    // summed on the worker's own memory, then stored: units side by side
    // would otherwise write the same cache lines at every step
    arma::mat Pu(p, p, arma::fill::zeros);
    arma::vec gu(p, arma::fill::zeros);
    for (arma::uword i = w.j0; i < w.j1 && i + 1 < sp.n; ++i) interval_statistics(st, sp, i, Pu, gu);
    st.unit_P[u] = Pu;
    st.unit_g[u] = gu;
  });
  P.zeros(p, p);
  g.zeros(p);
  for (std::size_t u = 0; u < st.sum_units.size(); ++u) {
    P += st.unit_P[u];
    g += st.unit_g[u];
  }
}

// The Gaussian of the Euler likelihood in theta, as (mean b, covariance V).
// A single series on a uniform grid takes the one-piece form; otherwise the
// sufficient statistics are summed over intervals and series.
void likelihood_gaussian(SeriesState& st, arma::mat& b, arma::mat& V) {
  const arma::uword p = st.p;
  if (st.streams) {
    arma::mat P;
    arma::vec g;
    scheduled_information(st, P, g);
    V = inverse(P);
    b = V * g;
    return;
  }
  for (SeriesPath& sp : st.series) original_path(st, sp);
  if (st.series.size() == 1 && st.series[0].uniform) {
    const SeriesPath& sp = st.series[0];
    const double dt = sp.delta[0] / static_cast<double>(sp.m[0] - 1);
    const arma::mat G = post_dist_drift(sp.x_path, dt, st.sigma[0], st.sigma[1], st.model);
    b = G.col(0);
    V = G.cols(1, p);
    return;
  }
  arma::mat P(p, p, arma::fill::zeros);
  arma::vec g(p, arma::fill::zeros);
  for (const SeriesPath& sp : st.series) {
    for (arma::uword i = 0; i + 1 < sp.n; ++i) interval_statistics(st, sp, i, P, g);
  }
  V = inverse(P);
  b = V * g;
}

// "CIR": the Gaussian comes from the original-scale Euler likelihood while the
// target scores the standardized path; the draw is an independence proposal q
// corrected against pi(theta) = prior(theta) exp(R(theta)):
//   log alpha = [log pi(theta') - log q(theta')] - [log pi(theta) - log q(theta)],
// q being the marginal Gaussian of the free parameters. One uniform.
void correct_cir_draw(SeriesState& st, const arma::mat& mean, const arma::mat& cov,
                      bool with_prior) {
  arma::mat prop = st.theta_new;
  write_fixed(st, prop);
  std::vector<bool> fixed(st.p, false);
  for (const FixedValue& f : st.fixed_drift) fixed[f.index] = true;
  std::vector<arma::uword> free_idx;
  for (arma::uword k = 0; k < st.p; ++k) {
    if (!fixed[k]) free_idx.push_back(k);
  }
  const arma::uvec fi(free_idx);
  const arma::mat cov_ff = cov.submat(fi, fi);
  auto log_q = [&](const arma::mat& x) {
    const arma::vec d = x.t().eval().rows(fi) - mean.rows(fi);
    return -0.5 * arma::as_scalar(d.t() * solve_system(cov_ff, d));
  };
  auto log_pi = [&](const arma::mat& x) {
    const double lr = total_radon(st, x.memptr(), st.sigma);
    return with_prior ? lr - 0.5 * prior_quad(st, x) : lr;
  };
  const double num = log_pi(prop) - log_q(prop);
  const double den = log_pi(st.theta) - log_q(st.theta);
  const bool ok = std::log(unif01()) < num - den;
  st.theta_new = ok ? prop : st.theta;
}

// Random walk: theta' = theta + L z, z ~ N(0, I), symmetric, so no proposal
// term enters. Target: the prior N(mu, S) times exp R(theta) (the likelihood
// ratio of all paths), so
//   log alpha = [-q(theta')/2 + R(theta')] - [-q(theta)/2 + R(theta)],
// q the prior's quadratic form. Draws: p deviates, then one uniform.
void random_walk(SeriesState& st) {
  const double q0 = prior_quad(st, st.theta);
  const double cur = total_radon(st, st.theta.memptr(), st.sigma);
  arma::mat prop =
      mvrnorm_factor(st.theta.t(), cached_factor(st.drift_prop_chol, st.drift_prop_cov)).t();
  write_fixed(st, prop);
  const double q1 = prior_quad(st, prop);
  const double lp = total_radon(st, prop.memptr(), st.sigma);
  const double u = unif01();
  const bool ok = std::log(u) < ((q1 * (-0.5) + lp) - (-0.5 * q0)) - cur;
  st.theta_new = ok ? prop : st.theta;
  st.drift_acc = ok ? 1 : 0;
}

// The data's information and score summed over every interval of every
// series: the Euler log likelihood is theta' g - theta' P theta / 2 + const.
void likelihood_information(SeriesState& st, arma::mat& P, arma::vec& g) {
  const arma::uword p = st.p;
  if (st.streams) {
    scheduled_information(st, P, g);
    return;
  }
  for (SeriesPath& sp : st.series) original_path(st, sp);
  P.zeros(p, p);
  g.zeros(p);
  for (const SeriesPath& sp : st.series) {
    for (arma::uword i = 0; i + 1 < sp.n; ++i) interval_statistics(st, sp, i, P, g);
  }
}

void cache_drift_prior(SeriesState& st) {
  if (st.drift_prior_prec.is_empty()) st.drift_prior_prec = inverse(st.drift_prior_cov);
  if (st.drift_prior_shift.is_empty()) {
    st.drift_prior_shift = solve_system(st.drift_prior_cov, st.drift_prior_mean.t());
  }
}

// The conditional from the sum of the data's information and the prior's
// precision (drift_conditional.h); with_prior false: a flat prior. False,
// with nothing drawn, when that precision is not positive definite; `P` is
// then the data's information.
bool precision_draw(SeriesState& st, bool with_prior, arma::mat& P) {
  arma::vec g;
  likelihood_information(st, P, g);
  DriftConditional c;
  if (with_prior) cache_drift_prior(st);
  const bool ok = with_prior ? drift_conditional(P, g, st.drift_prior_prec,
                                                 arma::vec(st.drift_prior_shift), c)
                             : drift_conditional(P, g, arma::mat(), arma::vec(), c);
  if (!ok) return false;
  if (c.rescaled) ++st.drift_rescaled;
  st.theta_new = draw_drift_conditional(c).t();
  if (st.cir) {
    const arma::mat cov = arma::inv_sympd(c.R.t() * c.R);
    correct_cir_draw(st, arma::mat(c.mean), cov, with_prior);
  }
  return true;
}

// A precision form that failed: a flat prior on a direction of finite
// information the data do not identify is refused by name; anything else
// (numbers out of range) fails as the classic form's solve does.
[[noreturn]] void precision_failed(bool with_prior, const arma::mat& P) {
  if (!with_prior && P.is_finite()) refuse_flat_unidentified(P);
  stop_runtime("solve(): solution not found");
}

// Gibbs draw: the Euler likelihood of the paths is Gaussian in theta with
// mean b and covariance V; with the prior N(mu, S) the full conditional is
// N(Spost (V^-1 b + S^-1 mu), Spost), Spost = (V^-1 + S^-1)^-1, drawn
// directly and always kept (except for "CIR", see correct_cir_draw); under a
// flat prior N(b, V). Draws: p deviates. This classic form (the
// likelihood's covariance V = P^-1 combined with the prior's) is kept draw
// for draw. Where it fails (P singular: a direction the
// data carry nothing about) the precision form takes over; nothing has been
// drawn by then. Where that fails too, the classic form's error stands.
void classic_or_precision(SeriesState& st, bool with_prior) {
  arma::mat mean, cov, R;
  std::exception_ptr failed;
  try {
    arma::mat b, V;
    likelihood_gaussian(st, b, V);
    if (with_prior) {
      const arma::mat Pd = inverse(V);
      cache_drift_prior(st);
      cov = inverse(Pd + st.drift_prior_prec);
      const arma::mat hd = solve_system(V, b);
      mean = cov * (hd + st.drift_prior_shift);
    } else {
      mean = b;
      cov = V;
    }
    R = chol_upper(cov);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    arma::mat P;
    if (precision_draw(st, with_prior, P)) return;
    if (!with_prior && P.is_finite()) refuse_flat_unidentified(P);
    std::rethrow_exception(failed);
  }
  st.theta_new = mvrnorm_factor(mean, R).t();
  if (st.cir) correct_cir_draw(st, mean, cov, with_prior);
}

}  // namespace

void update_series_drift(SeriesState& st) {
  if (!st.drift_free) {
    st.theta_new = st.theta;
  } else if (st.drift_method == 2) {
    random_walk(st);
  } else if (st.precision_drift) {
    arma::mat P;
    if (!precision_draw(st, st.drift_method == 1, P)) precision_failed(st.drift_method == 1, P);
  } else {
    classic_or_precision(st, st.drift_method == 1);
  }
  write_fixed(st, st.theta_new);
}

}  // namespace kesol
