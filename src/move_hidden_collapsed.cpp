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
#include "engine_priors.h"
#include "num_linalg.h"
#include "user_drift.h"

#include <cmath>
#include <limits>
#include <memory>

namespace kesol {

namespace {

// P, g and R0 of the steps between rows first .. first + rows - 1 of x,
// each of length dt, per coordinate with unit weight (the inverse variance
// of coordinate e multiplies P[e], g[e], r0[e]).
template <class BasisAt>
void accumulate(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                BasisAt&& basis_at, arma::mat* P, arma::vec* g, double* r0) {
  const arma::uword p = P[0].n_rows, K = p + 1;
  const double* x1 = x.colptr(0) + first;
  const double* x2 = x.colptr(1) + first;
  for (arma::uword i = 0; i + 1 < rows; ++i) {
    const double* B = basis_at(x1[i], x2[i]);
    const double d1 = x1[i + 1] - x1[i], d2 = x2[i + 1] - x2[i];
    r0[0] += B[0] * d1 - 0.5 * dt * B[0] * B[0];
    r0[1] += B[K] * d2 - 0.5 * dt * B[K] * B[K];
    const double r1 = d1 - dt * B[0], r2 = d2 - dt * B[K];
    for (arma::uword k = 0; k < p; ++k) {
      const double a1 = B[k + 1], a2 = B[K + k + 1];
      g[0](k) += a1 * r1;
      g[1](k) += a2 * r2;
      for (arma::uword j = 0; j <= k; ++j) {
        P[0](k, j) += dt * (a1 * B[j + 1]);
        P[1](k, j) += dt * (a2 * B[K + j + 1]);
      }
    }
  }
}

// The coefficients of the transformed state.
void transformed_sigma(const SeriesState& st, const HiddenTransform& tr, double* s) {
  s[0] = st.sigma[0];
  s[1] = st.sigma[1];
  s[tr.d] = std::abs(tr.a) * st.sigma[tr.d];
}

// The terms of the observation rows (transition, Jacobian count, start
// prior) of coordinate d and the sigma prior, at the transformed state;
// leaves the transformed standardized rows of the last series in h.y.
double row_terms(SeriesState& st, const SeriesPath& sp, const HiddenTransform& tr,
                 const double* s) {
  const arma::uword d = tr.d;
  arma::mat& y = st.hidden.y;
  double out = 0;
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
  return out;
}

// Row terms of every series at the transform, and with `P`, `g`, `r0`
// non-null the unit-weight statistics of the transformed path.
double transformed_terms(SeriesState& st, const HiddenTransform& tr, arma::mat* P, arma::vec* g,
                         double* r0) {
  HiddenMoveData& h = st.hidden;
  const arma::uword d = tr.d, e = 1 - d;
  double s[2];
  transformed_sigma(st, tr, s);
  const double sign = tr.a < 0 ? -1.0 : 1.0;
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
    B = drift_basis(st.model.id, a, b);  // small: no heap
    return B.memptr();
  };
  if (P) {
    for (int k = 0; k < 2; ++k) {
      P[k].zeros(st.p, st.p);
      g[k].zeros(st.p);
      r0[k] = 0;
    }
  }
  double out = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
  for (const SeriesPath& sp : st.series) {
    out += row_terms(st, sp, tr, s);
    if (!P) continue;
    const arma::mat& y = h.y;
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
      accumulate(x, sp.row[i], sp.m[i], dt, basis_at, P, g, r0);
    }
  }
  return out;
}

// The drift integrated out: R0 + h' Q^-1 h / 2 - log|Q| / 2 from the
// unit-weight statistics and the coefficients s.
double collapse(SeriesState& st, const arma::mat* P, const arma::vec* g, const double* r0,
                const double* s) {
  HiddenMoveData& h = st.hidden;
  const double w0 = 1.0 / (s[0] * s[0]), w1 = 1.0 / (s[1] * s[1]);
  h.P = arma::symmatl(P[0] * w0 + P[1] * w1);
  h.g = g[0] * w0 + g[1] * w1;
  DriftConditional c;
  const bool ok = st.drift_method == 1
                      ? drift_conditional(h.P, h.g, st.drift_prior_prec,
                                          arma::vec(st.drift_prior_shift), c)
                      : drift_conditional(h.P, h.g, arma::mat(), arma::vec(), c);
  if (!ok) return -std::numeric_limits<double>::infinity();
  return (r0[0] * w0 + r0[1] * w1) + 0.5 * arma::dot(c.w, c.w) - 0.5 * c.log_det;
}

HiddenTransform family_transform(arma::uword d, bool shift, double t) {
  return shift ? HiddenTransform{d, 1, t} : HiddenTransform{d, t, 0};
}

