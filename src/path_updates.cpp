// Data-augmentation moves: new bridge noise for one observation interval, and
// new values of the unobserved coordinate at the observation times.
#include "bridge.h"
#include "gaussian.h"
#include "sampler_state.h"

#include <cmath>

namespace kesol {

namespace {

// Metropolis moves on the augmented path, each made of a proposal, a likelihood ratio against
// driftless motion for the current and proposed pieces, and a uniform draw that accepts or
// rejects. The proposals leave the driftless law unchanged, so that law cancels and the difference
// of the two radon_of values decides, plus a prior term at the first observation. Proposals are
// built in prop_path and reach path only on acceptance, so a rejection needs no undoing.
bool accept(double log_ratio) { return std::log(unif01()) < log_ratio; }

// Rows r0 .. r1 of std_obs from the current observations.
void restandardize(SamplerState& st, arma::uword r0, arma::uword r1) {
  standardize_rows(st.obs, st.std_obs, r0, r1, st.sigma, st.cir);
}

}  // namespace

void update_segment(SamplerState& st, arma::uword i) {
  const arma::uword m = st.m;
  const arma::uword a = st.row_of_obs(i), b = st.row_of_obs(i + 1);
  rebuild_path_segment(st, i);
  const double* th = st.theta.memptr();
  // The current value is computed afresh after the rebuild, so that both sides of the ratio use
  // the present theta and sigma.
  const double cur = radon_of(st, st.path, a, m, th, st.sigma, st.delta);

  standard_bridge_into(st.bridge, st.bridge_z, m, st.delta);
  const double rho = st.path_corr;
  // keep weights the straight line between the end noises and rho the old noise, so deviations
  // from that line shrink by rho. With rho = 0.6, fresh is 0.8 and the variance factor stays 0.36
  // + 0.64 = 1.
  const double keep = 1 - rho;
  const double fresh = std::sqrt(1 - rho * rho);
  double oa[2], ob[2];
  get_row(st.std_obs, i, oa);
  get_row(st.std_obs, i + 1, ob);
  for (arma::uword d = 0; d < 2; ++d) {
    const double na = st.noise(a, d), nb = st.noise(b, d);
    for (arma::uword k = 0; k < m; ++k) {
      const double wk = st.w[k];
      const double z = (keep * ((1 - wk) * na + wk * nb) + rho * st.noise(a + k, d)) +
                       fresh * st.bridge(k, d);
      st.prop_noise(k, d) = z;
      st.prop_path(k, d) = (z + (1 - wk) * oa[d]) + wk * ob[d];
    }
  }
  const double prop = radon_of(st, st.prop_path, 0, m, th, st.sigma, st.delta);
  // A NaN ratio compares false in accept and so counts as a rejection.
  const bool ok = accept(prop - cur);
  if (ok) {
    for (arma::uword d = 0; d < 2; ++d) {
      for (arma::uword k = 0; k < m; ++k) {
        st.noise(a + k, d) = st.prop_noise(k, d);
        st.path(a + k, d) = st.prop_path(k, d);
      }
    }
  }
  st.path_acc[i] = ok ? 1 : 0;
}

namespace {

// Applies an accepted latent value at observation j.
void set_latent(SamplerState& st, arma::uword j, double y) {
  // Only the observation's own row changes: std_obs and the path rows between observations stay as
  // they were, which is why the point updates start by restandardizing and rebuilding.
  st.path(st.row_of_obs(j), 1) = y;
  st.obs(j, 1) = unstandardize(y, st.sigma[1], st.cir);
}

}  // namespace

void update_point_interior(SamplerState& st, arma::uword j) {
  const arma::uword m = st.m;
  restandardize(st, j - 1, j + 1);
  rebuild_path_segment(st, j - 1);
  rebuild_path_segment(st, j);

  // Driftless motion over two intervals, given both ends, has variance delta / 2 at its midpoint.
  // The mix below keeps that law: its mean is the neighbours' average and rho carries over part of
  // the old value.
  const double z = mvrnorm_1(0.0, 0.5 * st.delta);
  const double rho = st.point_corr;
  const double y_new = ((1 - rho) * 0.5 * (st.std_obs(j + 1, 1) + st.std_obs(j - 1, 1)) +
                        rho * st.std_obs(j, 1)) +
                       std::sqrt(1 - rho * rho) * z;
  double before[2], mid[2], after[2];
  get_row(st.std_obs, j - 1, before);
  mid[0] = st.std_obs(j, 0);
  mid[1] = y_new;
  get_row(st.std_obs, j + 1, after);
  rebuild_segment(st, st.prop_path, 0, j - 1, before, mid);
  // Both segments share row m - 1, the proposed point. With m = 5 they cover rows 0 to 4 and 4 to
  // 8, hence the 2 * m - 1 = 9 rows below.
  rebuild_segment(st, st.prop_path, m - 1, j, mid, after);

  const double span = st.delta + st.delta;
  const arma::uword rows = 2 * m - 1;
  const double* th = st.theta.memptr();
  const double cur = radon_of(st, st.path, st.row_of_obs(j - 1), rows, th, st.sigma, span);
  const double prop = radon_of(st, st.prop_path, 0, rows, th, st.sigma, span);
  const bool ok = accept(prop - cur);
  if (ok) set_latent(st, j, y_new);
  st.point_acc[j] = ok ? 1 : 0;
}

void update_point_first(SamplerState& st) {
  restandardize(st, 0, 1);
  rebuild_path_segment(st, 0);
  // There is no earlier observation, so the driftless step is taken backwards from the second one,
  // with variance delta.
  const double y_new = mvrnorm_1(st.std_obs(1, 1), st.delta);
  double first[2], next[2];
  first[0] = st.std_obs(0, 0);
  first[1] = y_new;
  get_row(st.std_obs, 1, next);
  rebuild_segment(st, st.prop_path, 0, 0, first, next);

  const double* th = st.theta.memptr();
  const double cur = radon_of(st, st.path, 0, st.m, th, st.sigma, st.delta);
  const double prop = radon_of(st, st.prop_path, 0, st.m, th, st.sigma, st.delta);
  const double u = unif01();
  const double y = st.path(0, 1);
  const double h = 0.5 / st.latent_var;
  const double dy = y - st.latent_mean;
  const double dn = y_new - st.latent_mean;
  // The squared terms are the normal prior on the first latent value, old minus new. With
  // latent_mean 0 and latent_var 0.5, h is 1, and moving from y = 1 to 2 adds 1 - 4 = -3 to the
  // log ratio.
  const bool ok = std::log(u) < (dy * dy) * h + ((prop - (dn * dn) * h) - cur);
  if (ok) set_latent(st, 0, y_new);
  st.point_acc[0] = ok ? 1 : 0;
}

void update_point_last(SamplerState& st) {
  const arma::uword j = st.n - 1;
  restandardize(st, j - 1, j);
  rebuild_path_segment(st, j - 1);
  // The proposal ignores the old value and steps forward from the previous observation; with no
  // later neighbour and no prior term, the path ratio alone decides.
  const double y_new = mvrnorm_1(st.std_obs(j - 1, 1), st.delta);
  double prev[2], last[2];
  get_row(st.std_obs, j - 1, prev);
  last[0] = st.std_obs(j, 0);
  last[1] = y_new;
  rebuild_segment(st, st.prop_path, 0, j - 1, prev, last);

  const double* th = st.theta.memptr();
  const double cur = radon_of(st, st.path, st.row_of_obs(j - 1), st.m, th, st.sigma, st.delta);
  const double prop = radon_of(st, st.prop_path, 0, st.m, th, st.sigma, st.delta);
  const bool ok = accept(prop - cur);
  if (ok) set_latent(st, j, y_new);
  st.point_acc[j] = ok ? 1 : 0;
}

}  // namespace kesol
