// The ridge move of "OU" with a coordinate hidden, and the exact redraw of
// the path.
//
// Target. In the variables (values not observed, bridge noise, theta, log
// sigma) the sampler's target is, given sigma, the prior of theta times the
// Euler density of the whole grid path (start prior of a hidden first value
// included) in those variables; for fixed sigma the map from the grid path
// to (values not observed, noise) is linear with a constant Jacobian. The
// drift of "OU" is linear in the state, so given (theta, sigma) the path is
// Gaussian given the data: the Kalman filter (kalman.h) gives the marginal
// density l(theta, sigma) of the data and backward sampling draws the path
// from its exact conditional.
//
// The ridge. With coordinate h hidden and o observed, the law of x_o alone
// depends on the drift (to the Euler scheme's order) only through T =
// theta_oo + theta_hh, D = theta1 theta4 - theta2 theta3, V = sigma_o^2
// theta_hh^2 + (theta_oh sigma_h)^2 and the mean mu = Theta^-1 c (besides
// the translation and scaling of x_h, moved by the hidden-coordinate
// moves); theta_oh is the entry of Theta coupling x_h into x_o's drift
// (theta2 for h = x2, theta3 for h = x1). In the coordinates u = (theta_hh,
// T, D, V, mu) with sigma fixed:
//   theta_oo = T - theta_hh, theta_oh = s sqrt(V - sigma_o^2 theta_hh^2) / sigma_h
//   (s its present sign), theta_ho = (theta_oo theta_hh - D) / theta_oh,
//   c = Theta mu,
// and |d theta / d u| = |D| / (2 sigma_h^2 theta_oh^2) (triangular in
// (theta_oo, theta_oh, theta_ho) against (T, V, D), det Theta = D for c
// against mu). The move changes theta_hh alone in u: a random walk, then the
// reflection theta_hh -> T - theta_hh (an involution with unit Jacobian in
// u, exchanging the two diagonal entries). Joint move of (theta, path):
// propose theta' as above and the path from its conditional p(path |
// theta', sigma, data). The path's densities cancel and the ratio is
//   prior(theta') l(theta') theta_oh^2 / (prior(theta) l(theta) theta_oh'^2).
// The same holds for every move below with the path integrated out: along
// the ridge in atanh of theta_hh over its half-width, across the ridge in
// (T, D, V), a root of Theta with the zero of x_o's spectral density,
// sigma_o (a small and a wide step), the scaling of x_h, and the mean mu
// drawn from its Gaussian conditional (each derived beside it), in
// kRidgeRounds rounds. The path is then drawn from p(path | theta, sigma,
// data) whatever the outcomes (a Gibbs step). The drift update that follows draws theta from
// its conditional given the new path.
#include "move_ou_ridge.h"

#include "engine_path.h"
#include "engine_priors.h"
#include "engine_schedule.h"
#include "gaussian.h"
#include "move_ou_ridge_coords.h"

#include <cmath>
#include <limits>

