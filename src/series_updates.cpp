// The moves of the general sampler. Each is the move of the single-series
// sampler written for intervals of their own length and grid, for a missing
// value in either coordinate, and summed over series; where every interval
// involved has the same length and grid, the arithmetic is the single-series
// sampler's own, so that such data give its draws to the last bit.
#include "bridge.h"
#include "drift_conditional.h"
#include "drift_posterior.h"
#include "drift_statistics.h"
#include "gaussian.h"
#include "likelihood.h"
#include "series_state.h"

#include <cmath>
#include <exception>

namespace kesol {

namespace {

bool accept(double log_ratio) { return std::log(unif01()) < log_ratio; }

void standardize_series_rows(const SeriesState& st, const arma::mat& x, arma::mat& out,
                             arma::uword r0, arma::uword r1, const double* s) {
  standardize_rows(x, out, r0, r1, s, st.cir);
}

// Segment i of a series into `target` from row `row0`: noise plus the line
// from end values a to b.
void rebuild(const SeriesPath& sp, arma::mat& target, arma::uword row0, arma::uword i,
             const double* a, const double* b) {
  const arma::uword base = sp.row[i], m = sp.m[i];
  const double last = static_cast<double>(m - 1);
  for (arma::uword d = 0; d < 2; ++d) {
    const double* nz = sp.noise.colptr(d) + base;
    double* out = target.colptr(d) + row0;
    for (arma::uword k = 0; k < m; ++k) {
      const double wk = static_cast<double>(k) / last;
      out[k] = (nz[k] + (1 - wk) * a[d]) + wk * b[d];
    }
  }
}

void rebuild_from(const SeriesPath& sp, arma::mat& target, const arma::mat& y, arma::uword i) {
  double a[2], b[2];
  get_row(y, i, a);
  get_row(y, i + 1, b);
  rebuild(sp, target, sp.row[i], i, a, b);
}

// Log likelihood ratio of intervals i0 .. i1 of a series, read from `y` at
// row `first` on. One sum over the whole stretch when its intervals are
// alike, else the sum of the intervals' own.
double radon_span(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                  arma::uword first, arma::uword i0, arma::uword i1, const double* th,
                  const double* s) {
  bool alike = true;
  for (arma::uword i = i0 + 1; i <= i1 && alike; ++i) {
    alike = sp.delta[i] == sp.delta[i0] && sp.m[i] == sp.m[i0];
  }
  if (alike) {
    const arma::uword rows = sp.row[i1 + 1] - sp.row[i0] + 1;
    const double span = i1 == i0 + 1 ? sp.delta[i0] + sp.delta[i0]
                                     : sp.delta[i0] * static_cast<double>(i1 - i0 + 1);
    return radon_rows(y, first, rows, th, st.model, s[0], s[1], span);
  }
  double out = 0;
  for (arma::uword i = i0; i <= i1; ++i) {
    out += radon_rows(y, first + (sp.row[i] - sp.row[i0]), sp.m[i], th, st.model, s[0], s[1],
                      sp.delta[i]);
  }
  return out;
}

void segment_move(SeriesState& st, SeriesPath& sp, arma::uword i, int& acc) {
  const arma::uword m = sp.m[i];
  const arma::uword a = sp.row[i], b = sp.row[i + 1];
  rebuild_from(sp, sp.path, sp.std_obs, i);
  const double* th = st.theta.memptr();
  const double cur = radon_rows(sp.path, a, m, th, st.model, st.sigma[0], st.sigma[1],
                                sp.delta[i]);
  standard_bridge_into(st.bridge, st.bridge_z, m, sp.delta[i]);
  const double rho = st.path_corr;
  const double keep = 1 - rho;
  const double fresh = std::sqrt(1 - rho * rho);
  const double last = static_cast<double>(m - 1);
  double oa[2], ob[2];
  get_row(sp.std_obs, i, oa);
  get_row(sp.std_obs, i + 1, ob);
  for (arma::uword d = 0; d < 2; ++d) {
    const double na = sp.noise(a, d), nb = sp.noise(b, d);
    for (arma::uword k = 0; k < m; ++k) {
      const double wk = static_cast<double>(k) / last;
      const double z = (keep * ((1 - wk) * na + wk * nb) + rho * sp.noise(a + k, d)) +
                       fresh * st.bridge(k, d);
      st.prop_noise(k, d) = z;
      st.prop_path(k, d) = (z + (1 - wk) * oa[d]) + wk * ob[d];
    }
  }
  const double prop = radon_rows(st.prop_path, 0, m, th, st.model, st.sigma[0], st.sigma[1],
                                 sp.delta[i]);
  const bool ok = accept(prop - cur);
  if (ok) {
    for (arma::uword d = 0; d < 2; ++d) {
      for (arma::uword k = 0; k < m; ++k) {
        sp.noise(a + k, d) = st.prop_noise(k, d);
        sp.path(a + k, d) = st.prop_path(k, d);
      }
    }
  }
  acc = ok ? 1 : 0;
}

// Writes accepted standardized values of the missing coordinates at time j.
void set_latent(const SeriesState& st, SeriesPath& sp, arma::uword j, const double* y) {
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(j, d)) continue;
    sp.path(sp.row[j], d) = y[d];
    sp.obs(j, d) = unstandardize(y[d], st.sigma[d], st.cir);
  }
}

