// The block move of a hidden coordinate h (move_hidden_block.h).
//
// Target. The sampler's target is the posterior of (theta, sigma) and the
// grid paths: the priors times the Euler density of every series' grid path
// (start priors of values not observed at the first time included) times
// the density of the measurements with error. The sampler stores a path as
// (values not observed, bridge noise); for given sigma that map is a
// bijection, so a kernel that keeps the posterior of the grid paths keeps
// the sampler's target, whatever Jacobian the map has: the moves here are
// defined on the grid paths (the other coordinate o held on the original
// scale) and written back through the map.
//
// Given o's grid path, the Euler steps are independent Gaussians in x_o and
// x_h, and with the drift linear in h (b(o, h) = b(o, 0) + h (b(o, 1) - b(o,
// 0)), checked for the model) h's chain is linear-Gaussian:
//   o_(r+1) - o_r - dt b_o(o_r, 0) = dt a_o(o_r) h_r + N(0, dt sigma_o^2),
//   h_(r+1) = h_r + dt (b_h(o_r, 0) + a_h(o_r) h_r) + N(0, dt sigma_h^2),
// with h's start prior N(sigma_h m0, sigma_h^2 v0) and its exact values and
// measurements as data. The filter (num_hidden_filter.h) gives l(theta,
// sigma), the density of o's grid path and h's data with h's grid path
// integrated out, and backward sampling draws h's grid path exactly.
//
// Partially collapsed Gibbs step. (1) A Metropolis-Hastings move of sigma
// targeting p(sigma | o, data, theta) with h integrated out: a random walk
// of u = log sigma (both or one) accepted with
//   min(1, l(theta, sigma') pi(u') s_o(sigma') / (l(theta, sigma) pi(u) s_o(sigma))),
// pi the prior of log sigma and s_o o's start prior when o's first value is
// not exact (it depends on sigma_o); then slice steps of each theta_k on
// l(theta, sigma) pi(theta) (the same argument: h is proposed from its
// conditional at the new theta and cancels). Read as a move of (sigma, h) proposing
// h' ~ p(h | theta, sigma', o, data), p(h | ...) cancels in the ratio, so
// the move keeps p(sigma, h | o, data, theta) provided (2) h is drawn from
// p(h | theta, sigma, o, data) right after the last such move, before any
// move that reads h: the old h is not a draw given the new sigma. (2) is a
// Gibbs step whatever (1) did; with both, the pair keeps the posterior. The
// proposals' scales are fixed for the run (read from the non-centred sigma
// move's tuned covariance), never from h.
//
// Measurement error: the measured states of h are integrated out and drawn
// with the path (exact for a known or current tau_h); measured states of o
// are part of o's path and held, so the step is exact on every pattern.
#include "move_hidden_block.h"

#include "move_hidden_block_chain.h"

#include "engine_path.h"
#include "engine_priors.h"
#include "gaussian.h"
#include "move_hidden_slice.h"
#include "num_hidden_filter.h"

#include <cmath>
#include <limits>

namespace kesol {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

// log l(theta, sigma) + log s_o + log pi(log sigma) + log pi(theta), up to
// a constant; th is the filled theta with theta_k moved by t.
double log_target(SeriesState& st, arma::uword d, const double* th, const double* sigma,
                  double t) {
  HiddenBlockData& b = st.block;
  const arma::uword o = 1 - d;
  double out = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, sigma);
  if (st.drift_method == 1) {
    const arma::mat row(const_cast<double*>(th), 1, st.p, false, true);
    out -= 0.5 * drift_prior_quad(st.drift_prior_mean, st.drift_prior_cov, row);
  }
  for (arma::uword s = 0; s < st.series.size(); ++s) {
    const SeriesPath& sp = st.series[s];
    const double* xo = b.other.data() + b.start[d][s];
    const HiddenChain g = block_chain(st, s, d, sigma, t);
    out += hidden_filter(g, b.m.data(), b.P.data());
    if (!sp.observed(0, o)) {
      const double v = (sigma[o] * sigma[o]) * st.start_var[o];
      const double e = xo[0] - sigma[o] * st.start_mean[o];
      out += -0.5 * (kLog2Pi + std::log(v) + (e * e) / v);
    }
    if (!std::isfinite(out)) return -std::numeric_limits<double>::infinity();
  }
  return out;
}

bool sigma_free(const SeriesState& st, arma::uword k) {
  bool free = st.diff_free;
  for (const FixedValue& fx : st.fixed_diff) free = free && fx.index != k;
  return free;
}

