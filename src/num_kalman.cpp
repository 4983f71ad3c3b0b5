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

// The filtered law at the first time: the start prior where an entry is
// not observed exactly, conditioned on the measurements there; returns
// their log density.
double start_moments(const LinearGrid& g, double* m, double* p) {
  const arma::Mat<int>& obs_at = *g.observed;
  const arma::mat& obs = *g.obs;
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
  }
  return ll;
}

// Draws row r from N(mu, v) (v = (v11, v12, v22)) in the entries that are
// free there: x1 first, then x2 given x1.
void draw_row(double* x1, double* x2, arma::uword r, const double* mu, const double* v, bool free1,
              bool free2) {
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
}

// The law of row r given row r + 1 (values x1n, x2n) and the data up to r,
// from the filtered moments (m, p) of row r and the step k to row r + 1.
void backward_row(const Step& k, const double* m, const double* p, double x1n, double x2n,
                  double* mu, double* v) {
  const double* M = k.M;
  double mo[2], po[3];
  predict(k, m, p, mo, po);
  // C = P M' (2 x 2), G = C Pp^-1, conditional covariance P - G C'.
  const double C11 = p[0] * M[0] + p[1] * M[1], C12 = p[0] * M[2] + p[1] * M[3];
  const double C21 = p[1] * M[0] + p[2] * M[1], C22 = p[1] * M[2] + p[2] * M[3];
  const double det = po[0] * po[2] - po[1] * po[1];
  const double i11 = po[2] / det, i12 = -po[1] / det, i22 = po[0] / det;
  const double G11 = C11 * i11 + C12 * i12, G12 = C11 * i12 + C12 * i22;
  const double G21 = C21 * i11 + C22 * i12, G22 = C21 * i12 + C22 * i22;
  const double e1 = x1n - mo[0], e2 = x2n - mo[1];
  mu[0] = m[0] + (G11 * e1 + G12 * e2);
  mu[1] = m[1] + (G21 * e1 + G22 * e2);
  v[0] = p[0] - (G11 * C11 + G12 * C12);
  v[1] = p[1] - (G11 * C21 + G12 * C22);
  v[2] = p[2] - (G21 * C21 + G22 * C22);
}

}  // namespace

arma::uword grid_rows(const LinearGrid& g) {
  arma::uword L = 1;
  for (arma::uword i = 0; i + 1 < g.n; ++i) L += g.m[i] - 1;
  return L;
}

double linear_loglik(const LinearGrid& g, const LinearSde& s, KalmanWork* keep) {
  double m[2], p[3], mo[2], po[3];
  double ll = start_moments(g, m, p);
  if (!std::isfinite(ll)) return ll;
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
  // Rows of the observation times, and whether an entry is free at row r.
  arma::uword r = L - 1, i = g.n - 1;  // r is the row of time i
  {
    const double* mu = &work.mean[2 * r];
    const double* v = &work.cov[3 * r];
    for (int d = 0; d < 2; ++d) {
      if (obs_at(i, d)) (d == 0 ? x1 : x2)[r] = obs(i, d);
    }
    draw_row(x1, x2, r, mu, v, !obs_at(i, 0), !obs_at(i, 1));
  }
  while (i > 0) {
    --i;
    const Step k = make_step(s, g.delta[i] / static_cast<double>(g.m[i] - 1));
    for (arma::uword j = g.m[i] - 1; j-- > 0;) {
      --r;  // row r = row of time i + j
      double mu[2], v[3];
      backward_row(k, &work.mean[2 * r], &work.cov[3 * r], x1[r + 1], x2[r + 1], mu, v);
      const bool at_obs = j == 0;
      bool free1 = true, free2 = true;
      if (at_obs) {
        free1 = !obs_at(i, 0);
        free2 = !obs_at(i, 1);
        if (!free1) x1[r] = obs(i, 0);
        if (!free2) x2[r] = obs(i, 1);
      }
      draw_row(x1, x2, r, mu, v, free1, free2);
    }
  }
}

