// The collapsed target of the hidden-coordinate moves: its value at a
// transform of the current state, and at a point of a prepared family.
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
//
// Correlated Brownian motions, Sigma = F F' (F the lower Cholesky factor),
// y = F^-1 x: W(y) is over both coordinates of y (y2 reads x1, so a move of
// x1 changes it), each series adds -(n - 1) log sqrt(1 - rho^2), the start
// prior is on z_d = x_d(0) / sigma_d, rho has its Beta prior, and R weighs
// the steps by W = Sigma^-1 per unit time, W = [w11, w12; w12, w22]:
//   R = sum_steps [b' W dX - dt b' W b / 2],   b = phi_0 + Phi theta,
// which is quadratic in theta with
//   P = w11 P_1 + w22 P_2 + w12 P_x,   P_x = sum dt (Phi_1' Phi_2 + Phi_2' Phi_1),
//   g = w11 g_1 + w22 g_2 + w12 g_x,   g_x = sum (Phi_1' r_2 + Phi_2' r_1),
//   R0 = w11 R0_1 + w22 R0_2 + w12 R0_x,
//   R0_x = sum (phi_0,1 dX_2 + phi_0,2 dX_1 - dt phi_0,1 phi_0,2),
// r_d = dX_d - dt phi_0,d, every term taken on the path in x = F y: the
// unit-weight channels 1, 2 and x (kChannels). The moves keep |rho|, so the
// term in sqrt(1 - rho^2) drops out; the transforms leave the increments of
// y unchanged where d is hidden throughout (move_hidden.h), but W(y) is
// computed at the transform all the same, since a series with data of d
// changes it.
#include "move_hidden_target.h"

#include "engine_priors.h"
#include "engine_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesol {

