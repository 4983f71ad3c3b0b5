// Kalman filter and backward sampling of the Euler chain of a linear drift
// on the sampler's grid (kalman.h).
//
// On a step of length h the Euler chain is X' = M X + h c + e, M = I + h A,
// e ~ N(0, h diag(sigma^2)). With the filtered law X_r | data up to row r ~
// N(m_r, P_r), the predicted law of row r + 1 is N(M m_r + h c, M P_r M' +
// Q), Q = h diag(sigma^2); an observed entry d of that row with value v adds
// log N(v; mean_d, P_dd) to the marginal density and conditions the row on
// it (mean += P[, d] (v - mean_d) / P_dd, P -= P[, d] P[d, ] / P_dd).
// Backward sampling: X_r | X_(r+1), data up to r ~ N(m_r + G (X_(r+1) -
// M m_r - h c), P_r - G M P_r), G = P_r M' (M P_r M' + Q)^-1; data after
// row r add nothing given X_(r+1) (Markov chain). An observed entry has
// zero filtered variance, so it is reproduced exactly. A measured entry y =
// X_d + e, e ~ N(0, tau_d^2), adds log N(y; mean_d, P_dd + tau_d^2) and
// conditions the row by the same gain with P_dd + tau_d^2 in the place of
// P_dd; its state keeps a positive variance and is drawn.
#include "kalman.h"

#include "gaussian.h"

#include <cmath>
#include <limits>

