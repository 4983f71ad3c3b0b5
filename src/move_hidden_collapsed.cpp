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
#include "engine_path.h"
#include "engine_priors.h"
#include "engine_schedule.h"
#include "num_linalg.h"
#include "user_drift.h"

#include <cmath>
#include <limits>
#include <algorithm>
#include <memory>
#include <optional>

namespace kesol {

namespace {

// The basis of the model at (a, b) into B, (p + 1) x 2 column-major: one
// evaluator made per pass over the path, no allocation per point.
class BasisAt {
 public:
  explicit BasisAt(const SeriesState& st) : id_(st.model.id) {
    if (st.model.user) user_.emplace(*st.model.user);
  }
  void operator()(double a, double b, double* B) {
    if (user_) {
      user_->basis(a, b, B);
    } else {
      drift_basis_fill(id_, a, b, B);
    }
  }

 private:
  Model id_;
  std::optional<UserDriftEval> user_;
};

// P, g and R0 of the steps between rows first .. first + rows - 1 of x,
// each of length dt, per coordinate with unit weight (the inverse variance
// of coordinate e multiplies P[e], g[e], r0[e]).
void accumulate(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                BasisAt& basis_at, double* B, arma::mat* P, arma::vec* g, double* r0) {
  const arma::uword p = P[0].n_rows, K = p + 1;
  const double* x1 = x.colptr(0) + first;
  const double* x2 = x.colptr(1) + first;
  for (arma::uword i = 0; i + 1 < rows; ++i) {
    basis_at(x1[i], x2[i], B);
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
// Every series' rows and grid path under the current coefficients.
void refresh_every_path(SeriesState& st) {
  if (st.streams) {
    standardize_and_rebuild_all(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
    return;
  }
  for (SeriesPath& sp : st.series) refresh_series_path(st, sp);
}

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

// The same terms over the sum units of a run on streams: each unit sums the
// transition terms of its intervals, reading the transformed rows as it
// goes; the per-series terms (Jacobian count, start prior) are added after.
double row_terms_scheduled(SeriesState& st, const HiddenTransform& tr, const double* s) {
  const arma::uword d = tr.d;
  const double inv = 1 / s[d];
  auto value = [&](const SeriesPath& sp, arma::uword j) {
    const double v = sp.observed(j, d) ? sp.obs(j, d) : tr.a * sp.obs(j, d) + tr.c;
    return v * inv;
  };
  double out = sum_over_units(st, [&](const WorkUnit& w) {
    const SeriesPath& sp = st.series[w.s];
    double part = 0;
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    if (w.j0 >= i1) return part;
    double y0 = value(sp, w.j0);
    for (arma::uword i = w.j0; i < i1; ++i) {
      const double y1 = value(sp, i + 1);
      const double dy = y1 - y0;
      part -= (dy * dy) / (sp.delta[i] + sp.delta[i]);
      y0 = y1;
    }
    return part;
  });
  for (const SeriesPath& sp : st.series) {
    const double count = static_cast<double>(sp.n - (sp.observed(0, d) ? 1 : 0));
    out -= count * std::log(s[d]);
    if (!sp.observed(0, d)) {
      const double z = value(sp, 0) - st.start_mean[d];
      out -= (z * z) * (0.5 / st.start_var[d]);
    }
  }
  return out;
}

// The statistics below of a series of more than one sum unit, over its
// units (a run on streams): each unit fills its own rows of the transformed
// path, then each sums its intervals' steps into its own piece, and the
// pieces are added to P, g, r0 in their order. false for a series of one
// unit (summed as before). Reads the series' transformed rows from h.y.
bool transformed_statistics_scheduled(SeriesState& st, const SeriesPath& sp,
                                      const HiddenTransform& tr, const double* s, arma::mat* P,
                                      arma::vec* g, double* r0) {
  const std::size_t series = static_cast<std::size_t>(&sp - st.series.data());
  std::size_t u0 = 0;
  while (u0 < st.sum_units.size() && st.sum_units[u0].s != series) ++u0;
  std::size_t u1 = u0;
  while (u1 < st.sum_units.size() && st.sum_units[u1].s == series) ++u1;
  HiddenMoveData& h = st.hidden;
  if (u1 - u0 < 2 || h.unit_coef.size() < u1 || h.work.size() < st.threads) return false;
  const arma::uword d = tr.d, e = 1 - d, p = st.p;
  const double sign = tr.a < 0 ? -1.0 : 1.0;
  const arma::mat& y = h.y;
  arma::mat& x = h.x;
  for_units(st, u1 - u0, [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u0 + u];
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    for (arma::uword i = w.j0; i < i1; ++i) {
      const arma::uword base = sp.row[i], m = sp.m[i];
      const double last = static_cast<double>(m - 1);
      // all rows but the last, the next interval's first, except at the end
      const arma::uword own = i + 2 == sp.n ? m : m - 1;
      for (arma::uword k = 0; k < own; ++k) {
        const double wk = static_cast<double>(k) / last;
        const arma::uword r = base + k;
        x(r, d) = s[d] * ((sign * sp.noise(r, d) + (1 - wk) * y(i, d)) + wk * y(i + 1, d));
        x(r, e) = s[e] * sp.path(r, e);
      }
    }
  });
  for_units(st, u1 - u0, [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u0 + u];
    double* piece = h.unit_coef[u0 + u].data();
    std::fill(piece, piece + 2 * p * p + 2 * p + 2, 0.0);
    arma::mat Pu[2] = {arma::mat(piece, p, p, false, true),
                       arma::mat(piece + p * p, p, p, false, true)};
    arma::vec gu[2] = {arma::vec(piece + 2 * p * p, p, false, true),
                       arma::vec(piece + 2 * p * p + p, p, false, true)};
    double* ru = piece + 2 * p * p + 2 * p;
    BasisAt basis_at(st);
    double* B = h.work[worker_index].b0.data();
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    for (arma::uword i = w.j0; i < i1; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      accumulate(x, sp.row[i], sp.m[i], dt, basis_at, B, Pu, gu, ru);
    }
  });
  for (std::size_t u = u0; u < u1; ++u) {
    const double* piece = h.unit_coef[u].data();
    for (int c = 0; c < 2; ++c) {
      P[c] += arma::mat(const_cast<double*>(piece + c * p * p), p, p, false, true);
      g[c] += arma::vec(const_cast<double*>(piece + 2 * p * p + c * p), p, false, true);
      r0[c] += piece[2 * p * p + 2 * p + c];
    }
  }
  return true;
}

// Row terms of every series at the transform, and with `P`, `g`, `r0`
// non-null the unit-weight statistics of the transformed path.
double transformed_terms(SeriesState& st, const HiddenTransform& tr, arma::mat* P, arma::vec* g,
                         double* r0) {
  HiddenMoveData& h = st.hidden;
  const arma::uword d = tr.d, e = 1 - d;
  double s[2];
  transformed_sigma(st, tr, s);
  double out = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
  if (!P) {
    if (st.streams) return out + row_terms_scheduled(st, tr, s);
    for (const SeriesPath& sp : st.series) out += row_terms(st, sp, tr, s);
    return out;
  }
  const double sign = tr.a < 0 ? -1.0 : 1.0;
  BasisAt basis_at(st);
  for (int k = 0; k < 2; ++k) {
    P[k].zeros(st.p, st.p);
    g[k].zeros(st.p);
    r0[k] = 0;
  }
  for (const SeriesPath& sp : st.series) {
    out += row_terms(st, sp, tr, s);
    if (st.streams && transformed_statistics_scheduled(st, sp, tr, s, P, g, r0)) continue;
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
      accumulate(x, sp.row[i], sp.m[i], dt, basis_at, h.basis0.data(), P, g, r0);
    }
  }
  return out;
}

// The drift integrated out: R0 + h' Q^-1 h / 2 - log|Q| / 2 from the
// weighted statistics, Q = P + Pi (lower triangle of P read) and h = g + Pi mu
// formed in the scratch h.Q, h.h by fill(Q, h) (which returns the weighted
// R0). Q = L L' by Cholesky in place, w = L^-1 h, so h' Q^-1 h = w' w and
// log|Q| = 2 sum log L_kk; -inf where Q is not positive definite.
template <class Fill>
double collapse_with(SeriesState& st, Fill&& fill) {
  HiddenMoveData& hd = st.hidden;
  const arma::uword p = st.p;
  double* Q = hd.Q.data();
  double* h = hd.h.data();
  const double r0 = fill(Q, h);
  if (st.drift_method == 1) {
    const double* pr = st.drift_prior_prec.memptr();
    const double* sh = st.drift_prior_shift.memptr();
    for (arma::uword j = 0; j < p; ++j) {
      h[j] += sh[j];
      for (arma::uword k = j; k < p; ++k) Q[k + j * p] += pr[k + j * p];
    }
  }
  const double minus_inf = -std::numeric_limits<double>::infinity();
  double half_log_det = 0;  // log|Q| / 2
  for (arma::uword j = 0; j < p; ++j) {
    double djj = Q[j + j * p];
    for (arma::uword l = 0; l < j; ++l) djj -= Q[j + l * p] * Q[j + l * p];
    if (!(djj > 0) || !std::isfinite(djj)) return minus_inf;
    const double ljj = std::sqrt(djj);
    Q[j + j * p] = ljj;
    half_log_det += std::log(ljj);
    for (arma::uword k = j + 1; k < p; ++k) {
      double v = Q[k + j * p];
      for (arma::uword l = 0; l < j; ++l) v -= Q[k + l * p] * Q[j + l * p];
      Q[k + j * p] = v / ljj;
    }
  }
  double ww = 0;
  for (arma::uword k = 0; k < p; ++k) {
    double v = h[k];
    for (arma::uword l = 0; l < k; ++l) v -= Q[k + l * p] * h[l];
    h[k] = v / Q[k + k * p];
    ww += h[k] * h[k];
  }
  const double out = r0 + 0.5 * ww - half_log_det;
  return std::isfinite(out) ? out : minus_inf;
}

// The same from the unit-weight statistics of one point and the coefficients s.
double collapse(SeriesState& st, const arma::mat* P, const arma::vec* g, const double* r0,
                const double* s) {
  const double w0 = 1.0 / (s[0] * s[0]), w1 = 1.0 / (s[1] * s[1]);
  const arma::uword p = st.p;
  return collapse_with(st, [&](double* Q, double* h) {
    for (arma::uword j = 0; j < p; ++j) {
      h[j] = g[0](j) * w0 + g[1](j) * w1;
      for (arma::uword k = j; k < p; ++k) Q[k + j * p] = P[0](k, j) * w0 + P[1](k, j) * w1;
    }
    return r0[0] * w0 + r0[1] * w1;
  });
}

HiddenTransform family_transform(arma::uword d, bool shift, double t) {
  return shift ? HiddenTransform{d, 1, t} : HiddenTransform{d, t, 0};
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
    // A coordinate measured with error anywhere is left alone: the
    // transforms would move its measured states, whose measurement the
    // collapsed target does not score.
    bool measured = false;
    for (const SeriesPath& sp : st.series) {
      bool all = true;
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (sp.observed(j, d)) {
          all = false;
        } else {
          count += 1;
        }
        measured = measured || sp.is_measured(j, d);
      }
      some = some || all;
      every = every && all;
    }
    some = some && !measured;
    every = every && !measured;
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
    const std::size_t p = st.p;
    h.y.zeros(max_n, 2);
    h.x.zeros(max_L, 2);
    h.xb.zeros(max_L);
    h.Q.assign(p * p, 0.0);
    h.h.assign(p, 0.0);
    h.basis0.assign(2 * (p + 1), 0.0);
    h.basis1.assign(2 * (p + 1), 0.0);
    h.nonzero0.assign(p, 0);
    h.nonzero1.assign(p, 0);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 2; ++k) {
        h.coef_P[i][k].assign(p * p, 0.0);
        h.coef_g[i][k].assign(p, 0.0);
      }
    }
    if (st.streams) {
      h.unit_coef.assign(st.sum_units.size(), std::vector<double>(6 * p * p + 6 * p + 6, 0.0));
      arma::uword rows = 2;
      for (const WorkUnit& w : st.sum_units) {
        const SeriesPath& sp = st.series[w.s];
        rows = std::max(rows, (w.j1 == sp.n ? sp.L : sp.row[w.j1] + 1) - sp.row[w.j0]);
      }
      h.work.resize(st.threads);
      for (HiddenScratch& hs : h.work) {
        hs.xa.assign(rows, 0.0);
        hs.xe.assign(rows, 0.0);
        hs.xb.assign(rows, 0.0);
        hs.b0.assign(2 * (p + 1), 0.0);
        hs.b1.assign(2 * (p + 1), 0.0);
        hs.nz0.assign(p, 0);
        hs.nz1.assign(p, 0);
        hs.acc.assign(6 * p * p + 6 * p + 6 + 8, 0.0);  // 8 more: its last line is its own
      }
    }
  }
  if (st.drift_method == 1 && (h.move[0] || h.move[1])) {
    if (st.drift_prior_prec.is_empty()) st.drift_prior_prec = inverse(st.drift_prior_cov);
    if (st.drift_prior_shift.is_empty()) {
      st.drift_prior_shift = solve_system(st.drift_prior_cov, st.drift_prior_mean.t());
    }
  }
}