// Interior time j: each missing coordinate is proposed by an autoregressive
// step around the Brownian-bridge mean of its neighbours, which keeps the
// bridge law N(mean, da db / (da + db)) of the standardized value invariant;
// the target's Wiener part at j is that law, so only the likelihood ratio of
// the two intervals enters.
void point_interior(SeriesState& st, SeriesPath& sp, arma::uword j, int& acc) {
  standardize_series_rows(st, sp.obs, sp.std_obs, j - 1, j + 1, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, j - 1);
  rebuild_from(sp, sp.path, sp.std_obs, j);
  const double da = sp.delta[j - 1], db = sp.delta[j];
  const bool equal = da == db;
  const double var = equal ? 0.5 * da : (da * db) / (da + db);
  const double rho = st.point_corr;
  double mid[2];
  get_row(sp.std_obs, j, mid);
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(j, d)) continue;
    const double z = mvrnorm_1(0.0, var);
    const double yp = sp.std_obs(j - 1, d), yn = sp.std_obs(j + 1, d);
    const double centre = equal ? (1 - rho) * 0.5 * (yn + yp)
                                : (1 - rho) * ((db * yp + da * yn) / (da + db));
    mid[d] = (centre + rho * sp.std_obs(j, d)) + std::sqrt(1 - rho * rho) * z;
  }
  double before[2], after[2];
  get_row(sp.std_obs, j - 1, before);
  get_row(sp.std_obs, j + 1, after);
  rebuild(sp, st.prop_path, 0, j - 1, before, mid);
  rebuild(sp, st.prop_path, sp.m[j - 1] - 1, j, mid, after);

  const double* th = st.theta.memptr();
  const double cur = radon_span(st, sp, sp.path, sp.row[j - 1], j - 1, j, th, st.sigma);
  const double prop = radon_span(st, sp, st.prop_path, 0, j - 1, j, th, st.sigma);
  const bool ok = accept(prop - cur);
  if (ok) set_latent(st, sp, j, mid);
  acc = ok ? 1 : 0;
}

// Proposal at a series' first or last time: y' = c + rho (y - c) + sqrt(1 -
// rho^2) e, e ~ N(0, delta), with c the neighbour's value, which leaves the
// Brownian transition law N(c, delta) invariant; rho = 0 (the default) is the
// independence proposal N(c, delta), drawn exactly as the single-series
// sampler draws it.
double end_proposal(const SeriesState& st, double c, double y, double delta) {
  const double rho = st.end_corr;
  if (rho == 0) return mvrnorm_1(c, delta);
  return (c + rho * (y - c)) + std::sqrt(1 - rho * rho) * mvrnorm_1(0.0, delta);
}

// First time: the proposal above (independence: N(y_d(1), delta_0)) for each missing
// coordinate, which is the Brownian transition density from the neighbour;
// it cancels against the target's, leaving the likelihood ratio and the
// Gaussian start prior of the standardized value.
void point_first(SeriesState& st, SeriesPath& sp, int& acc) {
  standardize_series_rows(st, sp.obs, sp.std_obs, 0, 1, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, 0);
  double first[2], next[2];
  get_row(sp.std_obs, 0, first);
  get_row(sp.std_obs, 1, next);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!sp.observed(0, d)) first[d] = end_proposal(st, sp.std_obs(1, d), sp.std_obs(0, d), sp.delta[0]);
  }
  rebuild(sp, st.prop_path, 0, 0, first, next);
  const double* th = st.theta.memptr();
  const double cur = radon_rows(sp.path, 0, sp.m[0], th, st.model, st.sigma[0], st.sigma[1],
                                sp.delta[0]);
  const double prop = radon_rows(st.prop_path, 0, sp.m[0], th, st.model, st.sigma[0],
                                 st.sigma[1], sp.delta[0]);
  const double u = unif01();
  double prior_cur = 0, prior_new = 0;
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double h = 0.5 / st.start_var[d];
    const double dy = sp.path(0, d) - st.start_mean[d];
    const double dn = first[d] - st.start_mean[d];
    prior_cur += (dy * dy) * h;
    prior_new += (dn * dn) * h;
  }
  const bool ok = std::log(u) < prior_cur + ((prop - prior_new) - cur);
  if (ok) set_latent(st, sp, 0, first);
  acc = ok ? 1 : 0;
}

