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
  for (arma::uword r = r0; r <= r1; ++r) {
    const double xr[2] = {x(r, 0), x(r, 1)};
    double y[2];
    standardize_corr(xr, s, y);
    out(r, 0) = y[0];
    out(r, 1) = y[1];
  }
}

}  // namespace kesol
