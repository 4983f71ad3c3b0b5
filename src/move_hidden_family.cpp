// The statistics of a family of transforms of a hidden coordinate (its
// translations or its scalings), prepared once per move.
//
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
// checked once per run and family, against the full statistics at three
// points of each sign of t; where not, every point is computed in full
// (collapsed_log_target(), move_hidden_target.cpp). The weights
// 1 / sigma^2 and the row terms are applied at each t.
//
// Correlated Brownian motions: the path is x = F y on the grid, F the lower
// Cholesky factor, y the noise plus the line between the standardized rows,
// so x is the line between the observation rows plus F times the noise.
// The translation moves x_d by t times the same indicator line, the other
// coordinate held. The scaling maps Sigma to D Sigma D, D = diag(1, t) on d
// (sigma_d |t|, rho sign(t)), whose factor is D F S (S flipping column d
// for t < 0), and the noise to S noise: F' noise' = D F noise, so again
// x_d = A + t B, with A the line through the observed values of d and
// B = x_d - A, the other coordinate held. The statistics are taken on x, in
// three channels (the cross terms' as well, move_hidden_target.cpp), each
// quadratic in t; the weights of Sigma^-1 at (sigma_d |t|, rho sign(t)) are
// applied at each t.
#include "move_hidden_target.h"

#include "engine_schedule.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kesol {