namespace kesol {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

struct Step {
  double M[4], hc[2], q[2];
};

Step make_step(const LinearSde& s, double h) {
  Step st;
  st.M[0] = 1 + h * s.A[0];
  st.M[1] = h * s.A[1];
  st.M[2] = h * s.A[2];
  st.M[3] = 1 + h * s.A[3];
  st.hc[0] = h * s.c[0];
  st.hc[1] = h * s.c[1];
  st.q[0] = h * (s.sigma[0] * s.sigma[0]);
  st.q[1] = h * (s.sigma[1] * s.sigma[1]);
  return st;
}

// Predicted moments of the next row from (m, p), p = (p11, p12, p22).
void predict(const Step& k, const double* m, const double* p, double* mo, double* po) {
  const double* M = k.M;
  mo[0] = (M[0] * m[0] + M[1] * m[1]) + k.hc[0];
  mo[1] = (M[2] * m[0] + M[3] * m[1]) + k.hc[1];
  const double q11 = M[0] * p[0] + M[1] * p[1], q12 = M[0] * p[1] + M[1] * p[2];
  const double q21 = M[2] * p[0] + M[3] * p[1], q22 = M[2] * p[1] + M[3] * p[2];
  po[0] = (q11 * M[0] + q12 * M[1]) + k.q[0];
  po[1] = q11 * M[2] + q12 * M[3];
  po[2] = (q21 * M[2] + q22 * M[3]) + k.q[1];
}

// Conditions (m, p) on entry d = v; returns its log density (-inf where
// the variance is not positive).
double condition(double* m, double* p, int d, double v) {
  const double var = d == 0 ? p[0] : p[2];
  if (!(var > 0)) return -std::numeric_limits<double>::infinity();
  const double e = v - m[d];
  const double k0 = (d == 0 ? p[0] : p[1]) / var, k1 = (d == 0 ? p[1] : p[2]) / var;
  const double pd0 = d == 0 ? p[0] : p[1], pd1 = d == 0 ? p[1] : p[2];
  m[0] += k0 * e;
  m[1] += k1 * e;
  p[0] -= k0 * pd0;
  p[1] -= k0 * pd1;
  p[2] -= k1 * pd1;
  m[d] = v;
  p[1] = 0;
  if (d == 0) {
    p[0] = 0;
  } else {
    p[2] = 0;
  }
  return -0.5 * (kLog2Pi + std::log(var) + (e * e) / var);
}

// Conditions (m, p) on a measurement v = x_d + e, e ~ N(0, r); returns its
// log density.
double condition_noisy(double* m, double* p, int d, double v, double r) {
  const double pd0 = d == 0 ? p[0] : p[1], pd1 = d == 0 ? p[1] : p[2];
  const double var = (d == 0 ? p[0] : p[2]) + r;
  if (!(var > 0)) return -std::numeric_limits<double>::infinity();
  const double e = v - m[d];
  const double k0 = pd0 / var, k1 = pd1 / var;
  m[0] += k0 * e;
  m[1] += k1 * e;
  p[0] -= k0 * pd0;
  p[1] -= k0 * pd1;
  p[2] -= k1 * pd1;
  return -0.5 * (kLog2Pi + std::log(var) + (e * e) / var);
}

// Conditions the predicted moments of time j on its data, exact entries and
// measurements, coordinate by coordinate.
double condition_on_time(const LinearGrid& g, arma::uword j, double* m, double* p) {
  double ll = 0;
  for (int d = 0; d < 2; ++d) {
    if ((*g.observed)(j, d)) {
      ll += condition(m, p, d, (*g.obs)(j, d));
    } else if (g.measured && (*g.measured)(j, d)) {
      ll += condition_noisy(m, p, d, (*g.meas)(j, d), g.tau[d] * g.tau[d]);
    }
  }
  return ll;
}

// The m - 1 Euler steps of an interval composed: X_end = F X + b + e, e ~
// N(0, S), F = M^(m-1), b = sum_j M^j h c, S = sum_j M^j Q M'^j.
struct Span {
  double F[4], b[2], S[3];
};

Span make_span(const LinearSde& s, double delta, arma::uword m) {
  const Step k = make_step(s, delta / static_cast<double>(m - 1));
  const double* M = k.M;
  Span sp{{1, 0, 0, 1}, {0, 0}, {0, 0, 0}};
  for (arma::uword j = 1; j < m; ++j) {
    double F[4];
    F[0] = M[0] * sp.F[0] + M[1] * sp.F[2];
    F[1] = M[0] * sp.F[1] + M[1] * sp.F[3];
    F[2] = M[2] * sp.F[0] + M[3] * sp.F[2];
    F[3] = M[2] * sp.F[1] + M[3] * sp.F[3];
    std::copy(F, F + 4, sp.F);
    double bo[2], So[3];
    predict(k, sp.b, sp.S, bo, So);
    std::copy(bo, bo + 2, sp.b);
    std::copy(So, So + 3, sp.S);
  }
  return sp;
}

// The filter from one observation time to the next through the composed
// steps: the same moments at the observation times as step by step.
double loglik_by_span(const LinearGrid& g, const LinearSde& s, double* m, double* p,
                      double ll) {
  Span k{};
  for (arma::uword i = 0; i + 1 < g.n; ++i) {
    if (i == 0 || g.delta[i] != g.delta[i - 1] || g.m[i] != g.m[i - 1]) {
      k = make_span(s, g.delta[i], g.m[i]);
    }
    const double* F = k.F;
    const double m0 = (F[0] * m[0] + F[1] * m[1]) + k.b[0];
    const double m1 = (F[2] * m[0] + F[3] * m[1]) + k.b[1];
    const double q11 = F[0] * p[0] + F[1] * p[1], q12 = F[0] * p[1] + F[1] * p[2];
    const double q21 = F[2] * p[0] + F[3] * p[1], q22 = F[2] * p[1] + F[3] * p[2];
    m[0] = m0;
    m[1] = m1;
    p[0] = (q11 * F[0] + q12 * F[1]) + k.S[0];
    p[1] = (q11 * F[2] + q12 * F[3]) + k.S[1];
    p[2] = (q21 * F[2] + q22 * F[3]) + k.S[2];
    ll += condition_on_time(g, i + 1, m, p);
    if (!std::isfinite(ll)) return ll;
  }
  return ll;
}

}  // namespace

arma::uword grid_rows(const LinearGrid& g) {
  arma::uword L = 1;
  for (arma::uword i = 0; i + 1 < g.n; ++i) L += g.m[i] - 1;
  return L;
}

double linear_loglik(const LinearGrid& g, const LinearSde& s, KalmanWork* keep) {
  const arma::Mat<int>& obs_at = *g.observed;
  const arma::mat& obs = *g.obs;
  double m[2], p[3], mo[2], po[3];
  for (int d = 0; d < 2; ++d) {
    const bool seen = obs_at(0, d) != 0;
    m[d] = seen ? obs(0, d) : g.start_mean[d];
  }
  p[0] = obs_at(0, 0) ? 0 : g.start_var[0];
  p[1] = 0;
  p[2] = obs_at(0, 1) ? 0 : g.start_var[1];
  double ll = 0;
  if (g.measured) {
    for (int d = 0; d < 2; ++d) {
      if (!obs_at(0, d) && (*g.measured)(0, d)) {
        ll += condition_noisy(m, p, d, (*g.meas)(0, d), g.tau[d] * g.tau[d]);
      }
    }
    if (!std::isfinite(ll)) return ll;
  }
  if (!keep) return loglik_by_span(g, s, m, p, ll);
  const arma::uword L = grid_rows(g);
  keep->mean.resize(2 * L);
  keep->cov.resize(3 * L);
  std::copy(m, m + 2, keep->mean.begin());
  std::copy(p, p + 3, keep->cov.begin());
  arma::uword r = 0;
  for (arma::uword i = 0; i + 1 < g.n; ++i) {
    const Step k = make_step(s, g.delta[i] / static_cast<double>(g.m[i] - 1));
    for (arma::uword j = 1; j < g.m[i]; ++j) {
      predict(k, m, p, mo, po);
      std::copy(mo, mo + 2, m);
      std::copy(po, po + 3, p);
      ++r;
      if (j + 1 == g.m[i]) {
        ll += condition_on_time(g, i + 1, m, p);
        if (!std::isfinite(ll)) return ll;
      }
      std::copy(m, m + 2, keep->mean.begin() + 2 * r);
      std::copy(p, p + 3, keep->cov.begin() + 3 * r);
    }
  }
  return ll;
}