// The block form (kalman.h).
//
// Message of a block from time a to time b. Given its entry state X_a = x,
// the filter through the block keeps the filtered mean affine in x, mean =
// A x + b, its covariance P free of x (the gains do not depend on the
// values): it starts at A = I, b = 0, P = 0, predicts by A <- F A, b <- F
// b + b_F, P <- F P F' + S over each interval's composed steps, and
// conditions on an entry d with value v and noise variance r (0 if exact)
// by the usual gain k = P[, d] / (P_dd + r), the innovation v - A_d x - b_d
// being affine in x: A <- A - k A_d, b <- b + k (v - b_d). Its density
// N(v; A_d x + b_d, P_dd + r) is the exponential of a quadratic in x,
// collected in (c, eta, J). At b, X_b | x, data in (a, b] ~ N(A x + b, P).
//
// Composition. With X_a | data up to a ~ N(m, p), the block's data have
// the density E exp(c + eta'X - X'JX / 2) = exp(c + eta'm - m'Jm / 2 +
// r'K p r / 2) / sqrt(det(I + p J)), r = eta - J m, K = (I + p J)^-1 (write
// X = m + L z with p = L L' and integrate over z; K p = L (I + L'JL)^-1 L',
// which holds for a singular p, an exactly observed entry); X_a | data up
// to b ~ N(m + K p r, K p), and X_b | data up to b ~ N(A pm + b, A pp A' +
// P) with (pm, pp) that law of X_a.
//
// Draw at the cuts. X_b's law given the data up to b is the filtered one at
// b; going back, X_a | X_b, data up to b has the joint law of (X_a, X_b)
// given the data up to b: X_a ~ N(pm, pp), X_b = A X_a + b + e, e ~ N(0,
// P), cov(X_a, X_b) = pp A'. It is conditioned on the entries of X_b not
// observed exactly (an exact one has A_d = 0 and P_dd = 0: it says
// nothing of X_a). Given the states at its cuts, a block's interior is
// independent of the rest (Markov chain): its filter from the point mass
// at X_a, then backward sampling from X_b, draws it.

namespace {

// Conditions a block's message on entry d = v, noise variance r; false
// where the variance is not positive.
bool message_condition(KalmanBlock& w, int d, double v, double r, bool exact) {
  double* P = w.P;
  const double pd0 = d == 0 ? P[0] : P[1], pd1 = d == 0 ? P[1] : P[2];
  const double var = (d == 0 ? P[0] : P[2]) + r;
  if (!(var > 0)) return false;
  const double a0 = w.A[2 * d], a1 = w.A[2 * d + 1];
  const double e = v - w.b[d];
  w.c += -0.5 * (kLog2Pi + std::log(var) + (e * e) / var);
  w.eta[0] += a0 * (e / var);
  w.eta[1] += a1 * (e / var);
  w.J[0] += a0 * (a0 / var);
  w.J[1] += a0 * (a1 / var);
  w.J[2] += a1 * (a1 / var);
  const double k0 = pd0 / var, k1 = pd1 / var;
  w.A[0] -= k0 * a0;
  w.A[1] -= k0 * a1;
  w.A[2] -= k1 * a0;
  w.A[3] -= k1 * a1;
  w.b[0] += k0 * e;
  w.b[1] += k1 * e;
  P[0] -= k0 * pd0;
  P[1] -= k0 * pd1;
  P[2] -= k1 * pd1;
  if (exact) {
    w.A[2 * d] = 0;
    w.A[2 * d + 1] = 0;
    w.b[d] = v;
    P[1] = 0;
    P[d == 0 ? 0 : 2] = 0;
  }
  return true;
}

// (a0, a1; a2, a3) p (a0, a1; a2, a3)' + q, p and q as (11, 12, 22).
void sandwich(const double* a, const double* p, const double* q, double* out) {
  const double q11 = a[0] * p[0] + a[1] * p[1], q12 = a[0] * p[1] + a[1] * p[2];
  const double q21 = a[2] * p[0] + a[3] * p[1], q22 = a[2] * p[1] + a[3] * p[2];
  out[0] = (q11 * a[0] + q12 * a[1]) + q[0];
  out[1] = (q11 * a[2] + q12 * a[3]) + q[1];
  out[2] = (q21 * a[2] + q22 * a[3]) + q[2];
}

}  // namespace

