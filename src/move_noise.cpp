// Observations with error: the measured entries of the series, the
// measurement model of a run, and the measurement's share of the point
// moves' proposals (the moves of a free noise sd: move_noise_sd.cpp).
//
// Target. With entry (j, d) measured, y_jd = x_jd + e, e ~ N(0, tau_d^2),
// the state x_jd is unknown and the target gains the factor
//   prod_(j, d measured) N(y_jd; x_jd, tau_d^2)
// beside the path's (Wiener part of the standardized states, start prior,
// likelihood ratio of the drift). A free tau_d has the half-normal prior
// p(tau) = 2 / (s sqrt(2 pi)) exp(-tau^2 / (2 s^2)), positive at tau = 0, so
// that exact data put tau_d near zero instead of pushing it off.
#include "move_noise.h"

#include <cmath>
#include <stdexcept>

namespace kesol {

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

}  // namespace

void read_measured(SeriesPath& sp, const SeriesInput& in, const std::string& where) {
  if (in.measured.n_elem == 0) return;
  const arma::uword n = sp.n;
  if (in.measured.n_rows != n || in.measured.n_cols != 2) refuse(where + "measured must be n x 2");
  sp.measured.zeros(n, 2);
  sp.meas.zeros(n, 2);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword d = 0; d < 2; ++d) {
      if (!in.measured(j, d)) continue;
      if (in.observed(j, d)) {
        refuse(where + "an entry at time " + std::to_string(j + 1) +
               " is both observed exactly and measured with error");
      }
      if (!std::isfinite(in.values(j, d))) {
        refuse(where + "measurement at time " + std::to_string(j + 1) + " is not finite");
      }
      sp.measured(j, d) = 1;
      sp.meas(j, d) = in.values(j, d);
      sp.has_measured = true;
    }
  }
}

void set_up_measurements(SeriesState& st, const SeriesProblem& pb) {
  MeasurementData& m = st.measurement;
  for (const SeriesPath& sp : st.series) {
    if (!sp.has_measured) continue;
    for (arma::uword d = 0; d < 2; ++d) {
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (sp.measured(j, d)) {
          m.coord[d] = true;
          m.count[d] += 1;
        }
      }
    }
  }
  m.any = m.coord[0] || m.coord[1];
  if (!m.any) return;
  if (pb.estfun) refuse("measurement error is not available under Estfun's rules");
  if (st.cir) refuse("measurement error is not available for \"CIR\"");
  const MeasurementSettings& given = pb.measurement;
  for (arma::uword d = 0; d < 2; ++d) {
    if (!m.coord[d]) continue;
    m.tau[d] = given.tau[d];
    m.free[d] = given.free[d];
    m.prior_scale[d] = given.prior_scale[d];
    if (!(m.tau[d] > 0) || !std::isfinite(m.tau[d])) {
      refuse("the noise sd of x" + std::to_string(d + 1) + " must be positive and finite");
    }
    if (m.free[d] && (!(m.prior_scale[d] > 0) || !std::isfinite(m.prior_scale[d]))) {
      refuse("the prior scale of tau" + std::to_string(d + 1) + " must be positive and finite");
    }
  }
  for (arma::uword d = 0; d < 2; ++d) {
    bool fixed = !st.diff_free;
    for (const FixedValue& f : st.fixed_diff) fixed = fixed || f.index == d;
    m.sigma_free[d] = !fixed;
    if (!m.free[d]) continue;
    m.step[d] = given.step[d];
    if (!(m.step[d] > 0) || !std::isfinite(m.step[d])) refuse("the step of the noise sd's walk must be positive");
    // the mean length of the intervals that end at a measured entry of d
    double sum = 0, cnt = 0;
    for (const SeriesPath& sp : st.series) {
      if (!sp.has_measured) continue;
      for (arma::uword j = 1; j < sp.n; ++j) {
        if (!sp.measured(j, d)) continue;
        sum += sp.delta[j - 1];
        cnt += 1;
      }
    }
    m.dt[d] = cnt > 0 ? sum / cnt : 1;
  }
  if (m.free[0] || m.free[1]) {
    for (SeriesPath& sp : st.series) {
      if (sp.prop_obs.n_rows != sp.n) sp.prop_obs.zeros(sp.n, 2);
      if (sp.prop_full.n_rows != sp.L) sp.prop_full.zeros(sp.L, 2);
    }
  }
}

// The standardized state z = x / sigma_d has the measurement density
// N(y; sigma_d z, tau_d^2) = N(z; y / sigma_d, (tau_d / sigma_d)^2) up to a
// constant; the product with N(mean, var) is Gaussian with precision
// 1 / var + 1 / w and mean (mean / var + (y / sigma_d) / w) / precision.
bool with_measurement(const SeriesState& st, const SeriesPath& sp, arma::uword j, arma::uword d,
                      double& mean, double& var) {
  if (!sp.is_measured(j, d)) return false;
  const double s = st.sigma[d], q = st.measurement.tau[d] / s;
  const double w = q * q, ym = sp.meas(j, d) * (1 / s);
  const double prec = 1 / var + 1 / w;
  mean = (mean / var + ym / w) / prec;
  var = 1 / prec;
  return true;
}

}  // namespace kesol
