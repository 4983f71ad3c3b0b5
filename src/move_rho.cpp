// The moves of rho, the correlation of the two Brownian motions: a random
// walk on atanh(rho), with sigma1, sigma2 and the bridge noise held (so the
// paths between observations follow the new diffusion factor: the bridges
// are non-centred), in two forms for the latent values: held on the
// original scale (centred) or held as standardized values (non-centred).
//
// Prior: a scaled Beta(a, b) on (-1, 1), pi(rho) ∝ (1 + rho)^(a-1) (1 - rho)^(b-1).
// In z = atanh(rho), rho = tanh z, drho/dz = 1 - rho^2, so the target of z
// is pi(rho) (1 - rho^2) times the density of the path variables given rho,
// and the symmetric walk z' = z + step e, e ~ N(0, 1) has
//   log alpha = [log pi(rho') + log(1 - rho'^2) + T(rho')]
//             - [log pi(rho)  + log(1 - rho^2)  + T(rho)],
// T = change-of-variables terms (below) + Brownian transition of the
// standardized observations + likelihood ratio of the standardized paths
// (sigma_log_target; its prior of sigma is the same on both sides).
// Draws per form: one deviate, then one uniform. Between the two forms, once
// pilot draws have given it, a joint independence move of sigma and rho
// (rho_independence), since their posterior couples them: a walk of rho
// alone, sigma held, and the sigma moves, rho held, would crawl along it.
#include "engine_path.h"
#include "engine_schedule.h"
#include "gaussian.h"
#include "move_sigma.h"
#include "num_linalg.h"

#include <cmath>
#include <utility>

