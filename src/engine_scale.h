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

}  // namespace kesol

#endif