// A translation (x_d + t) or scaling (t x_d, sigma_d |t|) moves the path
// of d affinely in t, x_d = A + t B on every grid row, with the noise held:
// for the translation A is the current path and B the line between the
// observation rows of the indicator "not observed"; for the scaling A is
// that line through the observed values only and B = sigma_d noise plus the
// line through the values not observed (t sigma_d sign(t) = t). Where the
// drift basis is affine in x_d (the built-in models in a hidden x2, and
// drift_model() drifts in which x_d enters linearly), each basis entry is
// b(A) + t (b(A + B) - b(A)) and the increments dA + t dB, so the
// unit-weight statistics P, g, R0 are quadratic in t: one pass over the path
// adds up the coefficients of 1, t, t^2. Whether the basis is affine is
// checked once per run and family, against the full statistics at two more
// points; where not, every point is computed in full. The weights
// 1 / sigma^2 and the row terms are applied at each t.
// Where a family pass adds up: the coefficients of 1, t, t^2 of P (p x p,
// the cross term as the full matrix M), g and R0, per coordinate.
struct FamilyAccum {
  double* P[3][2];
  double* g[3][2];
  double r0[3][2] = {{0, 0}, {0, 0}, {0, 0}};
};

// Scratch of one pass over a stretch of the path: the rows of A, B and the
// other coordinate from grid row `base` on, and the basis at one point.
struct FamilyScratch {
  double *xa, *xe, *xb, *b0, *b1;
  arma::uword *nz0, *nz1;
  arma::uword base;
};