namespace kesol {

namespace {

double log_rho_prior(const SeriesState& st, double rho) {
  return (st.rho_prior[0] - 1) * std::log1p(rho) + (st.rho_prior[1] - 1) * std::log1p(-rho) +
         std::log1p(-rho * rho);
}

// Non-centred form: the latent entries held as their standardized values y
// (the Brownian motions' own increments), the observed ones (and the states
// at values measured with error, whose measurement density then stays) on
// the original scale; "observed" below means either. With y = F^-1 x,
// F = [s1, 0; s2 rho, s2 c], c = sqrt(1 - rho^2), a row r >= 1 has |dy / d(held)| = 1 / (s1 s2 c) with both observed,
// 1 / s1 with x1 observed and x2 held in y2, 1 / (s2 c) with x2 observed
// and x1 held in y1, 1 with both held: the terms in rho are -log c for
// every row r >= 1 with x2 observed. At the first time the start prior is
// on z_d = x_d(0) / s_d of the entries not observed; z1 = y1 and
// z2 = rho y1 + c y2, so holding y2 adds log |dz2/dy2| = log c when x2(0) is
// not observed.
double log_jacobian_rho_nc(const SeriesState& st, SeriesPath& sp, const arma::mat& y,
                           const double* s) {
  const double lc = std::log(corr_c(s));
  double rows = 0;
  for (arma::uword i = 1; i < sp.n; ++i) {
    if (sp.seen(i, 1)) rows += 1;
  }
  double out = -lc * rows;
  const double y0[2] = {y(0, 0), y(0, 1)};
  if (!sp.seen(0, 1)) out += lc;
  for (arma::uword d = 0; d < 2; ++d) {
    if (sp.observed(0, d)) continue;
    const double e = diag_scaled_corr(y0, s, d) - st.start_mean[d];
    out += -(e * e) * (0.5 / st.start_var[d]);
  }
  return out;
}

// Row j of prop_obs in the non-centred form: observed entries from x, the
// latent ones kept from the current standardized row.
void held_row(SeriesPath& sp, arma::uword j, const double* s_new) {
  const bool o1 = sp.seen(j, 0), o2 = sp.seen(j, 1);
  if (!o1 && !o2) {
    sp.prop_obs(j, 0) = sp.std_obs(j, 0);
    sp.prop_obs(j, 1) = sp.std_obs(j, 1);
    return;
  }
  const double y1 = o1 ? sp.obs(j, 0) * (1 / s_new[0]) : sp.std_obs(j, 0);
  const double y2 = o2 ? (sp.obs(j, 1) * (1 / s_new[1]) - s_new[2] * y1) / corr_c(s_new)
                       : sp.std_obs(j, 1);
  sp.prop_obs(j, 0) = y1;
  sp.prop_obs(j, 1) = y2;
}

void rho_move(SeriesState& st, bool noncentred) {
  const double s_cur[3] = {st.sigma_new[0], st.sigma_new[1], st.sigma_new[2]};
  SigmaJacobian jac = noncentred ? log_jacobian_rho_nc : sigma_jacobian_centred;
  // The current state as the move before left it (std_obs under s_cur), its
  // paths scored there; else scored here.
  double tc;
  if (st.path_terms_kept) {
    tc = sigma_log_target_kept(st, s_cur, jac) + log_rho_prior(st, s_cur[2]);
  } else {
    standardize_and_rebuild_every(st, &SeriesPath::std_obs, &SeriesPath::path, s_cur);
    tc = sigma_log_target(st, false, s_cur, jac) + log_rho_prior(st, s_cur[2]);
  }

  const double z = std::atanh(s_cur[2]) + st.rho_step * randn_val();
  const double s_new[3] = {s_cur[0], s_cur[1], std::tanh(z)};
  double tp = -arma::datum::inf;
  if (s_new[2] > -1 && s_new[2] < 1) {
    if (!noncentred) {
      standardize_and_rebuild_every(st, &SeriesPath::prop_obs, &SeriesPath::prop_full, s_new);
    } else {
      if (st.streams) standardize_all(st, &SeriesPath::prop_obs, s_new);
      for (SeriesPath& sp : st.series) {
        if (!st.streams) standardize_series_rows(st, sp.obs, sp.prop_obs, 0, sp.n - 1, s_new);
        for (arma::uword j : sp.latent_times) held_row(sp, j, s_new);
        if (!st.streams) {
          for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, sp.prop_full, sp.prop_obs, i);
        }
      }
      if (st.streams) rebuild_all(st, &SeriesPath::prop_obs, &SeriesPath::prop_full);
    }
    tp = sigma_log_target(st, true, s_new, jac) + log_rho_prior(st, s_new[2]);
  }
  const bool ok = std::log(unif01()) < tp - tc;
  ++st.rho_tried;
  if (s_new[2] > -1 && s_new[2] < 1) {
    keep_path_terms(st, ok);
  } else {
    st.path_terms_kept = false;
  }
  if (!ok) return;
  ++st.rho_acc;
  st.sigma_new[2] = s_new[2];
  for (SeriesPath& sp : st.series) {
    std::swap(sp.std_obs, sp.prop_obs);
    if (!noncentred) continue;
    for (arma::uword j : sp.latent_times) {
      const double y[2] = {sp.std_obs(j, 0), sp.std_obs(j, 1)};
      double x[2];
      unstandardize_corr(y, s_new, x);
      for (arma::uword d = 0; d < 2; ++d) {
        if (!sp.seen(j, d)) sp.obs(j, d) = x[d];
      }
    }
  }
}

// The joint independence move of (log sigma1, log sigma2, atanh rho): a
// draw u' ~ q = N(m, C) fitted to pilot draws, the latent values and the
// bridge noise held as in the centred form. The target in u is the prior of
// log sigma, the scaled Beta prior of rho times drho/dz = 1 - rho^2, and the
// terms T of the walk above, so
//   log alpha = [target(u') - log q(u')] - [target(u) - log q(u)].
// It runs with both sigma free; fixed, their moves do the rest.
// Draws: three deviates, then one uniform.
void rho_independence(SeriesState& st) {
  const double s_cur[3] = {st.sigma_new[0], st.sigma_new[1], st.sigma_new[2]};
  double tc;
  if (st.path_terms_kept) {
    tc = sigma_log_target_kept(st, s_cur, sigma_jacobian_centred);
  } else {
    standardize_and_rebuild_every(st, &SeriesPath::std_obs, &SeriesPath::path, s_cur);
    tc = sigma_log_target(st, false, s_cur, sigma_jacobian_centred);
  }
  tc += log_rho_prior(st, s_cur[2]);
  const arma::mat mu(st.rho_ind_mean);
  const arma::mat z = mvrnorm_factor(mu, cached_factor(st.rho_ind_chol, st.rho_ind_cov));
  const double s_new[3] = {std::exp(z(0, 0)), std::exp(z(1, 0)), std::tanh(z(2, 0))};
  auto log_q = [&](const double* s) {
    arma::vec e(3);
    e(0) = std::log(s[0]) - mu(0, 0);
    e(1) = std::log(s[1]) - mu(1, 0);
    e(2) = std::atanh(s[2]) - mu(2, 0);
    return -0.5 * arma::as_scalar(e.t() * solve_system(st.rho_ind_cov, e));
  };
  double tp = -arma::datum::inf;
  const bool valid = s_new[2] > -1 && s_new[2] < 1 && s_new[0] > 0 && s_new[1] > 0 &&
                     std::isfinite(s_new[0]) && std::isfinite(s_new[1]);
  if (valid) {
    standardize_and_rebuild_every(st, &SeriesPath::prop_obs, &SeriesPath::prop_full, s_new);
    tp = sigma_log_target(st, true, s_new, sigma_jacobian_centred) + log_rho_prior(st, s_new[2]);
  }
  const double ratio = valid ? (tp - log_q(s_new)) - (tc - log_q(s_cur)) : -arma::datum::inf;
  const bool ok = std::log(unif01()) < ratio;
  if (valid) {
    keep_path_terms(st, ok);
  } else {
    st.path_terms_kept = false;
  }
  if (!ok) return;
  for (int k = 0; k < 3; ++k) st.sigma_new[k] = s_new[k];
  for (SeriesPath& sp : st.series) std::swap(sp.std_obs, sp.prop_obs);
}

}  // namespace

void update_rho(SeriesState& st) {
  st.rho_acc = st.rho_tried = 0;
  if (!st.rho_free) return;
  rho_move(st, false);
  if (st.rho_ind_mean.n_elem == 3 && st.fixed_diff.empty()) rho_independence(st);
  bool latent = false;
  for (const SeriesPath& sp : st.series) latent = latent || sp.has_latent;
  if (latent) rho_move(st, true);
  st.path_terms_kept = false;
}

}  // namespace kesol
