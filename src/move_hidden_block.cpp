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

#include "engine_priors.h"
#include "gaussian.h"
#include "move_hidden_slice.h"
#include "num_hidden_filter.h"
#include "user_drift.h"

#include <cmath>
#include <limits>

namespace kesol {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

// The drift at (x1, x2), catalogue or user.
void drift_of(const SeriesState& st, UserDriftEval* ev, const double* th, double x1, double x2,
              double& b0, double& b1) {
  if (ev) {
    ev->drift(x1, x2, b0, b1);
  } else {
    drift_at(st.model.id, x1, x2, th, b0, b1);
  }
}

// A user's drift is linear in x_d where every basis entry is affine in x_d
// at sampled states of the current paths, at values of x_d of both signs.
bool user_linear(const SeriesState& st, arma::uword d) {
  UserDriftEval ev(*st.model.user);
  const int K = static_cast<int>(st.p) + 1;
  std::vector<double> B0(2 * K), B1(2 * K), B2(2 * K);
  for (const SeriesPath& sp : st.series) {
    const arma::uword stride = std::max<arma::uword>(1, sp.L / 32);
    for (arma::uword r = 0; r < sp.L; r += stride) {
      double x[2] = {st.sigma[0] * sp.path(r, 0), st.sigma[1] * sp.path(r, 1)};
      const double scale = std::max({std::abs(x[d]), st.sigma[d], 1.0});
      const double t[3] = {-3.1 * scale, 0.45 * scale, 2.2 * scale};
      std::vector<double>* Bs[3] = {&B0, &B1, &B2};
      for (int k = 0; k < 3; ++k) {
        x[d] = t[k];
        ev.basis(x[0], x[1], Bs[k]->data());
      }
      const double w = (t[2] - t[0]) / (t[1] - t[0]);
      for (int i = 0; i < 2 * K; ++i) {
        const double pred = B0[i] + w * (B1[i] - B0[i]);
        const double size = std::max({std::abs(B0[i]), std::abs(B1[i]), std::abs(B2[i]), 1.0});
        if (!(std::abs(B2[i] - pred) <= 1e-9 * size)) return false;
      }
    }
  }
  return true;
}

bool linear_in(const SeriesState& st, arma::uword d) {
  if (st.model.user) return user_linear(st, d);
  if (st.model.id == Model::OU) return true;
  return (st.model.id == Model::FHN || st.model.id == Model::FHN5) && d == 1;
}

void prepare(SeriesState& st) {
  HiddenBlockData& b = st.block;
  b.ready = true;
  // Where the collapsing kernel's other moves run (elsewhere its draws stay
  // those of "interweave").
  const bool usable = !st.cir && st.model.id != Model::CIR && st.drift_free &&
                      st.fixed_drift.empty() && (st.drift_method == 0 || st.drift_method == 1);
  if (!usable) return;
  arma::uword L = 0, total = 0;
  for (const SeriesPath& sp : st.series) {
    L = std::max(L, sp.L);
    total += sp.L;
  }
  for (arma::uword d = 0; d < 2; ++d) {
    // x_d hidden at every time of some series and measured nowhere, as for
    // the collapsing kernel's other moves (the filter would take measured
    // values of h too, but the kernel keeps the interweaving draws there)
    bool hidden = false, measured = false;
    for (const SeriesPath& sp : st.series) {
      bool none = true;
      for (arma::uword j = 0; j < sp.n; ++j) {
        none = none && !sp.seen(j, d);
        measured = measured || sp.is_measured(j, d);
      }
      hidden = hidden || none;
    }
    b.run[d] = hidden && !measured && linear_in(st, d);
    if (!b.run[d]) continue;
    b.kind[d].assign(total, 0);
    b.value[d].assign(total, 0.0);
    arma::uword at = 0;
    for (const SeriesPath& sp : st.series) {
      b.start[d].push_back(at);
      for (arma::uword j = 0; j < sp.n; ++j) {
        const arma::uword r = at + sp.row[j];
        if (sp.observed(j, d)) {
          b.kind[d][r] = 1;
          b.value[d][r] = sp.obs(j, d);
        } else if (sp.is_measured(j, d)) {
          b.kind[d][r] = 2;
          b.value[d][r] = sp.meas(j, d);
        }
      }
      at += sp.L;
    }
  }
  if (!b.run[0] && !b.run[1]) return;
  b.other.assign(total, 0.0);
  for (std::vector<double>* v : {&b.y, &b.H, &b.F, &b.c, &b.dt, &b.dy, &b.dH, &b.dF, &b.dc}) {
    v->assign(total, 0.0);
  }
  for (std::vector<double>* v : {&b.m, &b.P, &b.h}) v->assign(L, 0.0);
}

// h's chain coefficients in every series at th (o's grid paths in
// `other`), and their change per unit of theta_k: the drift is linear in
// theta, so the chain at theta_k + t is the one at t along that change.
void fill_coefficients(SeriesState& st, arma::uword d, const double* th, arma::uword k) {
  HiddenBlockData& b = st.block;
  const arma::uword o = 1 - d;
  std::vector<double> tk(th, th + st.p);
  tk[k] += 1;
  std::unique_ptr<UserDriftEval> ev0, ev1;
  if (st.model.user) {
    ev0 = std::make_unique<UserDriftEval>(*st.model.user, th);
    ev1 = std::make_unique<UserDriftEval>(*st.model.user, tk.data());
  }
  // drift of o and of h at (o_r, h = 0) and its change per unit h, at theta
  auto coef = [&](UserDriftEval* ev, const double* par, double xo, double* out) {
    double x[2], b00, b01, b10, b11;
    x[o] = xo;
    x[d] = 0;
    drift_of(st, ev, par, x[0], x[1], b00, b01);
    x[d] = 1;
    drift_of(st, ev, par, x[0], x[1], b10, b11);
    const double bo0 = o == 0 ? b00 : b01, bo1 = o == 0 ? b10 : b11;
    const double bh0 = d == 0 ? b00 : b01, bh1 = d == 0 ? b10 : b11;
    out[0] = bo0;
    out[1] = bo1 - bo0;
    out[2] = bh0;
    out[3] = bh1 - bh0;
  };
  for (arma::uword s = 0; s < st.series.size(); ++s) {
    const SeriesPath& sp = st.series[s];
    const arma::uword at = b.start[d][s];
    const double* xo = b.other.data() + at;
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      for (arma::uword r = sp.row[i]; r < sp.row[i + 1]; ++r) {
        double u0[4], u1[4];
        coef(ev0.get(), th, xo[r], u0);
        coef(ev1.get(), tk.data(), xo[r], u1);
        const arma::uword q = at + r;
        b.dt[q] = dt;
        b.y[q] = (xo[r + 1] - xo[r]) - dt * u0[0];
        b.H[q] = dt * u0[1];
        b.F[q] = 1 + dt * u0[3];
        b.c[q] = dt * u0[2];
        b.dy[q] = -dt * (u1[0] - u0[0]);
        b.dH[q] = dt * (u1[1] - u0[1]);
        b.dF[q] = dt * (u1[3] - u0[3]);
        b.dc[q] = dt * (u1[2] - u0[2]);
      }
    }
  }
}

