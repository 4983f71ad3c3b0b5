// The moves of a free noise sd tau_d: a slice step given the states, then a
// non-centred walk with the states following tau (joint with sigma_d).
//
// Target. With entry (j, d) measured, y_jd = x_jd + e, e ~ N(0, tau_d^2),
// the state x_jd is unknown and the target gains the factor
//   prod_(j, d measured) N(y_jd; x_jd, tau_d^2)
// beside the path's (Wiener part of the standardized states, start prior,
// likelihood ratio of the drift). A free tau_d has the half-normal prior
// p(tau) = 2 / (s sqrt(2 pi)) exp(-tau^2 / (2 s^2)), positive at tau = 0, so
// that exact data put tau_d near zero instead of pushing it off.
#include "move_noise.h"

#include "engine_path.h"
#include "engine_priors.h"
#include "engine_schedule.h"
#include "gaussian.h"
#include "move_hidden_slice.h"
#include "move_sigma.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kesol {

namespace {

// Sum of squared residuals y - x of coordinate d's measured entries.
double residual_sum(const SeriesState& st, arma::uword d) {
  double out = 0;
  for (const SeriesPath& sp : st.series) {
    if (!sp.has_measured) continue;
    for (arma::uword j = 0; j < sp.n; ++j) {
      if (!sp.measured(j, d)) continue;
      const double r = sp.meas(j, d) - sp.obs(j, d);
      out += r * r;
    }
  }
  return out;
}

// log p(tau) of the half-normal prior, up to a constant.
double log_tau_prior(const MeasurementData& m, arma::uword d, double tau) {
  const double q = tau / m.prior_scale[d];
  return -0.5 * (q * q);
}

// The terms of the log target that the joint move of (sigma_d, tau_d)
// changes, for one series whose standardized rows are `y` and grid path
// `path` under the coefficients s: the change of variables to the
// standardized path (|dy/dx| = 1 / s_k for every entry other than an
// observed start, as in the centred sigma move), the Brownian transition of
// the rows, the start prior of every start not observed, and the likelihood
// ratio of the drift.
double path_terms(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                  const arma::mat& path, const double* s, bool whole = true) {
  double out = 0;
  for (arma::uword k = 0; k < 2; ++k) {
    const double c = static_cast<double>(sp.n - (sp.observed(0, k) ? 1 : 0));
    out += std::log(1 / s[k]) * c;
    if (!sp.observed(0, k)) {
      const double e = y(0, k) - st.start_mean[k];
      out += -(e * e) * (0.5 / st.start_var[k]);
    }
  }
  // whole = false: the terms of the rows only (the rest summed over units)
  if (!whole) return out;
  out += log_transition(sp, y);
  return out + series_radon(st, sp, path, st.theta.memptr(), s);
}

// Slice step of log tau_d given the states. The conditional of tau is
//   p(tau) tau^-K exp(-S / (2 tau^2)),
// K the measured entries of d and S their squared residuals; in u = log tau
// (Jacobian e^u) its log is
//   f(u) = (1 - K) u - S e^(-2u) / 2 - e^(2u) / (2 s^2).
// The slice step leaves exp(f) invariant; no tuning, no proposal term.
// Draws: those of slice_step().
void slice_tau(SeriesState& st, arma::uword d) {
  MeasurementData& m = st.measurement;
  const double K = m.count[d], S = residual_sum(st, d), s2 = m.prior_scale[d] * m.prior_scale[d];
  auto f = [K, S, s2](double u) {
    return (1 - K) * u - 0.5 * S * std::exp(-2 * u) - 0.5 * std::exp(2 * u) / s2;
  };
  const double u0 = std::log(m.tau[d]);
  double f_new = 0;
  const double u = slice_step(f, u0, f(u0), 1.0, 20, f_new);
  m.tau[d] = std::exp(u);
}

// Non-centred move of tau_d, joint with sigma_d: the standardized
// residuals e = (y - x) / tau of every measured entry of d are held, so the
// states follow tau,
//   x' = y - (tau' / tau) (y - x),
// while the bridge noise and every other unknown state stay (on the
// standardized and the original scale, as in the centred sigma move). The
// pair moves along the ridge of the posterior on which the spread of the
// increments, v = sigma_d^2 h + 2 tau_d^2 (h the mean interval length),
// stays put: with w = 2 tau^2 / v, the noise's share of it, the walk is
//   logit w' = logit w + step z,   v' = v.
// The map (log sigma, log tau) -> (log v, logit w) has the constant
// Jacobian 4 (log sigma = (log v + log(1 - w) - log h) / 2, log tau = (log v
// + log w - log 2) / 2), so the walk is symmetric in (log sigma, log tau)
// too. Near tau = 0 it is a walk of step / 2 on log tau, sigma barely moving;
// where the noise is a good share of the increments it trades one for the
// other as the data allow. With sigma_d fixed it is a walk on log tau alone.
// In the variables (e, log tau, log sigma, noise, other states) the
// measurement factor is prod phi(e) (its tau^-K cancels the Jacobian tau^K
// of x = y - tau e), the log scale of tau adds log tau, and the path carries
// the factors of path_terms(), so
//   log alpha = [log p(tau') + log tau' + log p(sigma') + sum_series T']
//             - [the same at the current state],
// p(sigma) the Gaussian prior of log sigma, T the path terms. As tau -> 0
// the states barely move and the walk follows the prior: the move that
// keeps tau from sticking at zero, where the slice step (states fixed) can
// take only steps of relative size 1 / sqrt(2 K).

// The walk's proposal from the deviate z: tau' into the return value and
// sigma' into s_new (its entry d only; unchanged with sigma_d fixed).
double propose_tau(const SeriesState& st, arma::uword d, double z, double* s_new) {
  const MeasurementData& m = st.measurement;
  const double tau = m.tau[d], u = std::log(tau);
  double tau_new;
  if (m.sigma_free[d]) {
    const double a = st.sigma[d] * st.sigma[d] * m.dt[d], b = 2 * tau * tau;
    const double v = a + b;
    const double l_new = std::log(b / a) + m.step[d] * z;
    // w' = 1 / (1 + exp(-l')), written to keep both shares accurate
    const double w_new = l_new > 0 ? 1 / (1 + std::exp(-l_new)) : std::exp(l_new) / (1 + std::exp(l_new));
    const double rest = l_new > 0 ? std::exp(-l_new) / (1 + std::exp(-l_new)) : 1 / (1 + std::exp(l_new));
    tau_new = std::sqrt(0.5 * v * w_new);
    s_new[d] = std::sqrt(v * rest / m.dt[d]);
  } else {
    tau_new = std::exp(u + m.step[d] * z);
  }
  return tau_new;
}

// The prior terms of log alpha: those of tau (with the log scale's log tau)
// and of sigma; -inf where the proposal is not a positive finite pair.
double tau_prior_ratio(const SeriesState& st, arma::uword d, double tau_new, const double* s_new) {
  const MeasurementData& m = st.measurement;
  const double tau = m.tau[d], u = std::log(tau);
  const double u_new = std::log(tau_new);
  double log_ratio = (log_tau_prior(m, d, tau_new) + u_new) - (log_tau_prior(m, d, tau) + u);
  if (m.sigma_free[d]) {
    log_ratio += log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s_new) -
                 log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, st.sigma);
  }
  if (!(tau_new > 0) || !(s_new[d] > 0) || !std::isfinite(tau_new) || !std::isfinite(s_new[d])) {
    log_ratio = -std::numeric_limits<double>::infinity();
  }
  return log_ratio;
}

