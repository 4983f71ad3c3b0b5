// Joint scaling of a hidden coordinate, and its sign flip.
//
// Scaling: every value of coordinate d not observed goes to a x (a > 0), in
// every series, and sigma_d to a sigma_d; the noise is held, so the
// standardized path of d is unchanged where d is hidden. The target is a
// density in (x, log sigma): the map has Jacobian a^K (K the values of d not
// observed) and shifts log sigma_d by log a. On the multiplicative group,
// invariant measure da / a, the generalised Gibbs step (Liu and Sabatti
// 2000) draws a from pi_c(a x, a sigma_d) a^K da / a, that is u = log a from
//   f(u) = log pi_c(e^u x, e^u sigma_d) + K u   (against du),
// sampled exactly by a slice step from u = 0.
//
// Sign flip: x -> -x for the values not observed and the noise of d -> -noise,
// sigma unchanged: the whole hidden path changes sign. The map is its own
// inverse with |Jacobian| 1 and the noise's density is symmetric, so the
// deterministic proposal is accepted with probability min(1, pi_c(Tx) / pi_c(x)).
// Run only when d is hidden at every time of every series. One uniform.
//
// Correlated Brownian motions (y = F^-1 x, F the lower Cholesky factor of
// Sigma): the scaling by a takes sigma_d to |a| sigma_d and rho to sign(a)
// rho, that is Sigma to D Sigma D, D = diag(1, a) on d. Its factor is
// D F S, S = diag(1, sign a) on d (for d = 2, F = [s1, 0; s2 rho, s2 c]
// gives [s1, 0; a s2 rho, |a| s2 c]; for d = 1, D F = [a s1, 0; s2 rho,
// s2 c], whose first column changes sign), so y' = S F^-1 D^-1 D x = S y:
// with the noise of d times sign(a), the standardized path is unchanged up
// to the sign of d, as for a diagonal factor. The map keeps |rho| and is a
// shift of log sigma_d (a > 0), or its own inverse (the flip, rho -> -rho,
// |Jacobian| 1 in rho and in atanh rho), so the ratios above stand, pi_c
// now with the weights Sigma^-1 and rho's prior (move_hidden_target.cpp).
// With rho held at a value other than 0 the flip does not run.
#include "move_hidden.h"

#include <cmath>

namespace kesol {

double move_hidden_scale(SeriesState& st, arma::uword d, double& f_cur) {
  const double K = st.hidden.latent_count[d];
  auto f = [&](double u) { return family_log_target(st, d, false, std::exp(u)) + K * u; };
  double f_new = f_cur;
  const double u = slice_step(f, 0.0, f_cur, st.hidden.scale_width, st.hidden.steps, f_new);
  if (u == 0.0) return 1.0;
  const double a = std::exp(u);
  transform_hidden_rows(st, HiddenTransform{d, a, 0});
  f_cur = f_new - K * u;
  return a;
}

// The state is the family's base state scaled by a; its flip is the base
// state scaled by -a, the flip (a = -1) of the current state.
bool move_hidden_flip(SeriesState& st, arma::uword d, double a, double& f_cur) {
  const HiddenTransform flip{d, -1, 0};
  const double f_new = family_log_target(st, d, false, -a, &flip);
  if (std::log(unif01()) < f_new - f_cur) {
    transform_hidden_rows(st, flip);
    f_cur = f_new;
    return true;
  }
  return false;
}

}  // namespace kesol