// The pass over intervals i0 .. i1 - 1 of series sp.
void family_rows(const SeriesState& st, const SeriesPath& sp, arma::uword d, bool shift,
                 arma::uword i0, arma::uword i1, BasisAt& basis_at, const FamilyScratch& f,
                 FamilyAccum& acc) {
  const arma::uword e = 1 - d, p = st.p, K = p + 1;
  double* const* P0 = acc.P[0];
  double* const* P1 = acc.P[1];
  double* const* P2 = acc.P[2];
  double* const* g0 = acc.g[0];
  double* const* g1 = acc.g[1];
  double* const* g2 = acc.g[2];
  double(&r0c)[3][2] = acc.r0;
  double* b0 = f.b0;
  double* b1 = f.b1;
  arma::uword* nz0 = f.nz0;
  arma::uword* nz1 = f.nz1;
  const double sd = st.sigma[d], se = st.sigma[e];
  double* xa = f.xa - f.base;
  double* xe = f.xe - f.base;
  double* xb = f.xb - f.base;
  {
    for (arma::uword i = i0; i < i1; ++i) {
      const arma::uword base = sp.row[i], m = sp.m[i];
      const double last = static_cast<double>(m - 1);
      const double yi = sp.std_obs(i, d), yj = sp.std_obs(i + 1, d);
      const bool hi = !sp.observed(i, d), hj = !sp.observed(i + 1, d);
      for (arma::uword k = 0; k < m; ++k) {
        const double wk = static_cast<double>(k) / last;
        const arma::uword r = base + k;
        xe[r] = se * sp.path(r, e);
        if (shift) {
          xa[r] = sd * ((sp.noise(r, d) + (1 - wk) * yi) + wk * yj);
          xb[r] = (hi ? 1 - wk : 0.0) + (hj ? wk : 0.0);
        } else {
          xa[r] = sd * ((hi ? 0.0 : (1 - wk) * yi) + (hj ? 0.0 : wk * yj));
          xb[r] = sd * ((sp.noise(r, d) + (hi ? (1 - wk) * yi : 0.0)) + (hj ? wk * yj : 0.0));
        }
      }
    }
    for (arma::uword i = i0; i < i1; ++i) {
      const arma::uword first = sp.row[i], rows = sp.m[i];
      const double dt = sp.delta[i] / static_cast<double>(rows - 1);
      for (arma::uword r = first; r + 1 < first + rows; ++r) {
        double u[2] = {0, 0};
        u[d] = xa[r];
        u[e] = xe[r];
        basis_at(u[0], u[1], b0);
        u[d] = xa[r] + xb[r];
        basis_at(u[0], u[1], b1);
        for (arma::uword q = 0; q < 2 * K; ++q) b1[q] -= b0[q];
        // increments of each coordinate: D0 + t D1
        double D0[2], D1[2];
        D0[d] = xa[r + 1] - xa[r];
        D1[d] = xb[r + 1] - xb[r];
        D0[e] = xe[r + 1] - xe[r];
        D1[e] = 0;
        for (int c = 0; c < 2; ++c) {
          const double* a0 = b0 + c * K + 1;
          const double* a1 = b1 + c * K + 1;
          const double c0 = b0[c * K], c1 = b1[c * K];
          r0c[0][c] += c0 * D0[c] - 0.5 * dt * c0 * c0;
          r0c[1][c] += (c0 * D1[c] + c1 * D0[c]) - dt * c0 * c1;
          r0c[2][c] += c1 * D1[c] - 0.5 * dt * c1 * c1;
          const double q0 = D0[c] - dt * c0, q1 = D1[c] - dt * c1;
          // The basis is sparse, and its change along the family mostly one
          // entry: only the entries not zero are summed (adding an exact zero
          // changes no sum). The cross term goes into the full matrix M of
          // sum dt a0 a1', P's t coefficient being M + M' (formed below).
          int n0 = 0, n1 = 0;
          for (arma::uword k = 0; k < p; ++k) {
            if (a0[k] != 0) nz0[n0++] = k;
            if (a1[k] != 0) nz1[n1++] = k;
          }
          double* Pc0 = P0[c];
          double* Pc1 = P1[c];
          double* Pc2 = P2[c];
          for (int x = 0; x < n0; ++x) {
            const arma::uword k = nz0[x];
            const double u0 = a0[k], v0 = dt * u0;
            g0[c][k] += u0 * q0;
            g1[c][k] += u0 * q1;
            for (int y = 0; y <= x; ++y) Pc0[k + nz0[y] * p] += v0 * a0[nz0[y]];
            for (int y = 0; y < n1; ++y) Pc1[k + nz1[y] * p] += v0 * a1[nz1[y]];
          }
          for (int x = 0; x < n1; ++x) {
            const arma::uword k = nz1[x];
            const double u1 = a1[k], v1 = dt * u1;
            g1[c][k] += u1 * q0;
            g2[c][k] += u1 * q1;
            for (int y = 0; y <= x; ++y) Pc2[k + nz1[y] * p] += v1 * a1[nz1[y]];
          }
        }
      }
    }
  }
}