KalmanCuts kalman_cuts(const LinearGrid& g, arma::uword rows) {
  KalmanCuts c;
  c.time.push_back(0);
  c.row.push_back(0);
  arma::uword r = 0, in_block = 0;
  for (arma::uword i = 0; i + 1 < g.n; ++i) {
    r += g.m[i] - 1;
    in_block += g.m[i] - 1;
    if (in_block >= rows && i + 2 < g.n) {
      c.time.push_back(i + 1);
      c.row.push_back(r);
      in_block = 0;
    }
  }
  if (g.n > 1) {
    c.time.push_back(g.n - 1);
    c.row.push_back(r);
  }
  return c;
}

void kalman_block_message(const LinearGrid& g, const LinearSde& s, const KalmanCuts& cuts,
                          std::size_t k, KalmanBlock& w) {
  const arma::uword a = cuts.time[k], b = cuts.time[k + 1];
  w = KalmanBlock{{1, 0, 0, 1}, {0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0}, 0, true,
                  {0, 0}, {0, 0, 0}, {0, 0}, {0, 0, 0}};
  Span sp{};
  for (arma::uword i = a; i < b; ++i) {
    if (i == a || g.delta[i] != g.delta[i - 1] || g.m[i] != g.m[i - 1]) {
      sp = make_span(s, g.delta[i], g.m[i]);
    }
    const double* F = sp.F;
    const double A[4] = {F[0] * w.A[0] + F[1] * w.A[2], F[0] * w.A[1] + F[1] * w.A[3],
                         F[2] * w.A[0] + F[3] * w.A[2], F[2] * w.A[1] + F[3] * w.A[3]};
    const double b0 = (F[0] * w.b[0] + F[1] * w.b[1]) + sp.b[0];
    const double b1 = (F[2] * w.b[0] + F[3] * w.b[1]) + sp.b[1];
    double P[3];
    sandwich(F, w.P, sp.S, P);
    std::copy(A, A + 4, w.A);
    w.b[0] = b0;
    w.b[1] = b1;
    std::copy(P, P + 3, w.P);
    for (int d = 0; d < 2; ++d) {
      bool ok = true;
      if ((*g.observed)(i + 1, d)) {
        ok = message_condition(w, d, (*g.obs)(i + 1, d), 0, true);
      } else if (g.measured && (*g.measured)(i + 1, d)) {
        ok = message_condition(w, d, (*g.meas)(i + 1, d), g.tau[d] * g.tau[d], false);
      }
      if (!ok) {
        w.ok = false;
        return;
      }
    }
  }
}