// The measured entries of d in series sp moved by the factor tau' / tau
// (ratio) about their measurements, standardized by s_d into prop_obs.
void follow_tau(SeriesPath& sp, arma::uword d, double ratio, double s_d) {
  const double inv = 1 / s_d;
  for (arma::uword j = 0; j < sp.n; ++j) {
    if (!sp.measured(j, d)) continue;
    const double x = sp.meas(j, d) - ratio * (sp.meas(j, d) - sp.obs(j, d));
    sp.prop_obs(j, d) = x * inv;
  }
}

// A run on streams where every series takes part: the change of the path
// terms, the rows series by series, the paths and the sums of their terms
// over the units.
double path_change_scheduled(SeriesState& st, arma::uword d, double ratio, const double* s_new) {
  standardize_all(st, &SeriesPath::prop_obs, s_new);
  for (SeriesPath& sp : st.series) {
    if (sp.has_measured) follow_tau(sp, d, ratio, s_new[d]);
  }
  rebuild_all(st, &SeriesPath::prop_obs, &SeriesPath::prop_full);
  auto terms = [&](arma::mat SeriesPath::*y, arma::mat SeriesPath::*path, const double* s) {
    double out = 0;
    for (SeriesPath& sp : st.series) out += path_terms(st, sp, sp.*y, sp.*path, s, false);
    out += total_transition_scheduled(st, y);
    return out + total_radon_scheduled(st, path, st.theta.memptr(), s);
  };
  return terms(&SeriesPath::prop_obs, &SeriesPath::prop_full, s_new) -
         terms(&SeriesPath::std_obs, &SeriesPath::path, st.sigma);
}