namespace {

// The terms of one series' observation rows of coordinate d (transition,
// Jacobian count, start prior) at the transformed state; leaves its
// transformed standardized rows in h.y.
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

// The same with correlated Brownian motions: the transformed rows x, then
// y = F^-1 x under s (both coordinates, into h.y), their transition over
// both coordinates; the Jacobian count and the start prior as above.
double row_terms_corr(SeriesState& st, const SeriesPath& sp, const HiddenTransform& tr,
                      const double* s) {
  const arma::uword d = tr.d;
  arma::mat& y = st.hidden.y;
  for (arma::uword j = 0; j < sp.n; ++j) {
    double x[2] = {sp.obs(j, 0), sp.obs(j, 1)}, v[2];
    if (!sp.observed(j, d)) x[d] = tr.a * x[d] + tr.c;
    standardize_corr(x, s, v);
    y(j, 0) = v[0];
    y(j, 1) = v[1];
  }
  double out = 0;
  for (arma::uword i = 0; i + 1 < sp.n; ++i) {
    const double d0 = y(i + 1, 0) - y(i, 0), d1 = y(i + 1, 1) - y(i, 1);
    out -= (d0 * d0 + d1 * d1) / (sp.delta[i] + sp.delta[i]);
  }
  const double count = static_cast<double>(sp.n - (sp.observed(0, d) ? 1 : 0));
  out -= count * std::log(s[d]);
  if (!sp.observed(0, d)) {
    const double z = (tr.a * sp.obs(0, d) + tr.c) * (1 / s[d]) - st.start_mean[d];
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
  // correlated: both coordinates of y = F^-1 x at the transformed row j
  auto value_corr = [&](const SeriesPath& sp, arma::uword j, double* v) {
    double x[2] = {sp.obs(j, 0), sp.obs(j, 1)};
    if (!sp.observed(j, d)) x[d] = tr.a * x[d] + tr.c;
    standardize_corr(x, s, v);
  };
  double out = sum_over_units(st, [&](const WorkUnit& w) {
    const SeriesPath& sp = st.series[w.s];
    double part = 0;
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    if (w.j0 >= i1) return part;
    if (st.correlated) {
      double a[2], b[2];
      value_corr(sp, w.j0, a);
      for (arma::uword i = w.j0; i < i1; ++i) {
        value_corr(sp, i + 1, b);
        const double d0 = b[0] - a[0], d1 = b[1] - a[1];
        part -= (d0 * d0 + d1 * d1) / (sp.delta[i] + sp.delta[i]);
        a[0] = b[0];
        a[1] = b[1];
      }
      return part;
    }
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

// The weights of the channels under the diffusion s = (sigma1, sigma2, rho):
// the entries w11, w22, w12 of Sigma^-1.
void channel_weights(const double* s, double* w) {
  const double q = 1 / (1 - s[2] * s[2]);
  w[0] = q / (s[0] * s[0]);
  w[1] = q / (s[1] * s[1]);
  w[2] = -s[2] * q / (s[0] * s[1]);
}

// The drift integrated out at the point t of a prepared family, correlated:
// each channel's statistics from their coefficients, weighted by s.
double family_collapse_corr(SeriesState& st, double t, const double* s) {
  const HiddenMoveData& h = st.hidden;
  double w[3];
  channel_weights(s, w);
  const arma::uword p = st.p;
  return collapse_with(st, [&](double* Q, double* hv) {
    double r0 = 0;
    for (int c = 0; c < 3; ++c) {
      r0 += (h.coef_r0[0][c] + t * (h.coef_r0[1][c] + t * h.coef_r0[2][c])) * w[c];
    }
    for (arma::uword j = 0; j < p; ++j) {
      double gj = 0;
      for (int c = 0; c < 3; ++c) {
        gj += (h.coef_g[0][c][j] + t * (h.coef_g[1][c][j] + t * h.coef_g[2][c][j])) * w[c];
      }
      hv[j] = gj;
      for (arma::uword k = j; k < p; ++k) {
        const arma::uword q = k + j * p;
        double v = 0;
        for (int c = 0; c < 3; ++c) {
          v += (h.coef_P[0][c][q] + t * (h.coef_P[1][c][q] + t * h.coef_P[2][c][q])) * w[c];
        }
        Q[q] = v;
      }
    }
    return r0;
  });
}

// The same from the unit-weight statistics of one point and the diffusion s.
double collapse(SeriesState& st, const arma::mat* P, const arma::vec* g, const double* r0,
                const double* s) {
  const arma::uword p = st.p;
  if (st.correlated) {
    double w[3];
    channel_weights(s, w);
    return collapse_with(st, [&](double* Q, double* h) {
      for (arma::uword j = 0; j < p; ++j) {
        h[j] = g[0](j) * w[0] + g[1](j) * w[1] + g[2](j) * w[2];
        for (arma::uword k = j; k < p; ++k) {
          Q[k + j * p] = P[0](k, j) * w[0] + P[1](k, j) * w[1] + P[2](k, j) * w[2];
        }
      }
      return r0[0] * w[0] + r0[1] * w[1] + r0[2] * w[2];
    });
  }
  const double w0 = 1.0 / (s[0] * s[0]), w1 = 1.0 / (s[1] * s[1]);
  return collapse_with(st, [&](double* Q, double* h) {
    for (arma::uword j = 0; j < p; ++j) {
      h[j] = g[0](j) * w0 + g[1](j) * w1;
      for (arma::uword k = j; k < p; ++k) Q[k + j * p] = P[0](k, j) * w0 + P[1](k, j) * w1;
    }
    return r0[0] * w0 + r0[1] * w1;
  });
}

}  // namespace

void transformed_path_corr(const SeriesPath& sp, arma::uword d, double sign, const arma::mat& y,
                           const double* s, arma::mat& x, arma::uword i0, arma::uword i1,
                           bool own) {
  for (arma::uword i = i0; i < i1; ++i) {
    const arma::uword base = sp.row[i], m = sp.m[i];
    const double last = static_cast<double>(m - 1);
    const arma::uword rows = own && i + 2 != sp.n ? m - 1 : m;
    for (arma::uword k = 0; k < rows; ++k) {
      const double wk = static_cast<double>(k) / last;
      const arma::uword r = base + k;
      double v[2], u[2];
      for (arma::uword c = 0; c < 2; ++c) {
        const double nz = c == d ? sign * sp.noise(r, c) : sp.noise(r, c);
        v[c] = (nz + (1 - wk) * y(i, c)) + wk * y(i + 1, c);
      }
      unstandardize_corr(v, s, u);
      x(r, 0) = u[0];
      x(r, 1) = u[1];
    }
  }
}

void transformed_sigma(const SeriesState& st, const HiddenTransform& tr, double* s) {
  s[0] = st.sigma[0];
  s[1] = st.sigma[1];
  s[2] = st.sigma[2];
  s[tr.d] = std::abs(tr.a) * st.sigma[tr.d];
  if (st.correlated && tr.a < 0) s[2] = -s[2];
}

// Row terms of every series at the transform, and with `P`, `g`, `r0`
// non-null the unit-weight statistics of the transformed path.
double transformed_terms(SeriesState& st, const HiddenTransform& tr, arma::mat* P, arma::vec* g,
                         double* r0) {
  HiddenMoveData& h = st.hidden;
  const arma::uword d = tr.d, e = 1 - d;
  const bool corr = st.correlated;
  double s[3];
  transformed_sigma(st, tr, s);
  double out = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
  // rho's scaled Beta prior (its atanh scale's factor 1 - rho^2 is even in rho)
  if (corr && st.rho_free) {
    out += (st.rho_prior[0] - 1) * std::log1p(s[2]) + (st.rho_prior[1] - 1) * std::log1p(-s[2]);
  }
  auto rows_of = [&](const SeriesPath& sp) {
    return corr ? row_terms_corr(st, sp, tr, s) : row_terms(st, sp, tr, s);
  };
  if (!P) {
    if (st.streams) return out + row_terms_scheduled(st, tr, s);
    for (const SeriesPath& sp : st.series) out += rows_of(sp);
    return out;
  }
  const double sign = tr.a < 0 ? -1.0 : 1.0;
  BasisAt basis_at(st);
  for (int k = 0; k < channels(st); ++k) {
    P[k].zeros(st.p, st.p);
    g[k].zeros(st.p);
    r0[k] = 0;
  }
  for (const SeriesPath& sp : st.series) {
    out += rows_of(sp);
    if (st.streams && transformed_statistics_scheduled(st, sp, tr, s, P, g, r0)) continue;
    const arma::mat& y = h.y;
    arma::mat& x = h.x;
    if (corr) {
      transformed_path_corr(sp, d, sign, y, s, x, 0, sp.n - 1, false);
    } else {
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
    }
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      accumulate(x, sp.row[i], sp.m[i], dt, basis_at, h.basis0.data(), P, g, r0, corr);
    }
  }
  return out;
}

double collapsed_log_target(SeriesState& st, const HiddenTransform& tr) {
  arma::mat P[kChannels];
  arma::vec g[kChannels];
  double r0[kChannels], s[3];
  const double rows = transformed_terms(st, tr, P, g, r0);
  transformed_sigma(st, tr, s);
  const double out = rows + collapse(st, P, g, r0, s);
  return std::isfinite(out) ? out : -std::numeric_limits<double>::infinity();
}

double family_log_target(SeriesState& st, arma::uword d, bool shift, double t,
                         const HiddenTransform* from_current) {
  HiddenMoveData& h = st.hidden;
  const HiddenTransform tr = from_current ? *from_current : family_transform(d, shift, t);
  if (h.quadratic[d][shift ? 0 : 1] != 1) return collapsed_log_target(st, tr);
  double s[3];
  const double rows = transformed_terms(st, tr, nullptr, nullptr, nullptr);
  transformed_sigma(st, tr, s);
  if (st.correlated) return rows + family_collapse_corr(st, t, s);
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

}  // namespace kesol
