// The exact Gaussian transition of the linear diffusion
// dX = (a - B X) dt + dW K over one grid step, from an eigendecomposition of B.
#ifndef KESOL_EXACT_OU_H
#define KESOL_EXACT_OU_H

#include "kesol_arma.h"

namespace kesol {

// Real parts of the one-step law: X(t + dt) ~ N(Phi X(t) + F, V).
struct OuTransition {
  arma::mat Phi;  // 2 x 2, exp(-B dt)
  arma::mat F;    // 2 x 1, B^-1 (I - exp(-B dt)) a
  arma::mat V;    // 2 x 2, covariance of one step
};

// The part of the transition that does not depend on the step: eigenvalues
// lambda and right eigenvectors P of B, Q = P^-1 and M = (Q K)(Q K)^H.
struct OuSpectrum {
  arma::cx_vec lambda;
  arma::cx_mat P;
  arma::cx_mat Q;
  arma::cx_mat M;
};

OuSpectrum ou_spectrum(const arma::mat& B, const arma::cx_mat& K);

// The transition over a step dt from the spectrum; a is the 2 x 1 intercept.
OuTransition ou_transition(const OuSpectrum& s, const arma::mat& a, double dt);

// B is the 2 x 2 drift matrix, a the 2 x 1 intercept and K the diffusion
// factor (2 rows; a row of Brownian increments is multiplied by K from the
// right). Computed in complex arithmetic; a K without 2 rows is refused with
// the "matrix multiplication" size message.
OuTransition ou_transition(const arma::mat& B, const arma::mat& a, const arma::cx_mat& K,
                           double dt);

}  // namespace kesol

#endif