double kalman_compose(const LinearGrid& g, const KalmanCuts& cuts, KalmanBlocks& w) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  double m[2], p[3];
  double ll = start_moments(g, m, p);
  if (!std::isfinite(ll)) return kNegInf;
  for (std::size_t k = 0; k < cuts.blocks(); ++k) {
    KalmanBlock& B = w.block[k];
    std::copy(m, m + 2, B.fm);
    std::copy(p, p + 3, B.fp);
    if (!B.ok) return kNegInf;
    const double* J = B.J;
    // N = I + p J and its inverse K
    const double n11 = 1 + (p[0] * J[0] + p[1] * J[1]), n12 = p[0] * J[1] + p[1] * J[2];
    const double n21 = p[1] * J[0] + p[2] * J[1], n22 = 1 + (p[1] * J[1] + p[2] * J[2]);
    const double det = n11 * n22 - n12 * n21;
    if (!(det > 0)) return kNegInf;
    const double k11 = n22 / det, k12 = -n12 / det, k21 = -n21 / det, k22 = n11 / det;
    // K p, symmetric in exact arithmetic: its two off-diagonal forms averaged
    const double pp[3] = {k11 * p[0] + k12 * p[1],
                          0.5 * ((k11 * p[1] + k12 * p[2]) + (k21 * p[0] + k22 * p[1])),
                          k21 * p[1] + k22 * p[2]};
    const double r0 = B.eta[0] - (J[0] * m[0] + J[1] * m[1]);
    const double r1 = B.eta[1] - (J[1] * m[0] + J[2] * m[1]);
    const double pr0 = pp[0] * r0 + pp[1] * r1, pr1 = pp[1] * r0 + pp[2] * r1;
    const double mJm = m[0] * (J[0] * m[0] + J[1] * m[1]) + m[1] * (J[1] * m[0] + J[2] * m[1]);
    ll += B.c - 0.5 * std::log(det) + (B.eta[0] * m[0] + B.eta[1] * m[1]) - 0.5 * mJm +
          0.5 * (r0 * pr0 + r1 * pr1);
    if (!std::isfinite(ll)) return kNegInf;
    B.pm[0] = m[0] + pr0;
    B.pm[1] = m[1] + pr1;
    std::copy(pp, pp + 3, B.pp);
    const double* A = B.A;
    m[0] = (A[0] * B.pm[0] + A[1] * B.pm[1]) + B.b[0];
    m[1] = (A[2] * B.pm[0] + A[3] * B.pm[1]) + B.b[1];
    sandwich(A, B.pp, B.P, p);
    // an entry observed exactly at the cut keeps its value and no variance
    const arma::uword t = cuts.time[k + 1];
    for (int d = 0; d < 2; ++d) {
      if ((*g.observed)(t, d)) {
        m[d] = (*g.obs)(t, d);
        p[1] = 0;
        p[d == 0 ? 0 : 2] = 0;
      }
    }
  }
  std::copy(m, m + 2, w.end_mean);
  std::copy(p, p + 3, w.end_cov);
  return ll;
}

void kalman_draw_cuts(const LinearGrid& g, const KalmanCuts& cuts, const KalmanBlocks& w,
                      double* x, arma::uword ld) {
  const arma::Mat<int>& obs_at = *g.observed;
  const arma::mat& obs = *g.obs;
  double* x1 = x;
  double* x2 = x + ld;
  auto set_observed = [&](arma::uword t, arma::uword r) {
    if (obs_at(t, 0)) x1[r] = obs(t, 0);
    if (obs_at(t, 1)) x2[r] = obs(t, 1);
  };
  const std::size_t K = cuts.blocks();
  set_observed(cuts.time[K], cuts.row[K]);
  draw_row(x1, x2, cuts.row[K], w.end_mean, w.end_cov, !obs_at(cuts.time[K], 0),
           !obs_at(cuts.time[K], 1));
  for (std::size_t k = K; k-- > 0;) {
    const KalmanBlock& B = w.block[k];
    const arma::uword tb = cuts.time[k + 1], rb = cuts.row[k + 1];
    const double* A = B.A;
    const double* pp = B.pp;
    // the law of X_b given the data up to b, and C = cov(X_a, X_b) = pp A'
    double Sb[3];
    sandwich(A, pp, B.P, Sb);
    const double e[2] = {x1[rb] - ((A[0] * B.pm[0] + A[1] * B.pm[1]) + B.b[0]),
                         x2[rb] - ((A[2] * B.pm[0] + A[3] * B.pm[1]) + B.b[1])};
    const double C[2][2] = {{pp[0] * A[0] + pp[1] * A[1], pp[0] * A[2] + pp[1] * A[3]},
                            {pp[1] * A[0] + pp[2] * A[1], pp[1] * A[2] + pp[2] * A[3]}};
    double mu[2] = {B.pm[0], B.pm[1]}, v[3] = {pp[0], pp[1], pp[2]};
    const bool free1 = !obs_at(tb, 0), free2 = !obs_at(tb, 1);
    if (free1 && free2) {
      const double det = Sb[0] * Sb[2] - Sb[1] * Sb[1];
      const double i11 = Sb[2] / det, i12 = -Sb[1] / det, i22 = Sb[0] / det;
      const double G11 = C[0][0] * i11 + C[0][1] * i12, G12 = C[0][0] * i12 + C[0][1] * i22;
      const double G21 = C[1][0] * i11 + C[1][1] * i12, G22 = C[1][0] * i12 + C[1][1] * i22;
      mu[0] += G11 * e[0] + G12 * e[1];
      mu[1] += G21 * e[0] + G22 * e[1];
      v[0] -= G11 * C[0][0] + G12 * C[0][1];
      v[1] -= G11 * C[1][0] + G12 * C[1][1];
      v[2] -= G21 * C[1][0] + G22 * C[1][1];
    } else if (free1 || free2) {
      const int d = free1 ? 0 : 1;
      const double var = d == 0 ? Sb[0] : Sb[2];
      const double G1 = C[0][d] / var, G2 = C[1][d] / var;
      mu[0] += G1 * e[d];
      mu[1] += G2 * e[d];
      v[0] -= G1 * C[0][d];
      v[1] -= G1 * C[1][d];
      v[2] -= G2 * C[1][d];
    }
    const arma::uword ta = cuts.time[k], ra = cuts.row[k];
    set_observed(ta, ra);
    draw_row(x1, x2, ra, mu, v, !obs_at(ta, 0), !obs_at(ta, 1));
  }
}