// Otherwise series by series into log_ratio, until it is -inf.
void path_change_serial(SeriesState& st, arma::uword d, double ratio, const double* s_new,
                        double& log_ratio) {
  const MeasurementData& m = st.measurement;
  for (SeriesPath& sp : st.series) {
    if (!std::isfinite(log_ratio)) break;
    // without measured entries, a series' terms change only with sigma
    if (!sp.has_measured && !m.sigma_free[d]) continue;
    standardize_series_rows(st, sp.obs, sp.prop_obs, 0, sp.n - 1, s_new);
    if (sp.has_measured) follow_tau(sp, d, ratio, s_new[d]);
    for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.prop_full, sp.prop_obs, i);
    log_ratio += path_terms(st, sp, sp.prop_obs, sp.prop_full, s_new) -
                 path_terms(st, sp, sp.std_obs, sp.path, st.sigma);
  }
}

// The accepted proposal: tau, sigma_d, the measured states and the rows and
// paths of every series that took part.
void take_tau(SeriesState& st, arma::uword d, double tau_new, const double* s_new, double ratio) {
  MeasurementData& m = st.measurement;
  ++m.tau_acc[d];
  m.tau[d] = tau_new;
  st.sigma[d] = s_new[d];
  for (SeriesPath& sp : st.series) {
    if (!sp.has_measured && !m.sigma_free[d]) continue;
    if (sp.has_measured) {
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (sp.measured(j, d)) sp.obs(j, d) = sp.meas(j, d) - ratio * (sp.meas(j, d) - sp.obs(j, d));
      }
    }
    sp.std_obs.swap(sp.prop_obs);
    sp.path.swap(sp.prop_full);
  }
}

// The non-centred move derived above. Draws: one deviate, then one uniform.
void noncentred_tau(SeriesState& st, arma::uword d) {
  MeasurementData& m = st.measurement;
  const double z = randn_val();
  double s_new[2] = {st.sigma[0], st.sigma[1]};
  const double tau_new = propose_tau(st, d, z, s_new);
  const double ratio = tau_new / m.tau[d];
  double log_ratio = tau_prior_ratio(st, d, tau_new, s_new);
  bool every = true;
  for (const SeriesPath& sp : st.series) every = every && (sp.has_measured || m.sigma_free[d]);
  if (st.streams && every) {
    if (std::isfinite(log_ratio)) log_ratio += path_change_scheduled(st, d, ratio, s_new);
  } else {
    path_change_serial(st, d, ratio, s_new, log_ratio);
  }
  ++m.tau_tried[d];
  if (!accept(log_ratio)) return;
  take_tau(st, d, tau_new, s_new, ratio);
}