// A run on streams: each sum unit's pass into its own coefficients (the
// worker's scratch for its rows), then the units added in their order.
void family_pass_scheduled(SeriesState& st, arma::uword d, bool shift) {
  HiddenMoveData& h = st.hidden;
  const arma::uword p = st.p, pp = p * p;
  const std::size_t width = 6 * pp + 6 * p;
  for_units(st, st.sum_units.size(), [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u];
    const SeriesPath& sp = st.series[w.s];
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    // summed on the worker's own memory, then stored (see below)
    HiddenScratch& hs = h.work[worker_index];
    std::vector<double>& out = hs.acc;
    const std::size_t used = width + 6;
    std::fill(out.begin(), out.begin() + used, 0.0);
    FamilyAccum acc;
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 2; ++c) {
        acc.P[i][c] = out.data() + (2 * i + c) * pp;
        acc.g[i][c] = out.data() + 6 * pp + (2 * i + c) * p;
      }
    }
    if (w.j0 < i1) {
      BasisAt basis_at(st);
      const FamilyScratch f{hs.xa.data(), hs.xe.data(), hs.xb.data(), hs.b0.data(), hs.b1.data(),
                            hs.nz0.data(), hs.nz1.data(), sp.row[w.j0]};
      family_rows(st, sp, d, shift, w.j0, i1, basis_at, f, acc);
    }
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 2; ++c) out[width + 2 * i + c] = acc.r0[i][c];
    }
    std::copy(out.begin(), out.begin() + used, h.unit_coef[u].begin());
  });
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      std::fill(h.coef_P[i][k].begin(), h.coef_P[i][k].end(), 0.0);
      std::fill(h.coef_g[i][k].begin(), h.coef_g[i][k].end(), 0.0);
      h.coef_r0[i][k] = 0;
    }
  }
  for (const std::vector<double>& out : h.unit_coef) {
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 2; ++c) {
        const double* P = out.data() + (2 * i + c) * pp;
        const double* g = out.data() + 6 * pp + (2 * i + c) * p;
        for (arma::uword q = 0; q < pp; ++q) h.coef_P[i][c][q] += P[q];
        for (arma::uword q = 0; q < p; ++q) h.coef_g[i][c][q] += g[q];
        h.coef_r0[i][c] += out[width + 2 * i + c];
      }
    }
  }
  for (int c = 0; c < 2; ++c) {
    double* M = h.coef_P[1][c].data();
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword k = j; k < p; ++k) M[k + j * p] = M[k + j * p] + M[j + k * p];
    }
  }
}