void linear_draw(const LinearGrid& g, const LinearSde& s, const KalmanWork& work, double* x,
                 arma::uword ld) {
  const arma::Mat<int>& obs_at = *g.observed;
  const arma::mat& obs = *g.obs;
  const arma::uword L = grid_rows(g);
  double* x1 = x;
  double* x2 = x + ld;
  // Draws row r from N(mu, v) in the entries that are free there.
  auto draw_row = [&](arma::uword r, const double* mu, const double* v, bool free1, bool free2) {
    const double a = std::max(v[0], 0.0), c = std::max(v[2], 0.0);
    double z1 = 0;
    if (free1) {
      z1 = randn_val();
      x1[r] = mu[0] + std::sqrt(a) * z1;
    }
    if (free2) {
      double mean2 = mu[1], var2 = c;
      if (free1 && a > 0) {
        mean2 += (v[1] / a) * (x1[r] - mu[0]);
        var2 = std::max(c - (v[1] * v[1]) / a, 0.0);
      }
      x2[r] = mean2 + std::sqrt(var2) * randn_val();
    }
  };
  // Rows of the observation times, and whether an entry is free at row r.
  arma::uword r = L - 1, i = g.n - 1;  // r is the row of time i
  {
    const double* mu = &work.mean[2 * r];
    const double* v = &work.cov[3 * r];
    for (int d = 0; d < 2; ++d) {
      if (obs_at(i, d)) (d == 0 ? x1 : x2)[r] = obs(i, d);
    }
    draw_row(r, mu, v, !obs_at(i, 0), !obs_at(i, 1));
  }
  while (i > 0) {
    --i;
    const Step k = make_step(s, g.delta[i] / static_cast<double>(g.m[i] - 1));
    const double* M = k.M;
    for (arma::uword j = g.m[i] - 1; j-- > 0;) {
      --r;  // row r = row of time i + j
      const double* m = &work.mean[2 * r];
      const double* p = &work.cov[3 * r];
      double mo[2], po[3];
      predict(k, m, p, mo, po);
      // C = P M' (2 x 2), G = C Pp^-1, conditional covariance P - G C'.
      const double C11 = p[0] * M[0] + p[1] * M[1], C12 = p[0] * M[2] + p[1] * M[3];
      const double C21 = p[1] * M[0] + p[2] * M[1], C22 = p[1] * M[2] + p[2] * M[3];
      const double det = po[0] * po[2] - po[1] * po[1];
      const double i11 = po[2] / det, i12 = -po[1] / det, i22 = po[0] / det;
      const double G11 = C11 * i11 + C12 * i12, G12 = C11 * i12 + C12 * i22;
      const double G21 = C21 * i11 + C22 * i12, G22 = C21 * i12 + C22 * i22;
      const double e1 = x1[r + 1] - mo[0], e2 = x2[r + 1] - mo[1];
      const double mu[2] = {m[0] + (G11 * e1 + G12 * e2), m[1] + (G21 * e1 + G22 * e2)};
      const double v[3] = {p[0] - (G11 * C11 + G12 * C12), p[1] - (G11 * C21 + G12 * C22),
                           p[2] - (G21 * C21 + G22 * C22)};
      const bool at_obs = j == 0;
      bool free1 = true, free2 = true;
      if (at_obs) {
        free1 = !obs_at(i, 0);
        free2 = !obs_at(i, 1);
        if (!free1) x1[r] = obs(i, 0);
        if (!free2) x2[r] = obs(i, 1);
      }
      draw_row(r, mu, v, free1, free2);
    }
  }
}

}  // namespace kesol
