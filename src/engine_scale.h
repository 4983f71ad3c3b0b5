// Standardized coordinates: y = x / sigma, or 2 sqrt(x) / sigma for "CIR",
// in which the diffusion is the unit matrix and the sampler keeps its path.
#ifndef KESOL_ENGINE_SCALE_H
#define KESOL_ENGINE_SCALE_H

#include "kesol_arma.h"

#include <cmath>

namespace kesol {

// Standardized value of a coordinate and its inverse.
inline double standardize(double x, double s, bool cir) {
  return cir ? (2 * std::sqrt(x)) / s : x * (1 / s);
}
inline double unstandardize(double y, double s, bool cir) {
  if (!cir) return y * s;
  const double v = y * s;
  return v * v * 0.25;
}

// Row r of a two-column matrix into v[0], v[1].
inline void get_row(const arma::mat& x, arma::uword r, double* v) {
  v[0] = x(r, 0);
  v[1] = x(r, 1);
}

// Rows r0 .. r1 of `out` = standardization of the same rows of `x` under s.
void standardize_rows(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                      const double* s, bool cir);

// Correlated Brownian motions: s = (sigma1, sigma2, rho) and the diffusion
// factor F = [s1, 0; s2 rho, s2 c], c = sqrt(1 - rho^2), the lower Cholesky
// factor of the covariance; y = F^-1 x:
//   y1 = x1 / s1,  y2 = (x2 / s2 - rho y1) / c,
// and back x = F y. The diagonal-scaled value z_d = x_d / s_d (the start
// prior's variable) is z1 = y1, z2 = rho y1 + c y2.
inline double corr_c(const double* s) { return std::sqrt(1 - s[2] * s[2]); }
inline void standardize_corr(const double* x, const double* s, double* y) {
  const double y1 = x[0] * (1 / s[0]);
  y[0] = y1;
  y[1] = (x[1] * (1 / s[1]) - s[2] * y1) / corr_c(s);
}
inline void unstandardize_corr(const double* y, const double* s, double* x) {
  x[0] = y[0] * s[0];
  x[1] = s[1] * (s[2] * y[0] + corr_c(s) * y[1]);
}
inline double diag_scaled_corr(const double* y, const double* s, arma::uword d) {
  return d == 0 ? y[0] : s[2] * y[0] + corr_c(s) * y[1];
}
void standardize_rows_corr(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                           const double* s);

}  // namespace kesol

#endif
