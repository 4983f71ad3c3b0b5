// What the sigma moves share: the Brownian transition term of the
// standardized observations, the rebuilt path under new coefficients and the
// log target.
#include "engine_path.h"
#include "engine_priors.h"
#include "engine_schedule.h"
#include "move_sigma.h"

namespace kesol {

namespace {

double log_prior(const SeriesState& st, const double* s) {
  return log_sigma_prior(st.diff_prior_mean, st.diff_prior_cov, s);
}

}  // namespace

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
    // Only the first n - 1 entries hold increments; the scratch is shared with the Jacobian of the
    // "CIR" form, which fills n, so a full sum could pick up a stale last value.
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
  // Segment i is tied to rows i and i + 1 of `y`, so all rows must be standardized before this
  // loop.
  for (arma::uword i = 0; i + 1 < sp.n; ++i) rebuild_from(sp, path, y, i);
}

void standardize_and_rebuild_every(SeriesState& st, arma::mat SeriesPath::*y,
                                   arma::mat SeriesPath::*path, const double* s) {
  if (st.streams) {
    standardize_and_rebuild_all(st, y, path, s);
    return;
  }
  for (SeriesPath& sp : st.series) standardize_and_rebuild(st, sp, sp.*y, sp.*path, s);
}

double sigma_log_target(SeriesState& st, bool proposed, const double* s, SigmaJacobian jac) {
  double jc = 0, lb = 0, lr = 0;
  for (SeriesPath& sp : st.series) {
    const arma::mat& y = proposed ? sp.prop_obs : sp.std_obs;
    const arma::mat& path = proposed ? sp.prop_full : sp.path;
    jc += jac(st, sp, y, s);
    if (st.streams) continue;
    lb += log_transition(sp, y);
    lr += series_radon(st, sp, path, st.theta_new.memptr(), s);
  }
  if (st.streams) {
    lb = total_transition_scheduled(st, proposed ? &SeriesPath::prop_obs : &SeriesPath::std_obs);
    lr = total_radon_scheduled(st, proposed ? &SeriesPath::prop_full : &SeriesPath::path,
                               st.theta_new.memptr(), s);
  }
  const double lp = log_prior(st, s);
  st.path_terms[proposed ? 1 : 0] = lb + lr;
  return ((lp + jc) + lb) + lr;
}

void keep_path_terms(SeriesState& st, bool accepted) {
  st.path_terms_state = st.path_terms[accepted ? 1 : 0];
  st.path_terms_kept = true;
}

double sigma_log_target_kept(SeriesState& st, const double* s, SigmaJacobian jac) {
  // the current state's terms, for keep_path_terms() after a rejection
  st.path_terms[0] = st.path_terms_state;
  double jc = 0;
  for (SeriesPath& sp : st.series) jc += jac(st, sp, sp.std_obs, s);
  return (log_prior(st, s) + jc) + st.path_terms_state;
}

}  // namespace kesol