// h's chain in series s at sigma, theta_k moved by t from where the
// coefficients were filled.
HiddenChain chain_of(const SeriesState& st, arma::uword s, arma::uword d, const double* sigma,
                     double t) {
  const HiddenBlockData& b = st.block;
  const arma::uword at = b.start[d][s];
  HiddenChain g;
  g.L = st.series[s].L;
  g.y = b.y.data() + at;
  g.H = b.H.data() + at;
  g.F = b.F.data() + at;
  g.c = b.c.data() + at;
  g.dt = b.dt.data() + at;
  if (t != 0) {
    g.dy = b.dy.data() + at;
    g.dH = b.dH.data() + at;
    g.dF = b.dF.data() + at;
    g.dc = b.dc.data() + at;
    g.t = t;
  }
  g.so2 = sigma[1 - d] * sigma[1 - d];
  g.sh2 = sigma[d] * sigma[d];
  g.kind = b.kind[d].data() + at;
  g.value = b.value[d].data() + at;
  g.meas_var = st.measurement.tau[d] * st.measurement.tau[d];
  g.start_mean = sigma[d] * st.start_mean[d];
  g.start_var = g.sh2 * st.start_var[d];
  return g;
}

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
    const HiddenChain g = chain_of(st, s, d, sigma, t);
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

// Writes coordinate d's grid path x (original scale) into the series: its
// values not observed (if `values`) and its bridge noise under st.sigma[d].
void write_coordinate(const SeriesState& st, SeriesPath& sp, arma::uword d, const double* x,
                      bool values) {
  for (arma::uword j = 0; j < sp.n && values; ++j) {
    if (!sp.observed(j, d)) sp.obs(j, d) = x[sp.row[j]];
  }
  const double inv = 1 / st.sigma[d];
  double* nz = sp.noise.colptr(d);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) {
    const arma::uword base = sp.row[i], m = sp.m[i];
    const double a = x[base] * inv, e = x[base + m - 1] * inv;
    const double last = static_cast<double>(m - 1);
    nz[base] = 0;
    for (arma::uword k = 1; k + 1 < m; ++k) {
      const double w = static_cast<double>(k) / last;
      nz[base + k] = x[base + k] * inv - ((1 - w) * a + w * e);
    }
    nz[base + m - 1] = 0;
  }
}

bool sigma_free(const SeriesState& st, arma::uword k) {
  bool free = st.diff_free;
  for (const FixedValue& fx : st.fixed_diff) free = free && fx.index != k;
  return free;
}

// The random walks of log sigma for hidden coordinate d (part 1 above).
// Draws per move: two deviates, then one uniform. Returns whether sigma_o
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
  if (!b.ready) prepare(st);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!b.run[d]) continue;
    const arma::uword o = 1 - d;
    for (arma::uword s = 0; s < st.series.size(); ++s) {
      const SeriesPath& sp = st.series[s];
      double* xo = b.other.data() + b.start[d][s];
      for (arma::uword r = 0; r < sp.L; ++r) xo[r] = st.sigma[o] * sp.path(r, o);
    }
    const arma::uword k = static_cast<arma::uword>(b.sweep % st.p);
    fill_coefficients(st, d, st.theta.memptr(), k);
    double f = log_target(st, d, st.theta.memptr(), st.sigma, 0.0);
    if (!std::isfinite(f)) continue;
    const bool o_moved = move_sigma(st, d, f);
    const double t = move_theta(st, d, k, f);
    // Part 2: h from its conditional, series by series.
    for (arma::uword s = 0; s < st.series.size(); ++s) {
      SeriesPath& sp = st.series[s];
      const HiddenChain g = chain_of(st, s, d, st.sigma, t);
      if (std::isfinite(hidden_filter(g, b.m.data(), b.P.data()))) {
        hidden_draw(g, b.m.data(), b.P.data(), b.h.data());
        write_coordinate(st, sp, d, b.h.data(), true);
      }
      if (o_moved) write_coordinate(st, sp, o, b.other.data() + b.start[d][s], false);
      refresh_series_path(st, sp);
    }
  }
}

}  // namespace kesol
