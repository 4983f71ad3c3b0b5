// The collapsed target of the hidden-coordinate moves, the transform they
// apply, and the loop of the moves in one iteration.
//
// The sampler's target, in the variables (values not observed x, bridge
// noise, theta, log sigma), is, for constant diffusion,
//   prior(theta) prior(log sigma) prod_series [ W(y) prod_(j,d) 1 / sigma_d
//     * start prior of y(0) * bridge density of the noise ] exp(R(theta)),
// with y = x / sigma the standardized observation rows, W(y) their Brownian
// transition density, the product over observation entries other than an
// observed start, and R the Euler log likelihood ratio of the path. R is
// quadratic in theta: R = R0 + theta' g - theta' P theta / 2, R0 the
// theta-free part (the drift's parameter-free basis row phi_0):
//   R0 = sum_steps sum_d (phi_0,d dX_d - dt phi_0,d^2 / 2) / sigma_d^2.
// With the Gaussian prior N(mu, Pi^-1) integrated out,
//   int prior(theta) exp(R) dtheta = |Pi|^1/2 |Q|^-1/2 exp(h' Q^-1 h / 2 - mu' Pi mu / 2) exp(R0),
// Q = P + Pi, h = g + Pi mu (Pi = 0 for the flat prior, up to a constant).
// The moves hold the noise fixed, so its density drops out; what remains is
//   log pi_c = log prior(log sigma) + sum_series [log W(y) - c_d log sigma_d
//              + log start prior] + R0 + h' Q^-1 h / 2 - log|Q| / 2,
// c_d counting coordinate d's observation entries other than an observed
// start; only coordinate d's terms change and only those are summed.
#include "move_hidden.h"

#include "drift_conditional.h"
#include "user_drift.h"

#include <cmath>
#include <limits>
#include <memory>

namespace kesol {

namespace {

// P, g and R0 of the steps between rows first .. first + rows - 1 of x, each
// of length dt, inverse variances w1, w2.
template <class BasisAt>
void accumulate(const arma::mat& x, arma::uword first, arma::uword rows, double dt, double w1,
                double w2, BasisAt&& basis_at, arma::mat& P, arma::vec& g, double& r0) {
  const arma::uword p = P.n_rows, K = p + 1;
  const double* x1 = x.colptr(0) + first;
  const double* x2 = x.colptr(1) + first;
  for (arma::uword i = 0; i + 1 < rows; ++i) {
    const double* B = basis_at(x1[i], x2[i]);
    const double d1 = x1[i + 1] - x1[i], d2 = x2[i + 1] - x2[i];
    r0 += w1 * (B[0] * d1 - 0.5 * dt * B[0] * B[0]) + w2 * (B[K] * d2 - 0.5 * dt * B[K] * B[K]);
    const double r1 = d1 - dt * B[0], r2 = d2 - dt * B[K];
    for (arma::uword k = 0; k < p; ++k) {
      const double a1 = B[k + 1] * w1, a2 = B[K + k + 1] * w2;
      g(k) += a1 * r1 + a2 * r2;
      for (arma::uword j = 0; j <= k; ++j) P(k, j) += dt * (a1 * B[j + 1] + a2 * B[K + j + 1]);
    }
  }
}

void prepare(SeriesState& st) {
  HiddenMoveData& h = st.hidden;
  h.ready = true;
  const bool usable = !st.cir && st.drift_free && st.fixed_drift.empty() &&
                      (st.drift_method == 0 || st.drift_method == 1);
  arma::uword max_n = 2, max_L = 2;
  for (arma::uword d = 0; d < 2; ++d) {
    bool some = false, every = true;
    double count = 0;
    for (const SeriesPath& sp : st.series) {
      bool all = true;
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (sp.observed(j, d)) {
          all = false;
        } else {
          count += 1;
        }
      }
      some = some || all;
      every = every && all;
    }
    bool sigma_free = true;
    for (const FixedValue& f : st.fixed_diff) sigma_free = sigma_free && f.index != d;
    h.move[d] = usable && some;
    h.flip[d] = usable && every;
    h.scale[d] = h.move[d] && sigma_free;
    h.latent_count[d] = count;
  }
  for (const SeriesPath& sp : st.series) {
    max_n = std::max(max_n, sp.n);
    max_L = std::max(max_L, sp.L);
  }
  // The drift conditional takes the information form only where these moves
  // run, so that other data keep the interweaving kernel's draws.
  st.precision_drift = st.precision_drift && (h.move[0] || h.move[1]);
  if (h.move[0] || h.move[1]) {
    h.y.zeros(max_n, 2);
    h.x.zeros(max_L, 2);
    h.P.zeros(st.p, st.p);
    h.g.zeros(st.p);
  }
  if (st.drift_method == 1 && (h.move[0] || h.move[1])) {
    if (st.drift_prior_prec.is_empty()) st.drift_prior_prec = inverse(st.drift_prior_cov);
    if (st.drift_prior_shift.is_empty()) {
      st.drift_prior_shift = solve_system(st.drift_prior_cov, st.drift_prior_mean.t());
    }
  }
}

}  // namespace