namespace {

// Where a family pass adds up: the coefficients of 1, t, t^2 of P (p x p,
// the cross term as the full matrix M), g and R0, per coordinate.
struct FamilyAccum {
  double* P[3][kChannels];
  double* g[3][kChannels];
  double r0[3][kChannels] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
};

// Scratch of one pass over a stretch of the path: the rows of A, B and the
// other coordinate from grid row `base` on, and the basis at one point.
struct FamilyScratch {
  double *xa, *xe, *xb, *b0, *b1;
  arma::uword *nz0, *nz1, *nz2, *nz3;
  arma::uword base;
};

// A (into xa) and B (into xb) of coordinate d, and the other coordinate's
// path (into xe), on the grid rows of intervals i0 .. i1 - 1 of series sp;
// the pointers are indexed by grid row.
void family_lines(const SeriesState& st, const SeriesPath& sp, arma::uword d, bool shift,
                  arma::uword i0, arma::uword i1, double* xa, double* xb, double* xe);

// The same with correlated Brownian motions, from the path x = F y.
void family_lines_corr(const SeriesState& st, const SeriesPath& sp, arma::uword d, bool shift,
                       arma::uword i0, arma::uword i1, double* xa, double* xb, double* xe) {
  const arma::uword e = 1 - d;
  for (arma::uword i = i0; i < i1; ++i) {
    const arma::uword base = sp.row[i], m = sp.m[i];
    const double last = static_cast<double>(m - 1);
    const bool hi = !sp.observed(i, d), hj = !sp.observed(i + 1, d);
    for (arma::uword k = 0; k < m; ++k) {
      const double wk = static_cast<double>(k) / last;
      const arma::uword r = base + k;
      double y[2], x[2];
      for (arma::uword c = 0; c < 2; ++c) {
        y[c] = (sp.noise(r, c) + (1 - wk) * sp.std_obs(i, c)) + wk * sp.std_obs(i + 1, c);
      }
      unstandardize_corr(y, st.sigma, x);
      xe[r] = x[e];
      if (shift) {
        xa[r] = x[d];
        xb[r] = (hi ? 1 - wk : 0.0) + (hj ? wk : 0.0);
      } else {
        xa[r] = (hi ? 0.0 : (1 - wk) * sp.obs(i, d)) + (hj ? 0.0 : wk * sp.obs(i + 1, d));
        xb[r] = x[d] - xa[r];
      }
    }
  }
}

void family_lines(const SeriesState& st, const SeriesPath& sp, arma::uword d, bool shift,
                  arma::uword i0, arma::uword i1, double* xa, double* xb, double* xe) {
  if (st.correlated) {
    family_lines_corr(st, sp, d, shift, i0, i1, xa, xb, xe);
    return;
  }
  const arma::uword e = 1 - d;
  const double sd = st.sigma[d], se = st.sigma[e];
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
}

// The terms of one Euler step of coordinate c of length dt: the basis b0 at
// A and its change b1 along the family (each (p + 1) x 2), the increment
// D0 + t D1 of coordinate c; adds the coefficients of 1, t, t^2 of R0, g
// and P.
inline void add_family_step(arma::uword p, int c, double dt, const double* b0, const double* b1,
                            double D0, double D1, arma::uword* nz0, arma::uword* nz1,
                            FamilyAccum& acc) {
  const arma::uword K = p + 1;
  const double* a0 = b0 + c * K + 1;
  const double* a1 = b1 + c * K + 1;
  const double c0 = b0[c * K], c1 = b1[c * K];
  acc.r0[0][c] += c0 * D0 - 0.5 * dt * c0 * c0;
  acc.r0[1][c] += (c0 * D1 + c1 * D0) - dt * c0 * c1;
  acc.r0[2][c] += c1 * D1 - 0.5 * dt * c1 * c1;
  const double q0 = D0 - dt * c0, q1 = D1 - dt * c1;
  // The basis is sparse, and its change along the family mostly one
  // entry: only the entries not zero are summed (adding an exact zero
  // changes no sum). The cross term goes into the full matrix M of
  // sum dt a0 a1', P's t coefficient being M + M' (formed by the pass).
  int n0 = 0, n1 = 0;
  for (arma::uword k = 0; k < p; ++k) {
    if (a0[k] != 0) nz0[n0++] = k;
    if (a1[k] != 0) nz1[n1++] = k;
  }
  double* g0 = acc.g[0][c];
  double* g1 = acc.g[1][c];
  double* g2 = acc.g[2][c];
  double* Pc0 = acc.P[0][c];
  double* Pc1 = acc.P[1][c];
  double* Pc2 = acc.P[2][c];
  for (int x = 0; x < n0; ++x) {
    const arma::uword k = nz0[x];
    const double u0 = a0[k], v0 = dt * u0;
    g0[k] += u0 * q0;
    g1[k] += u0 * q1;
    for (int y = 0; y <= x; ++y) Pc0[k + nz0[y] * p] += v0 * a0[nz0[y]];
    for (int y = 0; y < n1; ++y) Pc1[k + nz1[y] * p] += v0 * a1[nz1[y]];
  }
  for (int x = 0; x < n1; ++x) {
    const arma::uword k = nz1[x];
    const double u1 = a1[k], v1 = dt * u1;
    g1[k] += u1 * q0;
    g2[k] += u1 * q1;
    for (int y = 0; y <= x; ++y) Pc2[k + nz1[y] * p] += v1 * a1[nz1[y]];
  }
}

// The cross terms of one Euler step (channel 2, correlated): with, for
// coordinate c, the basis a0_c + t a1_c (its constant row c0_c + t c1_c)
// and q_c = D_c - dt phi_0,c = q0_c + t q1_c,
//   R0_x = phi_0,1 D_2 + phi_0,2 D_1 - dt phi_0,1 phi_0,2,
//   g_x = a_1 q_2 + a_2 q_1,   P_x = N + N',  N = dt a_1 a_2',
// each a product of two lines in t; N's coefficients go into the full
// matrices (P's lower triangle formed from them by the pass). Only the
// basis entries not zero are summed.
inline void add_family_cross(arma::uword p, double dt, const double* b0, const double* b1,
                             const double* D0, const double* D1, const FamilyScratch& f,
                             FamilyAccum& acc) {
  const arma::uword K = p + 1;
  const double c01 = b0[0], c11 = b1[0], c02 = b0[K], c12 = b1[K];
  acc.r0[0][2] += (c01 * D0[1] + c02 * D0[0]) - dt * c01 * c02;
  acc.r0[1][2] += ((c01 * D1[1] + c11 * D0[1]) + (c02 * D1[0] + c12 * D0[0])) -
                  dt * (c01 * c12 + c11 * c02);
  acc.r0[2][2] += (c11 * D1[1] + c12 * D1[0]) - dt * c11 * c12;
  const double q01 = D0[0] - dt * c01, q11 = D1[0] - dt * c11;
  const double q02 = D0[1] - dt * c02, q12 = D1[1] - dt * c12;
  const double* a01 = b0 + 1;
  const double* a11 = b1 + 1;
  const double* a02 = b0 + K + 1;
  const double* a12 = b1 + K + 1;
  int nA = 0, nB = 0, nC = 0, nD = 0;
  for (arma::uword k = 0; k < p; ++k) {
    if (a01[k] != 0) f.nz0[nA++] = k;
    if (a11[k] != 0) f.nz1[nB++] = k;
    if (a02[k] != 0) f.nz2[nC++] = k;
    if (a12[k] != 0) f.nz3[nD++] = k;
  }
  double* g0 = acc.g[0][2];
  double* g1 = acc.g[1][2];
  double* g2 = acc.g[2][2];
  double* N0 = acc.P[0][2];
  double* N1 = acc.P[1][2];
  double* N2 = acc.P[2][2];
  // The rows of one power of t in the first channel against both powers in
  // the second: into (g_lo, g_hi) and (N_lo, N_hi).
  auto cross_rows = [&](const arma::uword* nz, int n, const double* a, double* g_lo,
                        double* g_hi, double* N_lo, double* N_hi) {
    for (int x = 0; x < n; ++x) {
      const arma::uword k = nz[x];
      const double u = a[k], v = dt * u;
      g_lo[k] += u * q02;
      g_hi[k] += u * q12;
      for (int y = 0; y < nC; ++y) N_lo[k + f.nz2[y] * p] += v * a02[f.nz2[y]];
      for (int y = 0; y < nD; ++y) N_hi[k + f.nz3[y] * p] += v * a12[f.nz3[y]];
    }
  };
  cross_rows(f.nz0, nA, a01, g0, g1, N0, N1);
  cross_rows(f.nz1, nB, a11, g1, g2, N1, N2);
  for (int x = 0; x < nC; ++x) {
    const arma::uword k = f.nz2[x];
    g0[k] += a02[k] * q01;
    g1[k] += a02[k] * q11;
  }
  for (int x = 0; x < nD; ++x) {
    const arma::uword k = f.nz3[x];
    g1[k] += a12[k] * q01;
    g2[k] += a12[k] * q11;
  }
}

// The pass over intervals i0 .. i1 - 1 of series sp: the family's lines,
// then every Euler step of both coordinates along them.
void family_rows(const SeriesState& st, const SeriesPath& sp, arma::uword d, bool shift,
                 arma::uword i0, arma::uword i1, BasisAt& basis_at, const FamilyScratch& f,
                 FamilyAccum& acc) {
  const arma::uword e = 1 - d, p = st.p, K = p + 1;
  double* b0 = f.b0;
  double* b1 = f.b1;
  double* xa = f.xa - f.base;
  double* xe = f.xe - f.base;
  double* xb = f.xb - f.base;
  family_lines(st, sp, d, shift, i0, i1, xa, xb, xe);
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
      for (int c = 0; c < 2; ++c) add_family_step(p, c, dt, b0, b1, D0[c], D1[c], f.nz0, f.nz1, acc);
      if (st.correlated) add_family_cross(p, dt, b0, b1, D0, D1, f, acc);
    }
  }
}