// Correlated Brownian motions: a non-centred walk of tau_d alone (sigma and
// rho held), the standardized residuals e = (y - x) / tau of the measured
// entries of d held, so that the states follow tau: x' = y - (tau' / tau)
// (y - x), rows restandardized by the full factor. In (e, tau) the
// measurement densities N(y; x, tau^2) |dx/de| = phi(e) are free of tau;
// what changes is the path's density at the new states (the Brownian
// transition of the standardized rows, the likelihood ratio, the start
// prior of a measured first value; the Jacobian of x -> y is constant with
// sigma held), and the half-normal prior. The walk is on log tau, whose
// Jacobian adds log tau:
//   log alpha = [log p(tau') + log tau' + T(x')] - [log p(tau) + log tau + T(x)].
// Draws: one deviate, then one uniform.
void noncentred_tau_corr(SeriesState& st, arma::uword d) {
  MeasurementData& m = st.measurement;
  const double tau = m.tau[d];
  // the drift of the state (the drift move comes after this one)
  st.theta_new = st.theta;
  standardize_and_rebuild_every(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
  const double tc = sigma_log_target(st, false, st.sigma, sigma_jacobian_centred) +
                    log_tau_prior(m, d, tau) + std::log(tau);
  const double tau_new = std::exp(std::log(tau) + m.step[d] * randn_val());
  const double f = tau_new / tau;
  auto moved = [&](const SeriesPath& sp, arma::uword j, double* x) {
    x[0] = sp.obs(j, 0);
    x[1] = sp.obs(j, 1);
    if (sp.is_measured(j, d)) x[d] = sp.meas(j, d) - f * (sp.meas(j, d) - x[d]);
  };
  if (st.streams) standardize_all(st, &SeriesPath::prop_obs, st.sigma);
  for (SeriesPath& sp : st.series) {
    if (!st.streams) standardize_series_rows(st, sp.obs, sp.prop_obs, 0, sp.n - 1, st.sigma);
    if (!sp.has_measured) continue;
    for (arma::uword j = 0; j < sp.n; ++j) {
      if (!sp.is_measured(j, d)) continue;
      double x[2], y[2];
      moved(sp, j, x);
      standardize_corr(x, st.sigma, y);
      sp.prop_obs(j, 0) = y[0];
      sp.prop_obs(j, 1) = y[1];
    }
  }
  if (st.streams) {
    rebuild_all(st, &SeriesPath::prop_obs, &SeriesPath::prop_full);
  } else {
    for (SeriesPath& sp : st.series) {
      for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.prop_full, sp.prop_obs, i);
    }
  }
  const double tp = sigma_log_target(st, true, st.sigma, sigma_jacobian_centred) +
                    log_tau_prior(m, d, tau_new) + std::log(tau_new);
  const bool ok = std::log(unif01()) < tp - tc;
  ++m.tau_tried[d];
  if (!ok) return;
  ++m.tau_acc[d];
  for (SeriesPath& sp : st.series) {
    if (sp.has_measured) {
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (!sp.is_measured(j, d)) continue;
        double x[2];
        moved(sp, j, x);
        sp.obs(j, d) = x[d];
      }
    }
    std::swap(sp.std_obs, sp.prop_obs);
  }
  m.tau[d] = tau_new;
}

}  // namespace

void update_measurement_sd(SeriesState& st) {
  MeasurementData& m = st.measurement;
  m.tau_acc[0] = m.tau_acc[1] = m.tau_tried[0] = m.tau_tried[1] = 0;
  for (arma::uword d = 0; d < 2; ++d) {
    if (!m.free[d]) continue;
    slice_tau(st, d);
    if (st.correlated) {
      noncentred_tau_corr(st, d);
    } else {
      noncentred_tau(st, d);
    }
  }
}

}  // namespace kesol
