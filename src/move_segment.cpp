// The segment move: new bridge noise for one observation interval.
//
// Target: the standardized path of interval i given its end values, whose
// law is the Brownian bridge W (the noise) times the likelihood ratio
// exp R(path) of the drift. Proposal: z' = rho z + sqrt(1 - rho^2) Z with a
// fresh bridge Z (plus (1 - rho) times the line between the noise's end
// values, which are zero): an autoregressive step that leaves W invariant
// and is reversible with respect to it, so W(z') q(z' -> z) = W(z) q(z -> z'),
// and the ratio reduces to exp(R(path') - R(path)).
// Draws: 2 (m - 1) deviates for the bridge, then one uniform.
#include "bridge.h"
#include "engine_path.h"
#include "likelihood.h"

#include <cmath>

namespace kesol {

void segment_move(SeriesState& st, SeriesPath& sp, arma::uword i, int& acc) {
  const arma::uword m = sp.m[i];
  const arma::uword a = sp.row[i], b = sp.row[i + 1];
  MoveScratch& w = scratch(st);
  rebuild_from(sp, sp.path, sp.std_obs, i);
  const double* th = st.theta.memptr();
  const double cur = radon_state(st, sp.path, a, m, th, st.sigma, sp.delta[i]);
  standard_bridge_into(w.bridge, w.bridge_z, m, sp.delta[i]);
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
                       fresh * w.bridge(k, d);
      w.prop_noise(k, d) = z;
      w.prop_path(k, d) = (z + (1 - wk) * oa[d]) + wk * ob[d];
    }
  }
  const double prop = radon_state(st, w.prop_path, 0, m, th, st.sigma, sp.delta[i]);
  const bool ok = accept(prop - cur);
  if (ok) {
    for (arma::uword d = 0; d < 2; ++d) {
      for (arma::uword k = 0; k < m; ++k) {
        sp.noise(a + k, d) = w.prop_noise(k, d);
        sp.path(a + k, d) = w.prop_path(k, d);
      }
    }
  }
  acc = ok ? 1 : 0;
}

}  // namespace kesol