// Lagrange weights of the three nodes at t.
void lagrange(const double* z, double t, double* L) {
  for (int i = 0; i < 3; ++i) {
    double v = 1;
    for (int j = 0; j < 3; ++j) {
      if (j != i) v *= (t - z[j]) / (z[i] - z[j]);
    }
    L[i] = v;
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
  arma::mat P[2];
  arma::vec g[2];
  double r0[2], s[2];
  const double rows = transformed_terms(st, tr, P, g, r0);
  transformed_sigma(st, tr, s);
  const double out = rows + collapse(st, P, g, r0, s);
  return std::isfinite(out) ? out : -std::numeric_limits<double>::infinity();
}

// A translation (x_d + t) or scaling (t x_d, sigma_d |t|) moves the path
// of d affinely in t, x_d = A + t B on every grid row, with the noise held.
// Where the drift basis is linear in x_d (the built-in models in a hidden
// x2, and drift_model() drifts in which x_d enters linearly), the
// unit-weight statistics P, g, R0 are then quadratic in t and three nodes
// give them exactly; the weights 1 / sigma^2 and the row terms are applied
// at each t. Whether they are quadratic is checked once per family at a
// fourth node; where not, every point is computed in full.
// The statistics of the prepared family at t.
void family_stats(const HiddenMoveData& h, double t, arma::mat* P, arma::vec* g, double* r0) {
  double L[3];
  lagrange(h.node, t, L);
  for (int k = 0; k < 2; ++k) {
    P[k] = L[0] * h.node_P[0][k] + L[1] * h.node_P[1][k] + L[2] * h.node_P[2][k];
    g[k] = L[0] * h.node_g[0][k] + L[1] * h.node_g[1][k] + L[2] * h.node_g[2][k];
    r0[k] = L[0] * h.node_r0[0][k] + L[1] * h.node_r0[1][k] + L[2] * h.node_r0[2][k];
  }
}

void prepare_family(SeriesState& st, arma::uword d, bool shift, double known_t) {
  HiddenMoveData& h = st.hidden;
  int& quad = h.quadratic[d][shift ? 0 : 1];
  if (quad == 0) return;
  const double z[4] = {shift ? -st.sigma[d] : 0.5, shift ? 0.0 : 1.0, shift ? st.sigma[d] : 1.5,
                       shift ? 2 * st.sigma[d] : 2.0};
  // The scaling's middle node is the current state: after a translation
  // by known_t, its statistics are that family's at known_t.
  const bool reuse = !shift && quad == 1 && h.quadratic[d][0] == 1 && std::isfinite(known_t);
  if (reuse) {
    arma::mat P[2];
    arma::vec g[2];
    double r0[2];
    family_stats(h, known_t, P, g, r0);
    for (int k = 0; k < 2; ++k) {
      h.node_P[1][k] = P[k];
      h.node_g[1][k] = g[k];
      h.node_r0[1][k] = r0[k];
    }
  }
  for (int i = 0; i < 3; ++i) {
    h.node[i] = z[i];
    if (reuse && i == 1) continue;
    transformed_terms(st, family_transform(d, shift, z[i]), h.node_P[i], h.node_g[i],
                      h.node_r0[i]);
  }
  if (quad == 1) return;
  arma::mat P[2];
  arma::vec g[2];
  double r0[2], L[3];
  transformed_terms(st, family_transform(d, shift, z[3]), P, g, r0);
  lagrange(z, z[3], L);
  double err = 0, size = 0;
  for (int k = 0; k < 2; ++k) {
    const arma::mat Pq = L[0] * h.node_P[0][k] + L[1] * h.node_P[1][k] + L[2] * h.node_P[2][k];
    const arma::vec gq = L[0] * h.node_g[0][k] + L[1] * h.node_g[1][k] + L[2] * h.node_g[2][k];
    const double rq = L[0] * h.node_r0[0][k] + L[1] * h.node_r0[1][k] + L[2] * h.node_r0[2][k];
    err = std::max({err, arma::abs(Pq - P[k]).max(), arma::abs(gq - g[k]).max(),
                    std::abs(rq - r0[k])});
    size = std::max({size, arma::abs(P[k]).max(), arma::abs(g[k]).max(), std::abs(r0[k])});
  }
  quad = err <= 1e-8 * std::max(size, 1.0) ? 1 : 0;
}

double family_log_target(SeriesState& st, arma::uword d, bool shift, double t,
                         const HiddenTransform* from_current) {
  HiddenMoveData& h = st.hidden;
  const HiddenTransform tr = from_current ? *from_current : family_transform(d, shift, t);
  if (h.quadratic[d][shift ? 0 : 1] != 1) return collapsed_log_target(st, tr);
  double r0[2], s[2];
  arma::mat P[2];
  arma::vec g[2];
  family_stats(h, t, P, g, r0);
  const double rows = transformed_terms(st, tr, nullptr, nullptr, nullptr);
  transformed_sigma(st, tr, s);
  const double out = rows + collapse(st, P, g, r0, s);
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
    prepare_family(st, d, true, 0.0);
    double f = family_log_target(st, d, true, 0.0);
    if (!std::isfinite(f)) continue;
    const double c = move_hidden_shift(st, d, f);
    double a = 1;
    if (st.hidden.scale[d] || st.hidden.flip[d]) {
      prepare_family(st, d, false, c);
      if (st.hidden.scale[d]) a = move_hidden_scale(st, d, f);
      if (st.hidden.flip[d]) move_hidden_flip(st, d, a, f);
    }
  }
}

}  // namespace kesol