// Last time: independence proposal N(y_d(n - 2), delta_{n-2}), the Brownian
// transition from the neighbour; only the likelihood ratio remains.
void point_last(SeriesState& st, SeriesPath& sp, int& acc) {
  const arma::uword j = sp.n - 1;
  standardize_series_rows(st, sp.obs, sp.std_obs, j - 1, j, st.sigma);
  rebuild_from(sp, sp.path, sp.std_obs, j - 1);
  double prev[2], last[2];
  get_row(sp.std_obs, j - 1, prev);
  get_row(sp.std_obs, j, last);
  for (arma::uword d = 0; d < 2; ++d) {
    if (!sp.observed(j, d)) {
      last[d] = end_proposal(st, sp.std_obs(j - 1, d), sp.std_obs(j, d), sp.delta[j - 1]);
    }
  }
  rebuild(sp, st.prop_path, 0, j - 1, prev, last);
  const double* th = st.theta.memptr();
  const double cur = radon_rows(sp.path, sp.row[j - 1], sp.m[j - 1], th, st.model, st.sigma[0],
                                st.sigma[1], sp.delta[j - 1]);
  const double prop = radon_rows(st.prop_path, 0, sp.m[j - 1], th, st.model, st.sigma[0],
                                 st.sigma[1], sp.delta[j - 1]);
  const bool ok = accept(prop - cur);
  if (ok) set_latent(st, sp, j, last);
  acc = ok ? 1 : 0;
}


// Block move of coordinate d over the window of times j0 .. j1, all missing
// in d. The target's Wiener part of the window's standardized values given
// its neighbours is Gaussian, N(c, C): a Brownian bridge between a left and a
// right neighbour, Brownian motion forward from a left neighbour at the end
// of a series, or backward from a right neighbour at its start. The proposal
//   y' = c + rho (y - c) + sqrt(1 - rho^2) e,   e ~ N(0, C),
// leaves N(c, C) invariant, so the log ratio is the likelihood ratio of the
// intervals the window touches, plus the start prior's ratio when the window
// holds the first time. Draws: one deviate per time (backward in time for a
// window at the start), then one uniform.
void block_move(SeriesState& st, SeriesPath& sp, const SeriesPath::Window& win) {
  const arma::uword n = sp.n, d = win.d, j0 = win.j0, j1 = win.j1;
  const bool left = j0 > 0, right = j1 + 1 < n;
  const arma::uword r0 = left ? j0 - 1 : j0, r1 = right ? j1 + 1 : j1;  // rows involved
  const arma::uword i0 = r0, i1 = r1 - 1;                                   // intervals
  standardize_series_rows(st, sp.obs, sp.std_obs, r0, r1, st.sigma);
  for (arma::uword i = i0; i <= i1; ++i) rebuild_from(sp, sp.path, sp.std_obs, i);

  const double rho = st.block_corr, fresh = std::sqrt(1 - rho * rho);
  arma::mat& y = st.block_obs;  // rows r0 .. r1 of std_obs, proposed
  for (arma::uword r = r0; r <= r1; ++r) {
    y(r - r0, 0) = sp.std_obs(r, 0);
    y(r - r0, 1) = sp.std_obs(r, 1);
  }
  std::vector<double>& e = st.block_dev;
  if (left && right) {
    const double tl = sp.t[j0 - 1], tr = sp.t[j1 + 1];
    const double yl = sp.std_obs(j0 - 1, d), yr = sp.std_obs(j1 + 1, d);
    double prev = 0, tp = tl;
    for (arma::uword j = j0; j <= j1; ++j) {
      const double a = sp.t[j] - tp, b = tr - sp.t[j];
      prev = prev * (b / (a + b)) + std::sqrt((a * b) / (a + b)) * randn_val();
      e[j - j0] = prev;
      tp = sp.t[j];
    }
    for (arma::uword j = j0; j <= j1; ++j) {
      const double c = yl + (yr - yl) * ((sp.t[j] - tl) / (tr - tl));
      y(j - r0, d) = c + rho * (sp.std_obs(j, d) - c) + fresh * e[j - j0];
    }
  } else if (left) {
    const double c = sp.std_obs(j0 - 1, d);
    double prev = 0, tp = sp.t[j0 - 1];
    for (arma::uword j = j0; j <= j1; ++j) {
      prev += std::sqrt(sp.t[j] - tp) * randn_val();
      tp = sp.t[j];
      y(j - r0, d) = c + rho * (sp.std_obs(j, d) - c) + fresh * prev;
    }
  } else {
    const double c = sp.std_obs(j1 + 1, d);
    double prev = 0, tp = sp.t[j1 + 1];
    for (arma::uword j = j1 + 1; j-- > j0;) {
      prev += std::sqrt(tp - sp.t[j]) * randn_val();
      tp = sp.t[j];
      y(j - r0, d) = c + rho * (sp.std_obs(j, d) - c) + fresh * prev;
    }
  }
  // The proposed path of the intervals i0 .. i1.
  double a[2], b[2];
  for (arma::uword i = i0; i <= i1; ++i) {
    get_row(y, i - r0, a);
    get_row(y, i + 1 - r0, b);
    rebuild(sp, st.block_path, sp.row[i] - sp.row[i0], i, a, b);
  }
  const double* th = st.theta.memptr();
  const double cur = radon_span(st, sp, sp.path, sp.row[i0], i0, i1, th, st.sigma);
  const double prop = radon_span(st, sp, st.block_path, 0, i0, i1, th, st.sigma);
  double prior = 0;
  if (!left) {
    const double h = 0.5 / st.start_var[d];
    const double dy = sp.std_obs(0, d) - st.start_mean[d], dn = y(0, d) - st.start_mean[d];
    prior = (dy * dy) * h - (dn * dn) * h;
  }
  ++st.block_tried;
  if (!accept(prior + (prop - cur))) return;
  ++st.block_acc;
  for (arma::uword j = j0; j <= j1; ++j) {
    sp.std_obs(j, d) = y(j - r0, d);
    sp.obs(j, d) = unstandardize(y(j - r0, d), st.sigma[d], st.cir);
  }
  for (arma::uword i = i0; i <= i1; ++i) rebuild_from(sp, sp.path, sp.std_obs, i);
}

}  // namespace