// P's coefficients from the full matrices of the pass: the diagonal
// channels' t coefficient M + M', every coefficient of the cross channel
// N + N' (lower triangle).
void symmetrize_coefficients(HiddenMoveData& h, arma::uword p, int C) {
  auto sym = [p](double* M) {
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword k = j; k < p; ++k) M[k + j * p] = M[k + j * p] + M[j + k * p];
    }
  };
  for (int c = 0; c < 2; ++c) sym(h.coef_P[1][c].data());
  if (C < 3) return;
  for (int i = 0; i < 3; ++i) sym(h.coef_P[i][2].data());
}

// A run on streams: each sum unit's pass into its own coefficients (the
// worker's scratch for its rows), then the units added in their order.
void family_pass_scheduled(SeriesState& st, arma::uword d, bool shift) {
  HiddenMoveData& h = st.hidden;
  const arma::uword p = st.p, pp = p * p;
  const int C = channels(st), K = kChannels;
  // the layout of a unit's coefficients: P of power i and channel c at
  // (K i + c) pp, g after all P's, R0 after all g's
  const std::size_t width = 3 * K * (pp + p);
  for_units(st, st.sum_units.size(), [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u];
    const SeriesPath& sp = st.series[w.s];
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    // summed on the worker's own memory, then stored (see below)
    HiddenScratch& hs = h.work[worker_index];
    std::vector<double>& out = hs.acc;
    const std::size_t used = width + 3 * K;
    std::fill(out.begin(), out.begin() + used, 0.0);
    FamilyAccum acc;
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < K; ++c) {
        acc.P[i][c] = out.data() + (K * i + c) * pp;
        acc.g[i][c] = out.data() + 3 * K * pp + (K * i + c) * p;
      }
    }
    if (w.j0 < i1) {
      BasisAt basis_at(st);
      const FamilyScratch f{hs.xa.data(),  hs.xe.data(),  hs.xb.data(),  hs.b0.data(),
                            hs.b1.data(),  hs.nz0.data(), hs.nz1.data(), hs.nz2.data(),
                            hs.nz3.data(), sp.row[w.j0]};
      family_rows(st, sp, d, shift, w.j0, i1, basis_at, f, acc);
    }
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < K; ++c) out[width + K * i + c] = acc.r0[i][c];
    }
    std::copy(out.begin(), out.begin() + used, h.unit_coef[u].begin());
  });
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < C; ++k) {
      std::fill(h.coef_P[i][k].begin(), h.coef_P[i][k].end(), 0.0);
      std::fill(h.coef_g[i][k].begin(), h.coef_g[i][k].end(), 0.0);
      h.coef_r0[i][k] = 0;
    }
  }
  for (const std::vector<double>& out : h.unit_coef) {
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < C; ++c) {
        const double* P = out.data() + (K * i + c) * pp;
        const double* g = out.data() + 3 * K * pp + (K * i + c) * p;
        for (arma::uword q = 0; q < pp; ++q) h.coef_P[i][c][q] += P[q];
        for (arma::uword q = 0; q < p; ++q) h.coef_g[i][c][q] += g[q];
        h.coef_r0[i][c] += out[width + K * i + c];
      }
    }
  }
  symmetrize_coefficients(h, p, C);
}