void kalman_size_rows(const LinearGrid& g, KalmanBlocks& w) {
  const arma::uword L = grid_rows(g);
  if (w.rows.mean.size() < 2 * L) w.rows.mean.resize(2 * L);
  if (w.rows.cov.size() < 3 * L) w.rows.cov.resize(3 * L);
}

void kalman_draw_block(const LinearGrid& g, const LinearSde& s, const KalmanCuts& cuts,
                       std::size_t k, KalmanBlocks& w, double* x, arma::uword ld) {
  const arma::Mat<int>& obs_at = *g.observed;
  const arma::mat& obs = *g.obs;
  const arma::uword ta = cuts.time[k], tb = cuts.time[k + 1];
  const arma::uword ra = cuts.row[k], rb = cuts.row[k + 1];
  if (rb <= ra + 1) return;
  double* x1 = x;
  double* x2 = x + ld;
  double* mean = w.rows.mean.data();
  double* cov = w.rows.cov.data();
  // the filter from the point mass at the drawn entry state
  double m[2] = {x1[ra], x2[ra]}, p[3] = {0, 0, 0}, mo[2], po[3];
  arma::uword r = ra;
  std::copy(m, m + 2, mean + 2 * r);
  std::copy(p, p + 3, cov + 3 * r);
  for (arma::uword i = ta; i < tb; ++i) {
    const Step st = make_step(s, g.delta[i] / static_cast<double>(g.m[i] - 1));
    for (arma::uword j = 1; j < g.m[i] && r + 1 < rb; ++j) {
      predict(st, m, p, mo, po);
      std::copy(mo, mo + 2, m);
      std::copy(po, po + 3, p);
      ++r;
      if (j + 1 == g.m[i]) condition_on_time(g, i + 1, m, p);
      std::copy(m, m + 2, mean + 2 * r);
      std::copy(p, p + 3, cov + 3 * r);
    }
  }
  // backward from X_b, down to the row after the entry
  r = rb;
  for (arma::uword i = tb; i-- > ta;) {
    const Step st = make_step(s, g.delta[i] / static_cast<double>(g.m[i] - 1));
    for (arma::uword j = g.m[i] - 1; j-- > 0;) {
      --r;  // row r = row of time i + j
      if (r == ra) return;
      double mu[2], v[3];
      backward_row(st, mean + 2 * r, cov + 3 * r, x1[r + 1], x2[r + 1], mu, v);
      bool free1 = true, free2 = true;
      if (j == 0) {
        free1 = !obs_at(i, 0);
        free2 = !obs_at(i, 1);
        if (!free1) x1[r] = obs(i, 0);
        if (!free2) x2[r] = obs(i, 1);
      }
      draw_row(x1, x2, r, mu, v, free1, free2);
    }
  }
}

}  // namespace kesol
