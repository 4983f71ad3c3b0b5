// Standardization of observation rows.
#include "engine_scale.h"

namespace kesol {

void standardize_rows(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                      const double* s, bool cir) {
  // x inv(diagmat(s)) for constant diffusion, which fails for a zero coefficient.
  if (!cir && (s[0] == 0 || s[1] == 0)) stop_runtime("inv(): matrix appears to be singular");
  for (arma::uword r = r0; r <= r1; ++r) {
    out(r, 0) = standardize(x(r, 0), s[0], cir);
    out(r, 1) = standardize(x(r, 1), s[1], cir);
  }
}

void standardize_rows_corr(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                           const double* s) {
  if (s[0] == 0 || s[1] == 0 || !(s[2] > -1 && s[2] < 1)) {
    stop_runtime("inv(): matrix appears to be singular");
  }
  // standardize_corr() row by row, its reciprocals and c taken once (the same
  // values: `out` may not alias `s` as far as the compiler knows, so it would
  // take them again for every row)
  const double inv1 = 1 / s[0];
  const double inv2 = 1 / s[1];
  const double rho = s[2];
  const double c = corr_c(s);
  for (arma::uword r = r0; r <= r1; ++r) {
    const double x1 = x(r, 0);
    const double x2 = x(r, 1);
    const double y1 = x1 * inv1;
    out(r, 0) = y1;
    out(r, 1) = (x2 * inv2 - rho * y1) / c;
  }
}

}  // namespace kesol