void refresh_series_path(const SeriesState& st, SeriesPath& sp) {
  standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.path, sp.std_obs, i);
}

double series_radon(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                    const double* theta, const double* sigma) {
  if (sp.uniform) {
    const double span = sp.delta[0] * static_cast<double>(sp.n - 1);
    return radon_rows(y, 0, sp.L, theta, st.model, sigma[0], sigma[1], span);
  }
  return radon_span(st, sp, y, 0, 0, sp.n - 2, theta, sigma);
}

void update_series_path(SeriesState& st, arma::uword s, arma::uword interval_offset,
                        arma::uword latent_offset) {
  SeriesPath& sp = st.series[s];
  standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) {
    segment_move(st, sp, i, st.path_acc[interval_offset + i]);
  }
  if (!sp.has_latent) return;
  // Interior times in increasing order, then the first, then the last.
  arma::uword k = 0;
  const arma::uword K = sp.latent_times.size();
  arma::uword first_slot = K, last_slot = K;
  for (k = 0; k < K; ++k) {
    const arma::uword j = sp.latent_times[k];
    if (j == 0) {
      first_slot = k;
    } else if (j == sp.n - 1) {
      last_slot = k;
    } else {
      point_interior(st, sp, j, st.point_acc[latent_offset + k]);
    }
  }
  if (first_slot < K) point_first(st, sp, st.point_acc[latent_offset + first_slot]);
  if (last_slot < K) point_last(st, sp, st.point_acc[latent_offset + last_slot]);
  if (st.block_size > 0) {
    for (const SeriesPath::Window& w : sp.windows[st.parity]) block_move(st, sp, w);
  }
  // An accepted point move writes only its own grid row; the drift update
  // must see the whole path that the moves left.
  refresh_series_path(st, sp);
}

}  // namespace kesol

// ---- drift -----------------------------------------------------------------

