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
// not exact (it depends on sigma_o). (2) h drawn from p(h | theta, sigma, o,
// data) right after (1), before any move that reads h. Read together as a
// move of (sigma, h): (1) keeps p(sigma | theta, o, data) and (2) is that
// marginal's exact conditional, so the pair keeps p(sigma, h | theta, o,
// data) whatever (1) did; the old h is never kept with a new sigma, since
// it is not a draw given the new sigma. A kernel that keeps p(sigma, h |
// theta, o, data) keeps the joint posterior, so the moves after it (the
// hidden coordinate's transforms, then the drift's Gibbs draw of theta
// given the new h) need nothing from it. theta gets no collapsed move of
// its own: measured on FHN with x1 only (three data sets, 4 x 20000), slice
// steps of one theta_k per iteration with h integrated out (five to ten
// filter passes each) gave a smallest effective draws per draw of
// 0.013-0.026 against 0.027-0.039 with the drift's draw alone, at 1.3 times
// the cost. The proposals' scales are fixed for the run (read from the
// non-centred sigma move's tuned covariance), never from h.
//
// The filter's output at the current sigma (every series' m, P) is kept
// and swapped with a proposal's on acceptance, so (2) draws from it without
// another pass: the same numbers as a fresh pass at the accepted sigma.
//
// Measurement error: the measured states of h are integrated out and drawn
// with the path (exact for a known or current tau_h); measured states of o
// are part of o's path and held, so the step is exact on every pattern.
#include "move_hidden_block.h"

#include "move_hidden_block_chain.h"

#include "engine_path.h"
#include "engine_priors.h"
#include "gaussian.h"
#include "num_hidden_filter.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kesol {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

// log l(theta, sigma) + log s_o + log pi(log sigma), up to a constant (the
// prior of theta, fixed here, left out); every series' filter output into
// m, P (laid out as the grid rows of all series).
double log_target(SeriesState& st, arma::uword d, const double* sigma, std::vector<double>& m,
                  std::vector<double>& P) {
  HiddenBlockData& b = st.block;
  const arma::uword o = 1 - d;
  double out = log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, sigma);
  for (arma::uword s = 0; s < st.series.size(); ++s) {
    const SeriesPath& sp = st.series[s];
    const arma::uword at = b.start[d][s];
    const double* xo = b.other.data() + at;
    const HiddenChain g = block_chain(st, s, d, sigma);
    out += hidden_filter(g, m.data() + at, P.data() + at);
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
// Draws per direction: one deviate, then one uniform. Returns whether sigma_o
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
    const double fp = log_target(st, d, s, b.pm, b.pP);
    if (std::isfinite(fp) && std::log(v) < fp - f) {
      st.sigma[0] = s[0];
      st.sigma[1] = s[1];
      f = fp;
      std::swap(b.m, b.pm);
      std::swap(b.P, b.pP);
      ++b.accepted;
    }
  }
  return st.sigma[o] != sigma0[o];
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
    fill_block_coefficients(st, d, st.theta.memptr());
    double f = log_target(st, d, st.sigma, b.m, b.P);
    if (!std::isfinite(f)) continue;
    const bool o_moved = move_sigma(st, d, f);
    // Part 2: h from its conditional, series by series, from the filter's
    // output at the current sigma (a finite target: every series' pass was).
    for (arma::uword s = 0; s < st.series.size(); ++s) {
      SeriesPath& sp = st.series[s];
      const arma::uword at = b.start[d][s];
      hidden_draw(block_chain(st, s, d, st.sigma), b.m.data() + at, b.P.data() + at, b.h.data());
      write_grid_coordinate(st, sp, d, b.h.data(), true);
      if (o_moved) write_grid_coordinate(st, sp, o, b.other.data() + b.start[d][s], false);
      refresh_series_path(st, sp);
    }
  }
}

}  // namespace kesol