namespace kesol {

namespace {

// Rounds of the moves with the path integrated out per iteration, before
// the one draw of the path: each costs a few filter passes over the
// observation times only, the path's draw one pass over every grid row.
constexpr int kRidgeRounds = 2;

LinearSde ou_sde(const double* th, const double* sigma) {
  LinearSde s;
  s.A[0] = -th[0];
  s.A[1] = -th[1];
  s.A[2] = -th[2];
  s.A[3] = -th[3];
  s.c[0] = th[4];
  s.c[1] = th[5];
  s.sigma[0] = sigma[0];
  s.sigma[1] = sigma[1];
  return s;
}

LinearGrid grid_of(const SeriesState& st, const SeriesPath& sp, const double* sigma) {
  LinearGrid g;
  g.n = sp.n;
  g.delta = sp.delta.data();
  g.m = sp.m.data();
  g.observed = &sp.observed;
  g.obs = &sp.obs;
  for (int d = 0; d < 2; ++d) {
    g.start_mean[d] = sigma[d] * st.start_mean[d];
    g.start_var[d] = (sigma[d] * sigma[d]) * st.start_var[d];
  }
  if (sp.has_measured) {
    g.measured = &sp.measured;
    g.meas = &sp.meas;
    g.tau[0] = st.measurement.tau[0];
    g.tau[1] = st.measurement.tau[1];
  }
  return g;
}

// log prior(theta) + log prior(log sigma) + log l(theta, sigma), up to a
// constant.
double log_marginal(SeriesState& st, const double* th, const double* sigma) {
  const LinearSde s = ou_sde(th, sigma);
  KalmanPasses& kp = st.ridge.passes;
  kp.grids.clear();
  for (const SeriesPath& sp : st.series) kp.grids.push_back(grid_of(st, sp, sigma));
  double out = kalman_loglik_all(st, kp, s);
  if (!std::isfinite(out)) return out;
  if (st.drift_method == 1) {
    const arma::mat row(const_cast<double*>(th), 1, st.p, false, true);
    out -= 0.5 * drift_prior_quad(st.drift_prior_mean, st.drift_prior_cov, row);
  }
  return out + log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, sigma);
}

// One Metropolis-Hastings step from th to the drift at u; extra: the log
// of the proposal's own Jacobian ratio (moves in log coordinates). Updates
// th and f.
void try_point(SeriesState& st, arma::uword d, double* th, const RidgeU& u, double extra,
               double& f, const double* sigma = nullptr) {
  OuRidgeData& r = st.ridge;
  const RidgeIndex k = ridge_index(d);
  double prop[6];
  const double* s = sigma ? sigma : st.sigma;
  const bool ok = drift_at(s, d, th, u, prop);
  const double v = unif01();
  if (!ok) return;
  ++r.tried;
  const double fp = log_marginal(st, prop, s);
  if (!std::isfinite(fp)) return;
  const double D0 = th[0] * th[3] - th[1] * th[2];
  const double log_jac = std::log(std::abs(u.D / D0)) +
                         2 * (std::log(std::abs(th[k.oh])) - std::log(std::abs(prop[k.oh])));
  if (std::log(v) < (fp - f) + log_jac + extra) {
    for (int j = 0; j < 6; ++j) th[j] = prop[j];
    f = fp;
    ++r.accepted;
    if (sigma) {
      st.sigma[0] = sigma[0];
      st.sigma[1] = sigma[1];
    }
  }
}

void prepare(SeriesState& st) {
  OuRidgeData& r = st.ridge;
  r.ready = true;
  // its filter has a diagonal diffusion factor: off with correlated motions
  const bool usable = st.model.id == Model::OU && !st.model.user && !st.cir && !st.correlated &&
                      st.p == 6 &&
                      st.drift_free && st.fixed_drift.empty() &&
                      (st.drift_method == 0 || st.drift_method == 1);
  if (!usable) return;
  arma::uword L = 0;
  bool seen[2] = {false, false};
  for (const SeriesPath& sp : st.series) {
    L = std::max(L, sp.L);
    for (arma::uword d = 0; d < 2; ++d) {
      for (arma::uword j = 0; j < sp.n; ++j) {
        r.run[d] = r.run[d] || !sp.observed(j, d);
        seen[d] = seen[d] || sp.seen(j, d);
      }
    }
  }
  for (arma::uword d = 0; d < 2; ++d) r.scale_free[d] = !seen[d] && st.start_mean[d] == 0;
  if (r.run[0] || r.run[1]) r.x.assign(2 * L, 0.0);
}

// Along the ridge: a random walk of theta_hh in half-widths of the
// ridge, then the reflection theta_hh -> T - theta_hh.
void walk_along_ridge(SeriesState& st, arma::uword d, double* th, double& f) {
  const OuRidgeData& r = st.ridge;
  const RidgeIndex k = ridge_index(d);
  RidgeU u = ridge_u(st, d, th);
  const double half = std::sqrt(u.V) / st.sigma[1 - d];
  u.t += r.step * half * randn_val();
  try_point(st, d, th, u, 0.0, f);
  u = ridge_u(st, d, th);
  u.t = th[k.oo];
  try_point(st, d, th, u, 0.0, f);
  // a walk in z = atanh(rho), rho = theta_hh / half in (-1, 1): near |rho|
  // = 1 (theta_oh -> 0, x_h decoupled from x_o) its steps shrink with the
  // distance to the edge, where the walk above proposes mostly past it.
  // With theta_hh = half tanh(z), d theta_hh / dz = half (1 - rho^2): the
  // density in z is the one in u times (1 - rho^2), hence its ratio as
  // `extra`.
  u = ridge_u(st, d, th);
  const double h = std::sqrt(u.V) / st.sigma[1 - d];
  const double rho = u.t / h;
  const double z = r.step * 3 * randn_val();
  if (!(std::abs(rho) < 1)) return;
  const double rho_new = std::tanh(std::atanh(rho) + z);
  u.t = h * rho_new;
  try_point(st, d, th, u, std::log1p(-rho_new * rho_new) - std::log1p(-rho * rho), f);
}

// Across the ridge, in log |T|, log |D|, log V: (T, D, V) -> (T e^e, D e^e,
// V e^2e) (the faster rate of the drift matrix), V alone, D alone.
// A random walk in those coordinates has the density in u times |T D
// V|, hence the ratio of |T D V| as `extra`.
void walk_across_ridge(SeriesState& st, arma::uword d, double* th, double& f) {
  const double dirs[3][4] = {{1, 1, 2, 0.5}, {0, 0, 1, 0.5}, {0, 1, 0, 0.3}};
  for (const auto& dir : dirs) {
    RidgeU u = ridge_u(st, d, th);
    const double e = dir[3] * randn_val();
    u.T *= std::exp(dir[0] * e);
    u.D *= std::exp(dir[1] * e);
    u.V *= std::exp(dir[2] * e);
    try_point(st, d, th, u, (dir[0] + dir[1] + dir[2]) * e, f);
  }
}

// A real root of Theta with the zero zeta = sqrt(V) / sigma_o of x_o's
// spectral density (sigma_o^2 (w^2 + zeta^2) / ((w^2 + l1^2) (w^2 +
// l2^2))): where they nearly cancel, they move together unseen. In the
// coordinates (rho = theta_hh / zeta, log |l1|, log |l2|, log zeta, mu)
// the density is the one in u times |d(theta_hh, T, D, V) / d(rho, l1,
// l2, zeta)| |l1 l2 zeta| = zeta |l1 - l2| 2 sigma_o^2 zeta |l1 l2 zeta|.
// The move scales one root (the larger, then the smaller, each keeping
// its place in the order) and zeta by e^e, rho and the other root held.
void move_root_with_zero(SeriesState& st, arma::uword d, double* th, double& f) {
  const OuRidgeData& r = st.ridge;
  for (int which = 0; which < 2; ++which) {
    RidgeU u = ridge_u(st, d, th);
    const double disc = u.T * u.T - 4 * u.D;
    const double e = r.root_step * randn_val();
    if (!(disc > 0)) continue;
    const double q = std::sqrt(disc);
    const double big = 0.5 * (u.T + q), small = 0.5 * (u.T - q);
    const double l_move = which == 0 ? big : small;
    const double l_keep = which == 0 ? small : big;
    const double zeta = std::sqrt(u.V) / st.sigma[1 - d];
    const double rho = u.t / zeta;
    const double l_new = l_move * std::exp(e), zeta_new = zeta * std::exp(e);
    if (which == 0 ? !(l_new > l_keep) : !(l_new < l_keep)) {
      unif01();
      continue;
    }
    u.T = l_new + l_keep;
    u.D = l_new * l_keep;
    u.V = (st.sigma[1 - d] * st.sigma[1 - d]) * (zeta_new * zeta_new);
    u.t = rho * zeta_new;
    const double extra = 4 * e + std::log(std::abs(l_new - l_keep)) - std::log(std::abs(l_move - l_keep));
    try_point(st, d, th, u, extra, f);
  }
}

// sigma_o: its high frequencies identify it apart from V, so the move
// holds (rho = theta_hh sigma_o / sqrt(V), T, D, V, mu) and scales sigma_o
// by e^e (theta_hh by e^-e, theta_oh unchanged). In those coordinates the
// density is the one in u (with log sigma) times |d theta_hh / d rho| =
// sqrt(V) / sigma_o; theta_oh^2 = V (1 - rho^2) / sigma_h^2 is held, hence
// the ratio e^-e beside the target's.
// It runs with two steps, r.sigma_step and kSigmaWide times it: the small
// one for the bulk, the wide one for the tail sigma_o -> 0 where x_o is
// smooth between sparse observations and its law is held by V alone (each
// a symmetric walk, the same ratio).
constexpr double kSigmaWide = 6;

void move_sigma_observed(SeriesState& st, arma::uword d, double* th, double& f,
                         double widen = 1) {
  const OuRidgeData& r = st.ridge;
  const arma::uword o = 1 - d;
  bool free = st.diff_free;
  for (const FixedValue& fx : st.fixed_diff) free = free && fx.index != o;
  const double e = widen * r.sigma_step * randn_val();
  if (!free) return;
  double s[2] = {st.sigma[0], st.sigma[1]};
  s[o] *= std::exp(e);
  RidgeU u = ridge_u(st, d, th);
  u.t *= std::exp(-e);
  try_point(st, d, th, u, -e, f, s);
}

// The scaling x_h -> a x_h (a = +-e^e, both signs equally likely):
// theta_oh / a, theta_ho a, c_h a, sigma_h |a|. The map is linear in theta
// with determinant |a| in (theta, log sigma), and a -> 1 / a reverses it:
// the ratio is the marginal target's times |a|. Where x_h has no data
// anywhere and its start prior is centred (scale_free), the law of the
// data is unchanged (the start prior is on x_h / sigma_h) and only the
// priors change; otherwise the filter scores the data under the proposal.
//
// Where the data are unchanged (scale_free) the target along the orbit
// costs no filter pass, and the move is exact instead: the sign a = +-1
// drawn from its conditional, then a slice step in e = log |a|. The orbit's
// scalings form a group whose left-invariant measure is da / |a| = de, so
// the generalized Gibbs step draws a with density proportional to the
// target at the scaled state times the Jacobian |a| = e^e against de: the
// slice's log density is log prior(scaled) + e, with the marginal l (the
// same along the orbit) left out.
double orbit_log_prior(const SeriesState& st, arma::uword d, const double* th, double a,
                       double* prop, double* s) {
  const RidgeIndex k = ridge_index(d);
  for (int j = 0; j < 6; ++j) prop[j] = th[j];
  prop[k.oh] = th[k.oh] / a;
  prop[k.ho] = th[k.ho] * a;
  prop[4 + d] = th[4 + d] * a;
  s[0] = st.sigma[0];
  s[1] = st.sigma[1];
  s[d] = st.sigma[d] * std::abs(a);
  double out = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
  if (st.drift_method == 1) {
    const arma::mat row(prop, 1, st.p, false, true);
    out -= 0.5 * drift_prior_quad(st.drift_prior_mean, st.drift_prior_cov, row);
  }
  return out;
}

void scale_free_orbit(SeriesState& st, arma::uword d, double* th) {
  const OuRidgeData& r = st.ridge;
  double prop[6], s[2];
  auto take = [&]() {
    for (int j = 0; j < 6; ++j) th[j] = prop[j];
    st.sigma[d] = s[d];
  };
  // the sign drawn from its conditional (a Gibbs step on the group {1, -1},
  // whose invariant measure counts: P(flip) = t(-1) / (t(1) + t(-1)));
  // a Metropolis flip, accepted nearly always under a symmetric prior,
  // would undo itself in the next round
  const double now = orbit_log_prior(st, d, th, 1, prop, s);
  const double flipped = orbit_log_prior(st, d, th, -1, prop, s);
  if (unif01() * (1 + std::exp(now - flipped)) < 1) take();
  // the slice in e, stepped out by r.scale_step at most 10 times each way,
  // then shrunk; the ends and the point drawn from unif01()
  auto g = [&](double e) { return orbit_log_prior(st, d, th, std::exp(e), prop, s) + e; };
  const double level = g(0) + std::log(unif01());
  double lo = -r.scale_step * unif01(), hi = lo + r.scale_step;
  for (int j = 0; j < 10 && g(lo) > level; ++j) lo -= r.scale_step;
  for (int j = 0; j < 10 && g(hi) > level; ++j) hi += r.scale_step;
  for (int j = 0; j < 100; ++j) {
    const double e = lo + (hi - lo) * unif01();
    if (g(e) > level) {
      take();
      return;
    }
    if (e < 0) {
      lo = e;
    } else {
      hi = e;
    }
  }
}

void scale_hidden(SeriesState& st, arma::uword d, double* th, double& f) {
  const OuRidgeData& r = st.ridge;
  const RidgeIndex k = ridge_index(d);
  bool free = st.diff_free;
  for (const FixedValue& fx : st.fixed_diff) free = free && fx.index != d;
  if (r.scale_free[d]) {
    if (!free) return;
    scale_free_orbit(st, d, th);
    f = log_marginal(st, th, st.sigma);  // the priors changed, l did not
    return;
  }
  const double e = r.scale_step * randn_val();
  const double sign = unif01() < 0.5 ? -1.0 : 1.0;
  const double v = unif01();
  if (!free) return;
  const double a = sign * std::exp(e);
  double prop[6], s[2] = {st.sigma[0], st.sigma[1]};
  for (int j = 0; j < 6; ++j) prop[j] = th[j];
  prop[k.oh] = th[k.oh] / a;
  prop[k.ho] = th[k.ho] * a;
  prop[4 + d] = th[4 + d] * a;
  s[d] = st.sigma[d] * std::abs(a);
  const double fp = log_marginal(st, prop, s);
  const double log_ratio = e + (fp - f);
  if (std::log(v) < log_ratio) {
    for (int j = 0; j < 6; ++j) th[j] = prop[j];
    st.sigma[d] = s[d];
    f = fp;
  }
}

// The mean mu = Theta^-1 c given Theta and sigma (a Gibbs step). With Theta
// held, c = Theta mu is linear in mu with the constant Jacobian |D|, so the
// conditional density of mu is the target's at c = Theta mu. The filter's
// covariances do not depend on c and its innovations are affine in c, so
// log l is quadratic in mu; so is the Gaussian prior of theta (and the
// prior of sigma is held): the conditional is N(mu0 + H^-1 g, H^-1) with
// F(mu0 + t) = F(mu0) + g't - t'Ht / 2, read off F at mu0, mu0 +- e_k and
// mu0 + e_1 + e_2 (exact up to rounding for any step). It takes the place
// of the translation of a hidden coordinate (mu_h moves with it, the data
// of x_o unchanged but for the start prior). Where H is not positive
// definite (H depends on Theta and sigma alone) nothing moves.
void draw_mean(SeriesState& st, double* th, double& f) {
  if (!std::isfinite(f)) return;
  const double D = th[0] * th[3] - th[1] * th[2];
  const double z0 = randn_val(), z1 = randn_val();
  if (!(D != 0)) return;
  const double mu[2] = {(th[3] * th[4] - th[1] * th[5]) / D, (th[0] * th[5] - th[2] * th[4]) / D};
  double at[6];
  for (int j = 0; j < 6; ++j) at[j] = th[j];
  auto F = [&](double t0, double t1) {
    const double m0 = mu[0] + t0, m1 = mu[1] + t1;
    at[4] = th[0] * m0 + th[1] * m1;
    at[5] = th[2] * m0 + th[3] * m1;
    return log_marginal(st, at, st.sigma);
  };
  const double fp0 = F(1, 0), fm0 = F(-1, 0), fp1 = F(0, 1), fm1 = F(0, -1), fpp = F(1, 1);
  const double g0 = 0.5 * (fp0 - fm0), g1 = 0.5 * (fp1 - fm1);
  const double h00 = 2 * f - (fp0 + fm0), h11 = 2 * f - (fp1 + fm1);
  const double h01 = (f + g0 + g1 - fpp) - 0.5 * (h00 + h11);
  const double det = h00 * h11 - h01 * h01;
  if (!std::isfinite(det) || !(h00 > 0) || !(det > 0)) return;
  // t = H^-1 g + R z, R R' = H^-1 (the Cholesky factor of H^-1 from H's)
  const double t0 = (h11 * g0 - h01 * g1) / det, t1 = (h00 * g1 - h01 * g0) / det;
  const double l11 = std::sqrt(h11), l01 = h01 / l11, rest = std::sqrt(h00 - l01 * l01);
  // H = U U' with U = (rest, l01; 0, l11) upper triangular; H^-1 = U'^-1 U^-1,
  // so t = H^-1 g + U'^-1 z has covariance H^-1
  const double w0 = z0 / rest;
  const double w1 = (z1 - l01 * w0) / l11;
  const double fn = F(t0 + w0, t1 + w1);
  if (!std::isfinite(fn)) return;
  th[4] = at[4];
  th[5] = at[5];
  f = fn;
}

// Whatever the moves did: the path of every series drawn from its exact
// conditional given theta, sigma and the data (a Gibbs step).
bool draw_paths(SeriesState& st, const double* th) {
  OuRidgeData& r = st.ridge;
  const LinearSde s = ou_sde(th, st.sigma);
  KalmanPasses& kp = r.passes;
  kp.grids.clear();
  for (const SeriesPath& sp : st.series) kp.grids.push_back(grid_of(st, sp, st.sigma));
  std::uint64_t streams = 0;
  bool all = true;
  for (std::size_t q = 0; q < st.series.size(); ++q) {
    SeriesPath& sp = st.series[q];
    if (kalman_draw_series(st, kp, q, s, r.x.data(), sp.L, streams)) {
      for (arma::uword d = 0; d < 2; ++d) {
        write_grid_coordinate(st, sp, d, r.x.data() + d * sp.L, true);
      }
    } else {
      all = false;
    }
    if (!st.streams) refresh_series_path(st, sp);
  }
  // on streams every series' rows and grid path over the units (the same values)
  if (st.streams) standardize_and_rebuild_all(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
  return all;
}

}  // namespace

bool ou_ridge_runs(SeriesState& st) {
  OuRidgeData& r = st.ridge;
  if (!r.ready) prepare(st);
  return r.run[0] || r.run[1];
}

bool update_ou_ridge(SeriesState& st) {
  OuRidgeData& r = st.ridge;
  if (!ou_ridge_runs(st)) return false;
  double th[6];
  for (int j = 0; j < 6; ++j) th[j] = st.theta(j);
  double f = log_marginal(st, th, st.sigma);
  if (!std::isfinite(f)) return false;
  for (int round = 0; round < kRidgeRounds; ++round) {
    for (arma::uword d = 0; d < 2; ++d) {
      if (!r.run[d]) continue;
      walk_along_ridge(st, d, th, f);
      walk_across_ridge(st, d, th, f);
      move_root_with_zero(st, d, th, f);
    }
    for (arma::uword d = 0; d < 2; ++d) {
      if (!r.run[d]) continue;
      move_sigma_observed(st, d, th, f);
      move_sigma_observed(st, d, th, f, kSigmaWide);
    }
    for (arma::uword d = 0; d < 2; ++d) {
      if (r.run[d]) scale_hidden(st, d, th, f);
    }
    draw_mean(st, th, f);
  }
  for (int j = 0; j < 6; ++j) st.theta(j) = th[j];
  return draw_paths(st, th);
}

}  // namespace kesol