namespace kesol {

namespace {

void write_fixed(const SeriesState& st, arma::mat& theta) {
  for (const FixedValue& f : st.fixed_drift) theta(0, f.index) = f.value;
}

double prior_quad(const SeriesState& st, const arma::mat& x) {
  return drift_prior_quad(st.drift_prior_mean, st.drift_prior_cov, x);
}

double total_radon(const SeriesState& st, const double* theta, const double* sigma) {
  double out = 0;
  for (const SeriesPath& sp : st.series) out += series_radon(st, sp, sp.path, theta, sigma);
  return out;
}

void original_path(const SeriesState& st, SeriesPath& sp) {
  const double s1 = st.sigma[0], s2 = st.sigma[1];
  if (!st.cir) {
    for (arma::uword r = 0; r < sp.L; ++r) {
      sp.x_path(r, 0) = sp.path(r, 0) * s1;
      sp.x_path(r, 1) = sp.path(r, 1) * s2;
    }
    return;
  }
  const double q1 = s1 * s1, q2 = s2 * s2;
  for (arma::uword r = 0; r < sp.L; ++r) {
    const double y1 = sp.path(r, 0), y2 = sp.path(r, 1);
    sp.x_path(r, 0) = (y1 * y1 * q1) / 4;
    sp.x_path(r, 1) = (y2 * y2 * q2) / 4;
  }
}

// The Gaussian of the Euler likelihood in theta, as (mean b, covariance V).
// A single series on a uniform grid takes the one-piece form; otherwise the
// sufficient statistics are summed over intervals and series.
void likelihood_gaussian(SeriesState& st, arma::mat& b, arma::mat& V) {
  const arma::uword p = st.p;
  for (SeriesPath& sp : st.series) original_path(st, sp);
  if (st.series.size() == 1 && st.series[0].uniform) {
    const SeriesPath& sp = st.series[0];
    const double dt = sp.delta[0] / static_cast<double>(sp.m[0] - 1);
    const arma::mat G = post_dist_drift(sp.x_path, dt, st.sigma[0], st.sigma[1], st.model);
    b = G.col(0);
    V = G.cols(1, p);
    return;
  }
  arma::mat P(p, p, arma::fill::zeros);
  arma::vec g(p, arma::fill::zeros);
  for (const SeriesPath& sp : st.series) {
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      add_drift_statistics(sp.x_path, sp.row[i], sp.m[i], dt, st.sigma[0], st.sigma[1],
                           st.model, P, g);
    }
  }
  V = inverse(P);
  b = V * g;
}

// "CIR": the Gaussian comes from the original-scale Euler likelihood while the
// target scores the standardized path; the draw is an independence proposal q
// corrected against pi(theta) = prior(theta) exp(R(theta)):
//   log alpha = [log pi(theta') - log q(theta')] - [log pi(theta) - log q(theta)],
// q being the marginal Gaussian of the free parameters. One uniform.
void correct_cir_draw(SeriesState& st, const arma::mat& mean, const arma::mat& cov,
                      bool with_prior) {
  arma::mat prop = st.theta_new;
  write_fixed(st, prop);
  std::vector<bool> fixed(st.p, false);
  for (const FixedValue& f : st.fixed_drift) fixed[f.index] = true;
  std::vector<arma::uword> free_idx;
  for (arma::uword k = 0; k < st.p; ++k) {
    if (!fixed[k]) free_idx.push_back(k);
  }
  const arma::uvec fi(free_idx);
  const arma::mat cov_ff = cov.submat(fi, fi);
  auto log_q = [&](const arma::mat& x) {
    const arma::vec d = x.t().eval().rows(fi) - mean.rows(fi);
    return -0.5 * arma::as_scalar(d.t() * solve_system(cov_ff, d));
  };
  auto log_pi = [&](const arma::mat& x) {
    const double lr = total_radon(st, x.memptr(), st.sigma);
    return with_prior ? lr - 0.5 * prior_quad(st, x) : lr;
  };
  const double num = log_pi(prop) - log_q(prop);
  const double den = log_pi(st.theta) - log_q(st.theta);
  const bool ok = std::log(unif01()) < num - den;
  st.theta_new = ok ? prop : st.theta;
}

void random_walk(SeriesState& st) {
  const double q0 = prior_quad(st, st.theta);
  const double cur = total_radon(st, st.theta.memptr(), st.sigma);
  arma::mat prop =
      mvrnorm_factor(st.theta.t(), cached_factor(st.drift_prop_chol, st.drift_prop_cov)).t();
  write_fixed(st, prop);
  const double q1 = prior_quad(st, prop);
  const double lp = total_radon(st, prop.memptr(), st.sigma);
  const double u = unif01();
  const bool ok = std::log(u) < ((q1 * (-0.5) + lp) - (-0.5 * q0)) - cur;
  st.theta_new = ok ? prop : st.theta;
  st.drift_acc = ok ? 1 : 0;
}

// The data's information and score summed over every interval of every
// series: the Euler log likelihood is theta' g - theta' P theta / 2 + const.
void likelihood_information(SeriesState& st, arma::mat& P, arma::vec& g) {
  const arma::uword p = st.p;
  for (SeriesPath& sp : st.series) original_path(st, sp);
  P.zeros(p, p);
  g.zeros(p);
  for (const SeriesPath& sp : st.series) {
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      add_drift_statistics(sp.x_path, sp.row[i], sp.m[i], dt, st.sigma[0], st.sigma[1],
                           st.model, P, g);
    }
  }
}

