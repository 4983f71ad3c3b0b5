// The unit-weight statistics (P, g, R0) of the transformed path of the
// hidden-coordinate moves: the steps of an interval, and a long series'
// path filled and summed over its sum units on the run's threads.
#include "move_hidden_target.h"

#include "engine_schedule.h"

#include <algorithm>

namespace kesol {

// P, g and R0 of the steps between rows first .. first + rows - 1 of x,
// each of length dt, per channel with unit weight (the weight w_ee of
// coordinate e multiplies P[e], g[e], r0[e]; with `cross`, w12 multiplies
// the cross terms P[2], g[2], r0[2], move_hidden_target.cpp).
void accumulate(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                BasisAt& basis_at, double* B, arma::mat* P, arma::vec* g, double* r0,
                bool cross) {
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
    if (!cross) continue;
    r0[2] += (B[0] * d2 + B[K] * d1) - dt * B[0] * B[K];
    for (arma::uword k = 0; k < p; ++k) {
      const double a1 = B[k + 1], a2 = B[K + k + 1];
      g[2](k) += a1 * r2 + a2 * r1;
      for (arma::uword j = 0; j <= k; ++j) {
        P[2](k, j) += dt * (a1 * B[K + j + 1] + a2 * B[j + 1]);
      }
    }
  }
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
  const bool corr = st.correlated;
  const int C = channels(st);
  const double sign = tr.a < 0 ? -1.0 : 1.0;
  const arma::mat& y = h.y;
  arma::mat& x = h.x;
  for_units(st, u1 - u0, [&](std::size_t u) {
    const WorkUnit& w = st.sum_units[u0 + u];
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    if (corr) {
      transformed_path_corr(sp, d, sign, y, s, x, w.j0, i1, true);
      return;
    }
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
    // the piece: P of each channel, then g of each, then R0 of each
    double* piece = h.unit_coef[u0 + u].data();
    const arma::uword pp = p * p, K = kChannels;
    std::fill(piece, piece + K * (pp + p + 1), 0.0);
    arma::mat Pu[kChannels] = {arma::mat(piece, p, p, false, true),
                               arma::mat(piece + pp, p, p, false, true),
                               arma::mat(piece + 2 * pp, p, p, false, true)};
    arma::vec gu[kChannels] = {arma::vec(piece + K * pp, p, false, true),
                               arma::vec(piece + K * pp + p, p, false, true),
                               arma::vec(piece + K * pp + 2 * p, p, false, true)};
    double* ru = piece + K * (pp + p);
    BasisAt basis_at(st);
    double* B = h.work[worker_index].b0.data();
    const arma::uword i1 = std::min(w.j1, sp.n - 1);
    for (arma::uword i = w.j0; i < i1; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      accumulate(x, sp.row[i], sp.m[i], dt, basis_at, B, Pu, gu, ru, corr);
    }
  });
  for (std::size_t u = u0; u < u1; ++u) {
    const double* piece = h.unit_coef[u].data();
    const arma::uword pp = p * p, K = kChannels;
    for (int c = 0; c < C; ++c) {
      P[c] += arma::mat(const_cast<double*>(piece + c * pp), p, p, false, true);
      g[c] += arma::vec(const_cast<double*>(piece + K * pp + c * p), p, false, true);
      r0[c] += piece[K * (pp + p) + c];
    }
  }
  return true;
}

}  // namespace kesol
