// The transform of the hidden-coordinate moves (move_hidden.h) applied to
// the state: the latent values of coordinate d go to a x + c, sigma_d to
// |a| sigma_d, and for a < 0 the bridge noise of d changes sign (and rho,
// with correlated Brownian motions); the
// standardized rows follow, and the grid paths are rebuilt on request.
#include "move_hidden.h"

#include "engine_path.h"
#include "engine_schedule.h"

#include <cmath>

namespace kesol {

// Every series' rows and grid path under the current coefficients.
void refresh_hidden_paths(SeriesState& st) {
  if (st.streams) {
    standardize_and_rebuild_all(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
    return;
  }
  for (SeriesPath& sp : st.series) refresh_series_path(st, sp);
}

void transform_hidden_rows(SeriesState& st, const HiddenTransform& tr) {
  const arma::uword d = tr.d;
  for (SeriesPath& sp : st.series) {
    for (arma::uword j = 0; j < sp.n; ++j) {
      if (!sp.observed(j, d)) sp.obs(j, d) = tr.a * sp.obs(j, d) + tr.c;
    }
    if (tr.a < 0) sp.noise.col(d) *= -1.0;
  }
  st.sigma[d] = std::abs(tr.a) * st.sigma[d];
  // with rho, a < 0 maps Sigma to D Sigma D, D = diag(1, a) on d: rho -> -rho
  if (st.correlated && tr.a < 0) st.sigma[2] = -st.sigma[2];
  if (st.streams) {
    standardize_all(st, &SeriesPath::std_obs, st.sigma);
    return;
  }
  for (SeriesPath& sp : st.series) {
    standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
  }
}

void apply_hidden_transform(SeriesState& st, const HiddenTransform& tr) {
  transform_hidden_rows(st, tr);
  refresh_hidden_paths(st);
}

}  // namespace kesol