void cache_drift_prior(SeriesState& st) {
  if (st.drift_prior_prec.is_empty()) st.drift_prior_prec = inverse(st.drift_prior_cov);
  if (st.drift_prior_shift.is_empty()) {
    st.drift_prior_shift = solve_system(st.drift_prior_cov, st.drift_prior_mean.t());
  }
}

// The conditional from the sum of the data's information and the prior's
// precision (drift_conditional.h); with_prior false: a flat prior. False,
// with nothing drawn, when that precision is not positive definite; `P` is
// then the data's information.
bool precision_draw(SeriesState& st, bool with_prior, arma::mat& P) {
  arma::vec g;
  likelihood_information(st, P, g);
  DriftConditional c;
  if (with_prior) cache_drift_prior(st);
  const bool ok = with_prior ? drift_conditional(P, g, st.drift_prior_prec,
                                                 arma::vec(st.drift_prior_shift), c)
                             : drift_conditional(P, g, arma::mat(), arma::vec(), c);
  if (!ok) return false;
  st.theta_new = draw_drift_conditional(c).t();
  if (st.cir) {
    const arma::mat cov = arma::inv_sympd(c.R.t() * c.R);
    correct_cir_draw(st, arma::mat(c.mean), cov, with_prior);
  }
  return true;
}

// A precision form that failed: a flat prior on a direction of finite
// information the data do not identify is refused by name; anything else
// (numbers out of range) fails as the classic form's solve does.
[[noreturn]] void precision_failed(bool with_prior, const arma::mat& P) {
  if (!with_prior && P.is_finite()) refuse_flat_unidentified(P);
  stop_runtime("solve(): solution not found");
}

// The classic form: the likelihood's covariance V = P^-1 combined with the
// prior's, kept draw for draw. Where it fails (P singular: a direction the
// data carry nothing about) the precision form takes over; nothing has been
// drawn by then. Where that fails too, the classic form's error stands.
void classic_or_precision(SeriesState& st, bool with_prior) {
  arma::mat mean, cov, R;
  std::exception_ptr failed;
  try {
    arma::mat b, V;
    likelihood_gaussian(st, b, V);
    if (with_prior) {
      const arma::mat Pd = inverse(V);
      cache_drift_prior(st);
      cov = inverse(Pd + st.drift_prior_prec);
      const arma::mat hd = solve_system(V, b);
      mean = cov * (hd + st.drift_prior_shift);
    } else {
      mean = b;
      cov = V;
    }
    R = chol_upper(cov);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    arma::mat P;
    if (precision_draw(st, with_prior, P)) return;
    if (!with_prior && P.is_finite()) refuse_flat_unidentified(P);
    std::rethrow_exception(failed);
  }
  st.theta_new = mvrnorm_factor(mean, R).t();
  if (st.cir) correct_cir_draw(st, mean, cov, with_prior);
}

}  // namespace

void update_series_drift(SeriesState& st) {
  if (!st.drift_free) {
    st.theta_new = st.theta;
  } else if (st.drift_method == 2) {
    random_walk(st);
  } else if (st.precision_drift) {
    arma::mat P;
    if (!precision_draw(st, st.drift_method == 1, P)) precision_failed(st.drift_method == 1, P);
  } else {
    classic_or_precision(st, st.drift_method == 1);
  }
  write_fixed(st, st.theta_new);
}

// ---- diffusion ---------------------------------------------------------------

namespace {

// Terms of the sigma move from the change of variables to the standardized
// path, for one series. The move keeps the bridge noise, the data and the
// latent values on the original scale fixed; the density of (noise, latent
// values) given sigma is then, up to terms free of sigma,
//   p(y | y0) * prod |dy_d/dx_d| over the observation entries (r, d) other
//   than observed starts * prod over missing starts N(y_d(0); start prior),
// p(y | y0) being the Euler density of the standardized path (transition and
// likelihood-ratio terms). Interior grid points carry no factor: there
// x = sigma (noise + line), whose Jacobian cancels the density's 1 / sigma.
// |dy/dx| is 1 / sigma, or 2 / (sigma^2 y) for "CIR".
double log_jacobian(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                    const double* s) {
  const arma::uword n = sp.n;
  double out;
  if (!st.cir) {
    const arma::uword c0 = n - (sp.observed(0, 0) ? 1 : 0);
    const arma::uword c1 = n - (sp.observed(0, 1) ? 1 : 0);
    out = std::log(1 / s[0]) * static_cast<double>(c0) +
          std::log(1 / s[1]) * static_cast<double>(c1);
  } else {
    const double q1 = s[0] * s[0], q2 = s[1] * s[1];
    const arma::uword f0 = sp.observed(0, 0) ? 1 : 0, f1 = sp.observed(0, 1) ? 1 : 0;
    for (arma::uword i = 0; i < n; ++i) {
      double v = 0;
      if (i >= f0) v += std::log(2 / (q1 * y(i, 0)));
      if (i >= f1) v += std::log(2 / (q2 * y(i, 1)));
      sp.scratch(i) = v;
    }
    out = arma::accu(sp.scratch);
  }
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double e = y(0, d) - st.start_mean[d];
    out += -(e * e) * (0.5 / st.start_var[d]);
  }
  return out;
}

