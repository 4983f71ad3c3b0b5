// The non-centred sigma moves: the latent values held on the standardized
// scale around a reference, by a random walk on log sigma or by an
// independence proposal.
#include "engine_path.h"
#include "gaussian.h"
#include "engine_schedule.h"
#include "move_sigma.h"
#include "num_linalg.h"

#include <cmath>
#include <utility>
#include <vector>

namespace kesol {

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
// Values measured with error are held on the original scale like observed
// ones (their measurement's density then does not change), so they carry
// the factor |dy/dx| = 1 / sigma at every time, the first included (their
// start prior is counted below as that of any start not observed).
double log_jacobian_noncentred(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                               const double* s) {
  double out = 0;
  for (arma::uword d = 0; d < 2; ++d) {
    const double q = s[d] * s[d];
    arma::uword count = 0;
    if (sp.is_measured(0, d)) ++count;
    for (arma::uword i = 1; i < sp.n; ++i) {
      if (!sp.seen(i, d)) continue;
      if (st.cir) {
        out += std::log(2 / (q * y(i, d)));
      } else {
        ++count;
      }
    }
    if (!st.cir) out += std::log(1 / s[d]) * static_cast<double>(count);
    if (!sp.observed(0, d) && !st.correlated) {
      const double e = y(0, d) - st.start_mean[d];
      out += -(e * e) * (0.5 / st.start_var[d]);
    }
  }
  // Correlated Brownian motions: a row r >= 1 has |dy / d(x_seen, u)| =
  // prod over seen d of 1 / s_d, times 1 / c (c = sqrt(1 - rho^2), from
  // det F^-1 = 1 / (s1 s2 c) against the latent entries' dx/du = s_d); the
  // start prior is on z_d = x_d(0) / s_d (correlated_terms).
  if (st.correlated) out += correlated_terms(st, sp, y, s);
  return out;
}

// Correlated: the latent entries of row j of prop_obs after the map
// x' = r + (s'_d / s_d)(x - r), the row standardized by the new factor.
void noncentred_row_corr(const SeriesState& st, SeriesPath& sp, arma::uword j,
                         const double* s_cur, const double* s_new) {
  double x[2] = {sp.obs(j, 0), sp.obs(j, 1)};
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.seen(j, d)) continue;
    const double r = sp.ref(j, d);
    x[d] = r + (s_new[d] / s_cur[d]) * (x[d] - r);
  }
  double y[2];
  standardize_corr(x, s_new, y);
  sp.prop_obs(j, 0) = y[0];
  sp.prop_obs(j, 1) = y[1];
}

}  // namespace

void update_series_diffusion_noncentred(SeriesState& st, bool indep) {
  const double s_cur[3] = {st.sigma_new[0], st.sigma_new[1], st.sigma_new[2]};
  standardize_and_rebuild_every(st, &SeriesPath::std_obs, &SeriesPath::path, s_cur);
  const double tc = sigma_log_target(st, false, s_cur, log_jacobian_noncentred);

  // A random walk on log sigma, or an independence proposal N(m, C) (fitted to
  // pilot draws); the latter adds log q(current) - log q(proposed) to the ratio
  // on the free coordinates.
  arma::mat mu(2, 1);
  mu(0, 0) = indep ? st.diff_ind_prop_mean(0) : std::log(s_cur[0]);
  mu(1, 0) = indep ? st.diff_ind_prop_mean(1) : std::log(s_cur[1]);
  const arma::mat z =
      mvrnorm_factor(mu, cached_factor(indep ? st.diff_ind_prop_chol : st.diff_nc_prop_chol,
                        indep ? st.diff_ind_prop_cov : st.diff_nc_prop_cov));
  double s_new[3] = {std::exp(z(0, 0)), std::exp(z(1, 0)), s_cur[2]};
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

  if (st.streams) standardize_all(st, &SeriesPath::prop_obs, s_new);
  for (SeriesPath& sp : st.series) {
    if (!st.streams) standardize_series_rows(st, sp.obs, sp.prop_obs, 0, sp.n - 1, s_new);
    for (arma::uword j : sp.latent_times) {
      if (st.correlated) {
        noncentred_row_corr(st, sp, j, s_cur, s_new);
        continue;
      }
      for (arma::uword d = 0; d < 2; ++d) {
        if (sp.seen(j, d)) continue;
        const double r = st.cir ? 0.0 : sp.ref(j, d);
        sp.prop_obs(j, d) = (sp.std_obs(j, d) - r / s_cur[d]) + r / s_new[d];
      }
    }
    if (!st.streams) {
      for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.prop_full, sp.prop_obs, i);
    }
  }
  if (st.streams) rebuild_all(st, &SeriesPath::prop_obs, &SeriesPath::prop_full);
  const double tp = sigma_log_target(st, true, s_new, log_jacobian_noncentred);

  const bool ok = std::log(unif01()) < (tp - tc) + log_q_ratio;
  keep_path_terms(st, ok);
  if (ok) {
    st.sigma_new[0] = s_new[0];
    st.sigma_new[1] = s_new[1];
    for (SeriesPath& sp : st.series) {
      std::swap(sp.std_obs, sp.prop_obs);
      for (arma::uword j : sp.latent_times) {
        double x[2];
        if (st.correlated) {
          const double y[2] = {sp.std_obs(j, 0), sp.std_obs(j, 1)};
          unstandardize_corr(y, s_new, x);
        }
        for (arma::uword d = 0; d < 2; ++d) {
          if (sp.seen(j, d)) continue;
          sp.obs(j, d) = st.correlated ? x[d] : unstandardize(sp.std_obs(j, d), s_new[d], st.cir);
        }
      }
    }
  }
  (indep ? st.diff_ind_acc : st.diff_nc_acc) = ok ? 1 : 0;
}

}  // namespace kesol