void family_pass(SeriesState& st, arma::uword d, bool shift) {
  if (st.streams) {
    family_pass_scheduled(st, d, shift);
    return;
  }
  HiddenMoveData& h = st.hidden;
  const arma::uword p = st.p;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      std::fill(h.coef_P[i][k].begin(), h.coef_P[i][k].end(), 0.0);
      std::fill(h.coef_g[i][k].begin(), h.coef_g[i][k].end(), 0.0);
    }
  }
  FamilyAccum acc;
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 2; ++c) {
      acc.P[i][c] = h.coef_P[i][c].data();
      acc.g[i][c] = h.coef_g[i][c].data();
    }
  }
  BasisAt basis_at(st);
  const FamilyScratch f{h.x.colptr(d), h.x.colptr(1 - d), h.xb.memptr(), h.basis0.data(),
                        h.basis1.data(), h.nonzero0.data(), h.nonzero1.data(), 0};
  for (const SeriesPath& sp : st.series) family_rows(st, sp, d, shift, 0, sp.n - 1, basis_at, f, acc);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 3; ++i) h.coef_r0[i][c] = acc.r0[i][c];
    double* M = h.coef_P[1][c].data();
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword k = j; k < p; ++k) M[k + j * p] = M[k + j * p] + M[j + k * p];
    }
  }
}