double log_prior(const SeriesState& st, const double* s) {
  return log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
}

// Brownian transition term of the standardized observations.
double log_transition(SeriesPath& sp, const arma::mat& y) {
  const arma::uword n = sp.n;
  if (sp.uniform) {
    for (arma::uword i = 0; i + 1 < n; ++i) {
      const double d0 = y(i + 1, 0) - y(i, 0);
      const double d1 = y(i + 1, 1) - y(i, 1);
      sp.scratch(i) = d0 * d0 + d1 * d1;
    }
    const double h = -1 / (sp.delta[0] + sp.delta[0]);
    return arma::accu(sp.scratch.head(n - 1)) * h;
  }
  double out = 0;
  for (arma::uword i = 0; i + 1 < n; ++i) {
    const double d0 = y(i + 1, 0) - y(i, 0);
    const double d1 = y(i + 1, 1) - y(i, 1);
    out += (d0 * d0 + d1 * d1) * (-1 / (sp.delta[i] + sp.delta[i]));
  }
  return out;
}

void standardize_and_rebuild(const SeriesState& st, SeriesPath& sp, arma::mat& y,
                             arma::mat& path, const double* s) {
  standardize_series_rows(st, sp.obs, y, 0, sp.n - 1, s);
  for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, path, y, i);
}

// Log target of a sigma move with the standardized observations and paths
// held in std_obs/path (proposed: prop_obs/prop_full); `noncentred` picks the
// Jacobian of the form whose latent values are held on the standardized scale.
double log_target(SeriesState& st, bool proposed, const double* s, bool noncentred = false);

}  // namespace

void update_series_diffusion(SeriesState& st) {
  st.sigma_new[0] = st.sigma[0];
  st.sigma_new[1] = st.sigma[1];
  if (!st.diff_free) return;

  for (SeriesPath& sp : st.series) standardize_and_rebuild(st, sp, sp.std_obs, sp.path, st.sigma);
  const double tc = log_target(st, false, st.sigma);

  arma::mat mu(2, 1);
  mu(0, 0) = std::log(st.sigma[0]);
  mu(1, 0) = std::log(st.sigma[1]);
  const arma::mat z = mvrnorm_factor(mu, cached_factor(st.diff_prop_chol, st.diff_prop_cov));
  double s_new[2] = {std::exp(z(0, 0)), std::exp(z(1, 0))};
  for (const FixedValue& f : st.fixed_diff) s_new[f.index] = f.value;

  for (SeriesPath& sp : st.series) standardize_and_rebuild(st, sp, sp.prop_obs, sp.prop_full, s_new);
  const double tp = log_target(st, true, s_new);

  const bool ok = std::log(unif01()) < tp - tc;
  if (ok) {
    st.sigma_new[0] = s_new[0];
    st.sigma_new[1] = s_new[1];
    for (SeriesPath& sp : st.series) sp.std_obs = sp.prop_obs;
  }
  st.diff_acc = ok ? 1 : 0;
}