// The random walks of log sigma for hidden coordinate d (part 1 above).
// Draws per move: one deviate, then one uniform. Returns whether sigma_o
// moved.
bool move_sigma(SeriesState& st, arma::uword d, double& f) {
  HiddenBlockData& b = st.block;
  const arma::uword o = 1 - d;
  // Steps: 2.5 times the non-centred move's tuned step sd (that move keeps
  // the hidden values' standardized deviations, so its steps are shorter
  // than the collapsed posterior's spread; measured acceptance 0.5-0.8 at 1
  // times), at most 1; 0.25 without it.
  double sd[2] = {0.25, 0.25};
  if (st.diff_nc_prop_cov.n_rows == 2) {
    for (int k = 0; k < 2; ++k) sd[k] = std::min(1.0, 2.5 * std::sqrt(st.diff_nc_prop_cov(k, k)));
  }
  const bool free[2] = {sigma_free(st, 0), sigma_free(st, 1)};
  const double sigma0[2] = {st.sigma[0], st.sigma[1]};
  // Directions in (log sigma_h, log sigma_o): h alone, o alone, together, against.
  const double dirs[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
  for (const auto& dir : dirs) {
    const double z = randn_val();
    const double v = unif01();
    double step[2];
    step[d] = dir[0] * sd[d] * z;
    step[o] = dir[1] * sd[o] * z;
    if ((step[0] != 0 && !free[0]) || (step[1] != 0 && !free[1])) continue;
    double s[2] = {st.sigma[0] * std::exp(step[0]), st.sigma[1] * std::exp(step[1])};
    ++b.tried;
    const double fp = log_target(st, d, st.theta.memptr(), s, 0.0);
    if (std::isfinite(fp) && std::log(v) < fp - f) {
      st.sigma[0] = s[0];
      st.sigma[1] = s[1];
      f = fp;
      ++b.accepted;
    }
  }
  return st.sigma[o] != sigma0[o];
}

// A slice step of one theta_k with h integrated out (the target above as a
// function of theta_k; the slice step keeps it), k taking each coordinate in
// turn by the state's number, width the prior sd (1 under a flat prior),
// fixed for the run.
// Returns the change of theta_k.
double move_theta(SeriesState& st, arma::uword d, arma::uword k, double& f) {
  std::vector<double> th(st.theta.begin(), st.theta.end());
  const double t0 = th[k];
  const double w = st.drift_method == 1 ? std::sqrt(st.drift_prior_cov(k, k)) : 1.0;
  auto target = [&](double t) {
    th[k] = t;
    return log_target(st, d, th.data(), st.sigma, t - t0);
  };
  double f_new = f;
  const double t1 = slice_step(target, t0, f, w, 10, f_new);
  f = f_new;
  st.theta(k) = t1;
  return t1 - t0;
}

}  // namespace

void update_hidden_block(SeriesState& st) {
  HiddenBlockData& b = st.block;
  if (!b.ready) prepare_hidden_block(st);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!b.run[d]) continue;
    const arma::uword o = 1 - d;
    for (arma::uword s = 0; s < st.series.size(); ++s) {
      const SeriesPath& sp = st.series[s];
      double* xo = b.other.data() + b.start[d][s];
      for (arma::uword r = 0; r < sp.L; ++r) xo[r] = st.sigma[o] * sp.path(r, o);
    }
    const arma::uword k = static_cast<arma::uword>(b.sweep % st.p);
    fill_block_coefficients(st, d, st.theta.memptr(), k);
    double f = log_target(st, d, st.theta.memptr(), st.sigma, 0.0);
    if (!std::isfinite(f)) continue;
    const bool o_moved = move_sigma(st, d, f);
    const double t = move_theta(st, d, k, f);
    // Part 2: h from its conditional, series by series.
    for (arma::uword s = 0; s < st.series.size(); ++s) {
      SeriesPath& sp = st.series[s];
      const HiddenChain g = block_chain(st, s, d, st.sigma, t);
      if (std::isfinite(hidden_filter(g, b.m.data(), b.P.data()))) {
        hidden_draw(g, b.m.data(), b.P.data(), b.h.data());
        write_grid_coordinate(st, sp, d, b.h.data(), true);
      }
      if (o_moved) write_grid_coordinate(st, sp, o, b.other.data() + b.start[d][s], false);
      refresh_series_path(st, sp);
    }
  }
}

}  // namespace kesol