// The unit-weight statistics of the prepared family at t.
void family_stats(const HiddenMoveData& h, arma::uword p, double t, arma::mat* P, arma::vec* g,
                  double* r0) {
  for (int c = 0; c < 2; ++c) {
    P[c].zeros(p, p);
    g[c].zeros(p);
    for (arma::uword j = 0; j < p; ++j) {
      g[c](j) = h.coef_g[0][c][j] + t * (h.coef_g[1][c][j] + t * h.coef_g[2][c][j]);
      for (arma::uword k = j; k < p; ++k) {
        const arma::uword q = k + j * p;
        P[c](k, j) = h.coef_P[0][c][q] + t * (h.coef_P[1][c][q] + t * h.coef_P[2][c][q]);
      }
    }
    r0[c] = h.coef_r0[0][c] + t * (h.coef_r0[1][c] + t * h.coef_r0[2][c]);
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

void prepare_family(SeriesState& st, arma::uword d, bool shift) {
  HiddenMoveData& h = st.hidden;
  int& quad = h.quadratic[d][shift ? 0 : 1];
  if (quad == 0) return;
  family_pass(st, d, shift);
  if (quad == 1) return;
  // Once per run: the coefficients against the full statistics at three
  // points of each sign of t. The flip reads the scaling's coefficients at
  // t = -a, so negative factors are checked too: a drift such as |x_d| is
  // linear in t > 0 only, and the extrapolation would score the flip wrongly.
  const double sd = st.sigma[d];
  const double z[6] = {shift ? -sd : 0.5,         shift ? 2 * sd : 2.0,  shift ? 0.37 * sd : 1.3,
                       shift ? -2.3 * sd : -1.0,  shift ? -0.6 * sd : -1.7, shift ? 3.1 * sd : -0.45};
  double err = 0, size = 0;
  for (double t : z) {
    arma::mat P[2], Pq[2];
    arma::vec g[2], gq[2];
    double r0[2], rq[2];
    transformed_terms(st, family_transform(d, shift, t), P, g, r0);
    family_stats(h, st.p, t, Pq, gq, rq);
    for (int k = 0; k < 2; ++k) {
      err = std::max({err, arma::abs(arma::trimatl(Pq[k] - P[k])).max(),
                      arma::abs(gq[k] - g[k]).max(), std::abs(rq[k] - r0[k])});
      size = std::max({size, arma::abs(P[k]).max(), arma::abs(g[k]).max(), std::abs(r0[k])});
    }
  }
  quad = err <= 1e-8 * std::max(size, 1.0) ? 1 : 0;
}

double family_log_target(SeriesState& st, arma::uword d, bool shift, double t,
                         const HiddenTransform* from_current) {
  HiddenMoveData& h = st.hidden;
  const HiddenTransform tr = from_current ? *from_current : family_transform(d, shift, t);
  if (h.quadratic[d][shift ? 0 : 1] != 1) return collapsed_log_target(st, tr);
  double s[2];
  const double rows = transformed_terms(st, tr, nullptr, nullptr, nullptr);
  transformed_sigma(st, tr, s);
  const double w0 = 1.0 / (s[0] * s[0]), w1 = 1.0 / (s[1] * s[1]);
  const arma::uword p = st.p;
  const double out = rows + collapse_with(st, [&](double* Q, double* hv) {
    double r0[2];
    for (int c = 0; c < 2; ++c) {
      r0[c] = h.coef_r0[0][c] + t * (h.coef_r0[1][c] + t * h.coef_r0[2][c]);
    }
    const double *Pa0 = h.coef_P[0][0].data(), *Pa1 = h.coef_P[1][0].data(),
                 *Pa2 = h.coef_P[2][0].data(), *Pb0 = h.coef_P[0][1].data(),
                 *Pb1 = h.coef_P[1][1].data(), *Pb2 = h.coef_P[2][1].data();
    for (arma::uword j = 0; j < p; ++j) {
      const double ga = h.coef_g[0][0][j] + t * (h.coef_g[1][0][j] + t * h.coef_g[2][0][j]);
      const double gb = h.coef_g[0][1][j] + t * (h.coef_g[1][1][j] + t * h.coef_g[2][1][j]);
      hv[j] = ga * w0 + gb * w1;
      for (arma::uword k = j; k < p; ++k) {
        const arma::uword q = k + j * p;
        Q[q] = (Pa0[q] + t * (Pa1[q] + t * Pa2[q])) * w0 + (Pb0[q] + t * (Pb1[q] + t * Pb2[q])) * w1;
      }
    }
    return r0[0] * w0 + r0[1] * w1;
  });
  return std::isfinite(out) ? out : -std::numeric_limits<double>::infinity();
}

void transform_hidden_rows(SeriesState& st, const HiddenTransform& tr) {
  const arma::uword d = tr.d;
  for (SeriesPath& sp : st.series) {
    for (arma::uword j = 0; j < sp.n; ++j) {
      if (!sp.observed(j, d)) sp.obs(j, d) = tr.a * sp.obs(j, d) + tr.c;
    }
    if (tr.a < 0) sp.noise.col(d) *= -1.0;
  }
  st.sigma[d] = std::abs(tr.a) * st.sigma[d];
  if (st.streams) {
    standardize_all(st, &SeriesPath::std_obs, st.sigma);
    return;
  }
  for (SeriesPath& sp : st.series) {
    standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
  }
}

void apply_hidden_transform(SeriesState& st, const HiddenTransform& tr) {
  transform_hidden_rows(st, tr);
  refresh_every_path(st);
}

// The moves change only the rows, sigma and the noise's sign of coordinate
// d (what the next family and the targets read; the other coordinate's path
// is unchanged); the grid paths are rebuilt once, after d's last move.
void update_hidden_coordinate(SeriesState& st) {
  if (!st.hidden.ready) prepare(st);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!st.hidden.move[d]) continue;
    prepare_family(st, d, true);
    double f = family_log_target(st, d, true, 0.0);
    if (!std::isfinite(f)) continue;
    bool moved = move_hidden_shift(st, d, f) != 0.0;
    if (st.hidden.scale[d] || st.hidden.flip[d]) {
      prepare_family(st, d, false);
      double a = 1;
      if (st.hidden.scale[d]) a = move_hidden_scale(st, d, f);
      moved = moved || a != 1.0;
      if (st.hidden.flip[d]) moved = move_hidden_flip(st, d, a, f) || moved;
    }
    if (moved) refresh_every_path(st);
  }
}

}  // namespace kesol
