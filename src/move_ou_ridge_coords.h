// The coordinates of the ridge move of "OU" (move_ou_ridge.cpp derives
// them and its acceptance ratios): with coordinate h hidden and o observed,
// u = (theta_hh, T, D, V, mu), T = theta_oo + theta_hh the trace, D = det
// Theta, V = sigma_o^2 theta_hh^2 + (theta_oh sigma_h)^2 and mu = Theta^-1 c
// the mean; back from u to the drift:
//   theta_oo = T - theta_hh, theta_oh = s sqrt(V - sigma_o^2 theta_hh^2) / sigma_h
//   (s its present sign), theta_ho = (theta_oo theta_hh - D) / theta_oh,
//   c = Theta mu.
#ifndef KESOL_MOVE_OU_RIDGE_COORDS_H
#define KESOL_MOVE_OU_RIDGE_COORDS_H

#include "engine_state.h"

#include <cmath>

namespace kesol {

// Indices into theta of (hh, oo, oh, ho) for hidden coordinate d.
struct RidgeIndex {
  arma::uword hh, oo, oh, ho;
};

inline RidgeIndex ridge_index(arma::uword d) {
  return d == 1 ? RidgeIndex{3, 0, 1, 2} : RidgeIndex{0, 3, 2, 1};
}

// The coordinates (theta_hh = t, T, D, V) of u; mu is read from the drift.
struct RidgeU {
  double t, T, D, V;
};

// u at the drift th, under the current sigma.
inline RidgeU ridge_u(const SeriesState& st, arma::uword d, const double* th) {
  const RidgeIndex k = ridge_index(d);
  const double so = st.sigma[1 - d], sh = st.sigma[d];
  return {th[k.hh], th[k.oo] + th[k.hh], th[0] * th[3] - th[1] * th[2],
          (so * so) * (th[k.hh] * th[k.hh]) + (th[k.oh] * sh) * (th[k.oh] * sh)};
}

// The drift at u = (theta_hh = t, T, D, V, mu of th) under sigma into out:
// false where there is none (V <= sigma_o^2 t^2, theta_oh or D zero).
inline bool drift_at(const double* sigma, arma::uword d, const double* th, const RidgeU& u,
                     double* out) {
  const RidgeIndex k = ridge_index(d);
  const double so = sigma[1 - d], sh = sigma[d];
  const double D0 = th[0] * th[3] - th[1] * th[2];
  if (!(th[k.oh] != 0) || !(D0 != 0) || !(u.D != 0)) return false;
  const double rest = u.V - (so * so) * (u.t * u.t);
  if (!(rest > 0)) return false;
  const double mu1 = (th[3] * th[4] - th[1] * th[5]) / D0;
  const double mu2 = (th[0] * th[5] - th[2] * th[4]) / D0;
  for (arma::uword j = 0; j < 6; ++j) out[j] = th[j];
  out[k.hh] = u.t;
  out[k.oo] = u.T - u.t;
  out[k.oh] = std::copysign(std::sqrt(rest) / sh, th[k.oh]);
  out[k.ho] = (out[k.oo] * u.t - u.D) / out[k.oh];
  out[4] = out[0] * mu1 + out[1] * mu2;
  out[5] = out[2] * mu1 + out[3] * mu2;
  return true;
}

}  // namespace kesol

#endif
