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

}  // namespace kesol