void family_pass(SeriesState& st, arma::uword d, bool shift) {
  if (st.streams) {
    family_pass_scheduled(st, d, shift);
    return;
  }
  HiddenMoveData& h = st.hidden;
  const arma::uword p = st.p;
  const int C = channels(st);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < C; ++k) {
      std::fill(h.coef_P[i][k].begin(), h.coef_P[i][k].end(), 0.0);
      std::fill(h.coef_g[i][k].begin(), h.coef_g[i][k].end(), 0.0);
    }
  }
  FamilyAccum acc;
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < C; ++c) {
      acc.P[i][c] = h.coef_P[i][c].data();
      acc.g[i][c] = h.coef_g[i][c].data();
    }
  }
  BasisAt basis_at(st);
  const FamilyScratch f{h.x.colptr(d),      h.x.colptr(1 - d),   h.xb.memptr(),
                        h.basis0.data(),    h.basis1.data(),     h.nonzero0.data(),
                        h.nonzero1.data(),  h.nonzero2.data(),   h.nonzero3.data(),
                        0};
  for (const SeriesPath& sp : st.series) family_rows(st, sp, d, shift, 0, sp.n - 1, basis_at, f, acc);
  for (int c = 0; c < C; ++c) {
    for (int i = 0; i < 3; ++i) h.coef_r0[i][c] = acc.r0[i][c];
  }
  symmetrize_coefficients(h, p, C);
}

// The unit-weight statistics of the prepared family at t.
void family_stats(const HiddenMoveData& h, arma::uword p, int C, double t, arma::mat* P,
                  arma::vec* g, double* r0) {
  for (int c = 0; c < C; ++c) {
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
  const int C = channels(st);
  for (double t : z) {
    arma::mat P[kChannels], Pq[kChannels];
    arma::vec g[kChannels], gq[kChannels];
    double r0[kChannels], rq[kChannels];
    transformed_terms(st, family_transform(d, shift, t), P, g, r0);
    family_stats(h, st.p, C, t, Pq, gq, rq);
    for (int k = 0; k < C; ++k) {
      err = std::max({err, arma::abs(arma::trimatl(Pq[k] - P[k])).max(),
                      arma::abs(gq[k] - g[k]).max(), std::abs(rq[k] - r0[k])});
      size = std::max({size, arma::abs(P[k]).max(), arma::abs(g[k]).max(), std::abs(r0[k])});
    }
  }
  quad = err <= 1e-8 * std::max(size, 1.0) ? 1 : 0;
}

}  // namespace kesol