double collapsed_log_target(SeriesState& st, const HiddenTransform& tr) {
  HiddenMoveData& h = st.hidden;
  const arma::uword d = tr.d, e = 1 - d;
  double s[2] = {st.sigma[0], st.sigma[1]};
  s[d] = std::abs(tr.a) * st.sigma[d];
  const double sign = tr.a < 0 ? -1.0 : 1.0;
  const double w1 = 1.0 / (s[0] * s[0]), w2 = 1.0 / (s[1] * s[1]);
  h.P.zeros();
  h.g.zeros();
  double r0 = 0, out = 0;
  std::unique_ptr<UserDriftEval> user;
  std::vector<double> Bu;
  if (st.model.user) {
    user = std::make_unique<UserDriftEval>(*st.model.user);
    Bu.resize(2 * (st.p + 1));
  }
  arma::mat B;
  auto basis_at = [&](double a, double b) -> const double* {
    if (user) {
      user->basis(a, b, Bu.data());
      return Bu.data();
    }
    B = drift_basis(st.model.id, a, b);
    return B.memptr();
  };
  for (const SeriesPath& sp : st.series) {
    arma::mat& y = h.y;
    for (arma::uword j = 0; j < sp.n; ++j) {
      const double v = sp.observed(j, d) ? sp.obs(j, d) : tr.a * sp.obs(j, d) + tr.c;
      y(j, d) = v * (1 / s[d]);
    }
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dy = y(i + 1, d) - y(i, d);
      out -= (dy * dy) / (sp.delta[i] + sp.delta[i]);
    }
    const double count = static_cast<double>(sp.n - (sp.observed(0, d) ? 1 : 0));
    out -= count * std::log(s[d]);
    if (!sp.observed(0, d)) {
      const double z = y(0, d) - st.start_mean[d];
      out -= (z * z) * (0.5 / st.start_var[d]);
    }
    arma::mat& x = h.x;
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const arma::uword base = sp.row[i], m = sp.m[i];
      const double last = static_cast<double>(m - 1);
      for (arma::uword k = 0; k < m; ++k) {
        const double wk = static_cast<double>(k) / last;
        const arma::uword r = base + k;
        x(r, d) = s[d] * ((sign * sp.noise(r, d) + (1 - wk) * y(i, d)) + wk * y(i + 1, d));
        x(r, e) = s[e] * sp.path(r, e);
      }
    }
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      accumulate(x, sp.row[i], sp.m[i], dt, w1, w2, basis_at, h.P, h.g, r0);
    }
  }
  h.P = arma::symmatl(h.P);
  DriftConditional c;
  const bool ok = st.drift_method == 1
                      ? drift_conditional(h.P, h.g, st.drift_prior_prec,
                                          arma::vec(st.drift_prior_shift), c)
                      : drift_conditional(h.P, h.g, arma::mat(), arma::vec(), c);
  if (!ok) return -std::numeric_limits<double>::infinity();
  out += r0 + 0.5 * arma::dot(c.w, c.w) - 0.5 * c.log_det;
  out += log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
  return std::isfinite(out) ? out : -std::numeric_limits<double>::infinity();
}

void apply_hidden_transform(SeriesState& st, const HiddenTransform& tr) {
  const arma::uword d = tr.d;
  for (SeriesPath& sp : st.series) {
    for (arma::uword j = 0; j < sp.n; ++j) {
      if (!sp.observed(j, d)) sp.obs(j, d) = tr.a * sp.obs(j, d) + tr.c;
    }
    if (tr.a < 0) sp.noise.col(d) *= -1.0;
  }
  st.sigma[d] = std::abs(tr.a) * st.sigma[d];
  for (SeriesPath& sp : st.series) refresh_series_path(st, sp);
}

void update_hidden_coordinate(SeriesState& st) {
  if (!st.hidden.ready) prepare(st);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!st.hidden.move[d]) continue;
    double f = collapsed_log_target(st, HiddenTransform{d, 1, 0});
    if (!std::isfinite(f)) continue;
    move_hidden_shift(st, d, f);
    if (st.hidden.scale[d]) move_hidden_scale(st, d, f);
    if (st.hidden.flip[d]) move_hidden_flip(st, d, f);
  }
}

}  // namespace kesol