namespace {

// The sigma move with the latent values held on the standardized scale
// around a reference r (the non-centred form; r = 0 is the plain one): the
// noise and u = (x - r) / sigma of every latent entry stay, the observed
// values are restandardized, and the latent values follow sigma,
// x' = r + (sigma' / sigma) (x - r). In these variables the density given
// sigma is
//   p(y | y0) * prod |dy_d/dx_d| over the observed entries after the start
//             * prod over latent starts N(y_d(0); start prior),
// the latent entries carrying no Jacobian factor (x = r + sigma u, and that
// map's sigma cancels the density's 1 / sigma). For "CIR" the reference is 0
// and x = (sigma y)^2 / 4 cancels 2 / (sigma^2 y) alike. A reference near the
// latent values' posterior mean lets sigma move their spread without moving
// their level. No proposal term: the walk on log sigma is symmetric.
double log_jacobian_noncentred(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                               const double* s) {
  double out = 0;
  for (arma::uword d = 0; d < 2; ++d) {
    const double q = s[d] * s[d];
    arma::uword count = 0;
    for (arma::uword i = 1; i < sp.n; ++i) {
      if (!sp.observed(i, d)) continue;
      if (st.cir) {
        out += std::log(2 / (q * y(i, d)));
      } else {
        ++count;
      }
    }
    if (!st.cir) out += std::log(1 / s[d]) * static_cast<double>(count);
    if (!sp.observed(0, d)) {
      const double e = y(0, d) - st.start_mean[d];
      out += -(e * e) * (0.5 / st.start_var[d]);
    }
  }
  return out;
}

double log_target(SeriesState& st, bool proposed, const double* s, bool noncentred) {
  double jc = 0, lb = 0, lr = 0;
  for (SeriesPath& sp : st.series) {
    const arma::mat& y = proposed ? sp.prop_obs : sp.std_obs;
    const arma::mat& path = proposed ? sp.prop_full : sp.path;
    jc += noncentred ? log_jacobian_noncentred(st, sp, y, s) : log_jacobian(st, sp, y, s);
    lb += log_transition(sp, y);
    lr += series_radon(st, sp, path, st.theta_new.memptr(), s);
  }
  const double lp = log_prior(st, s);
  return ((lp + jc) + lb) + lr;
}

}  // namespace

void update_series_diffusion_noncentred(SeriesState& st, bool indep) {
  const double s_cur[2] = {st.sigma_new[0], st.sigma_new[1]};
  for (SeriesPath& sp : st.series) standardize_and_rebuild(st, sp, sp.std_obs, sp.path, s_cur);
  const double tc = log_target(st, false, s_cur, true);

  // A random walk on log sigma, or an independence proposal N(m, C) (fitted to
  // pilot draws); the latter adds log q(current) - log q(proposed) to the ratio
  // on the free coordinates.
  arma::mat mu(2, 1);
  mu(0, 0) = indep ? st.diff_ind_prop_mean(0) : std::log(s_cur[0]);
  mu(1, 0) = indep ? st.diff_ind_prop_mean(1) : std::log(s_cur[1]);
  const arma::mat z =
      mvrnorm_factor(mu, cached_factor(indep ? st.diff_ind_prop_chol : st.diff_nc_prop_chol,
                        indep ? st.diff_ind_prop_cov : st.diff_nc_prop_cov));
  double s_new[2] = {std::exp(z(0, 0)), std::exp(z(1, 0))};
  for (const FixedValue& f : st.fixed_diff) s_new[f.index] = f.value;
  double log_q_ratio = 0;
  if (indep) {
    bool free_d[2] = {true, true};
    for (const FixedValue& f : st.fixed_diff) free_d[f.index] = false;
    std::vector<arma::uword> idx;
    for (arma::uword d = 0; d < 2; ++d) {
      if (free_d[d]) idx.push_back(d);
    }
    const arma::uvec fi(idx);
    const arma::mat C = st.diff_ind_prop_cov.submat(fi, fi);
    auto log_q = [&](const double* s) {
      arma::vec e(fi.n_elem);
      for (arma::uword k = 0; k < fi.n_elem; ++k) e(k) = std::log(s[fi(k)]) - mu(fi(k), 0);
      return -0.5 * arma::as_scalar(e.t() * solve_system(C, e));
    };
    log_q_ratio = log_q(s_cur) - log_q(s_new);
  }

  for (SeriesPath& sp : st.series) {
    standardize_series_rows(st, sp.obs, sp.prop_obs, 0, sp.n - 1, s_new);
    for (arma::uword j : sp.latent_times) {
      for (arma::uword d = 0; d < 2; ++d) {
        if (sp.observed(j, d)) continue;
        const double r = st.cir ? 0.0 : sp.ref(j, d);
        sp.prop_obs(j, d) = (sp.std_obs(j, d) - r / s_cur[d]) + r / s_new[d];
      }
    }
    for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.prop_full, sp.prop_obs, i);
  }
  const double tp = log_target(st, true, s_new, true);

  const bool ok = std::log(unif01()) < (tp - tc) + log_q_ratio;
  if (ok) {
    st.sigma_new[0] = s_new[0];
    st.sigma_new[1] = s_new[1];
    for (SeriesPath& sp : st.series) {
      sp.std_obs = sp.prop_obs;
      for (arma::uword j : sp.latent_times) {
        for (arma::uword d = 0; d < 2; ++d) {
          if (!sp.observed(j, d)) sp.obs(j, d) = unstandardize(sp.std_obs(j, d), s_new[d], st.cir);
        }
      }
    }
  }
  (indep ? st.diff_ind_acc : st.diff_nc_acc) = ok ? 1 : 0;
}

}  // namespace kesol
