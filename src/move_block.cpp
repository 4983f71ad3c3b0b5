// Joint moves of a coordinate's latent values over windows of times.
#include "engine_path.h"
#include "gaussian.h"

#include <cmath>
#include <vector>

namespace kesol {

namespace {

// The proposal of coordinate d's standardized values at times j0 .. j1 into
// y (rows r0 .. of std_obs): y' = c + rho (y - c) + sqrt(1 - rho^2) e, e
// drawn from the window's Wiener part given its neighbours into e (the
// bridge between both neighbours, or a walk forward from the left one or
// backward from the right one).
void propose_window(const SeriesState& st, const SeriesPath& sp, arma::uword d, arma::uword j0,
                    arma::uword j1, arma::uword r0, arma::mat& y, std::vector<double>& e) {
  const bool left = j0 > 0, right = j1 + 1 < sp.n;
  const double rho = st.block_corr, fresh = std::sqrt(1 - rho * rho);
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
}

// The log ratio of the start prior, proposed y over current, for a window
// that holds the first time.
double start_prior_ratio(const SeriesState& st, const SeriesPath& sp, arma::uword d,
                         const arma::mat& y) {
  double prior = 0;
  if (st.correlated) {
    const double yc[2] = {sp.std_obs(0, 0), sp.std_obs(0, 1)}, yn[2] = {y(0, 0), y(0, 1)};
    for (arma::uword e = 0; e < 2; ++e) {
      if (sp.observed(0, e)) continue;
      const double h = 0.5 / st.start_var[e];
      const double dy = diag_scaled_corr(yc, st.sigma, e) - st.start_mean[e];
      const double dn = diag_scaled_corr(yn, st.sigma, e) - st.start_mean[e];
      prior += (dy * dy) * h - (dn * dn) * h;
    }
  } else {
    const double h = 0.5 / st.start_var[d];
    const double dy = sp.std_obs(0, d) - st.start_mean[d], dn = y(0, d) - st.start_mean[d];
    prior = (dy * dy) * h - (dn * dn) * h;
  }
  return prior;
}

// The accepted window written back: its standardized values, its latent
// values on the original scale, and the grid path of intervals i0 .. i1.
void accept_window(const SeriesState& st, SeriesPath& sp, arma::uword d, arma::uword j0,
                   arma::uword j1, arma::uword r0, arma::uword i0, arma::uword i1,
                   const arma::mat& y) {
  for (arma::uword j = j0; j <= j1; ++j) {
    sp.std_obs(j, d) = y(j - r0, d);
    if (st.correlated) {
      const double yj[2] = {sp.std_obs(j, 0), sp.std_obs(j, 1)};
      double x[2];
      unstandardize_corr(yj, st.sigma, x);
      for (arma::uword e = 0; e < 2; ++e) {
        if (!sp.seen(j, e)) sp.obs(j, e) = x[e];
      }
      continue;
    }
    sp.obs(j, d) = unstandardize(y(j - r0, d), st.sigma[d], st.cir);
  }
  for (arma::uword i = i0; i <= i1; ++i) rebuild_from(sp, sp.path, sp.std_obs, i);
}

}  // namespace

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
//
// Correlated Brownian motions (y = F^-1 x, F lower triangular): the Wiener
// part is still independent across the standardized coordinates, and a move
// of y_d with the other standardized coordinate held is a move of latent
// values only when d = 2 (y1 = x1 / s1 is untouched) or when x2 is latent
// throughout the window too (then x = F y moves both latent entries, with a
// constant Jacobian). A window of x1 with x2 observed somewhere in it is
// left to the point moves, with nothing drawn. The start prior is on
// z_d = x_d(0) / s_d.
void block_move(SeriesState& st, SeriesPath& sp, const SeriesPath::Window& win) {
  const arma::uword n = sp.n, d = win.d, j0 = win.j0, j1 = win.j1;
  if (st.correlated && d == 0) {
    for (arma::uword j = j0; j <= j1; ++j) {
      if (sp.seen(j, 1)) return;
    }
  }
  const bool left = j0 > 0, right = j1 + 1 < n;
  const arma::uword r0 = left ? j0 - 1 : j0, r1 = right ? j1 + 1 : j1;  // rows involved
  const arma::uword i0 = r0, i1 = r1 - 1;                                   // intervals
  standardize_series_rows(st, sp.obs, sp.std_obs, r0, r1, st.sigma);
  for (arma::uword i = i0; i <= i1; ++i) rebuild_from(sp, sp.path, sp.std_obs, i);

  MoveScratch& w = scratch(st);
  arma::mat& y = w.block_obs;  // rows r0 .. r1 of std_obs, proposed
  for (arma::uword r = r0; r <= r1; ++r) {
    y(r - r0, 0) = sp.std_obs(r, 0);
    y(r - r0, 1) = sp.std_obs(r, 1);
  }
  propose_window(st, sp, d, j0, j1, r0, y, w.block_dev);
  // The proposed path of the intervals i0 .. i1.
  double a[2], b[2];
  for (arma::uword i = i0; i <= i1; ++i) {
    get_row(y, i - r0, a);
    get_row(y, i + 1 - r0, b);
    rebuild(sp, w.block_path, sp.row[i] - sp.row[i0], i, a, b);
  }
  const double* th = st.theta.memptr();
  const double cur = radon_span(st, sp, sp.path, sp.row[i0], i0, i1, th, st.sigma);
  const double prop = radon_span(st, sp, w.block_path, 0, i0, i1, th, st.sigma);
  const double prior = left ? 0.0 : start_prior_ratio(st, sp, d, y);
  ++w.block_tried;
  if (!accept(prior + (prop - cur))) return;
  ++w.block_acc;
  accept_window(st, sp, d, j0, j1, r0, i0, i1, y);
}

}  // namespace kesol
