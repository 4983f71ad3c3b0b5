// Exact one-step law of the linear diffusion, computed once per path.
#include "sim_exact_ou.h"

#include <complex>

#include "simulator.h"

namespace kesol {

namespace {

using cx = std::complex<double>;

// 1 - z: the real part subtracted from 1, the imaginary part negated.
inline cx one_minus(const cx& z) { return cx(1.0 - z.real(), -z.imag()); }

// Entry (i, j) of the covariance in the eigenbasis:
//   M(i, j) (1 - exp(-(l_i + conj(l_j)) dt)) / (l_i + conj(l_j)),
// the exponent formed part by part. The conjugate makes the result Hermitian
// also for complex eigenvalues. A sum that is exactly zero (eigenvalues on the
// imaginary axis, or real ones of opposite sign) has the limit M(i, j) dt.
cx covariance_entry(const cx& li, const cx& lj, const cx& m, double dt) {
  const double sr = li.real() + lj.real();
  const double si = li.imag() - lj.imag();
  if (sr == 0 && si == 0) return m * dt;
  const cx e = std::exp(cx((-sr) * dt, (-si) * dt));
  return (one_minus(e) * m) / cx(sr, si);
}

}  // namespace

OuSpectrum ou_spectrum(const arma::mat& B, const arma::cx_mat& K) {
  // Right eigenvectors in the columns of P. Without convergence P stays empty
  // and inverting it below raises the index error.
  arma::cx_vec lambda;
  arma::cx_mat P;
  if (!arma::eig_gen(lambda, P, B)) {
    echo_error("eig_gen(): failed to converge");
  }
  const arma::cx_mat Q = invComp(P);

  if (K.n_rows != Q.n_cols) {
    stop_size("matrix multiplication", Q.n_rows, Q.n_cols, K.n_rows, K.n_cols);
  }
  const arma::cx_mat QK = Q * K;
  // One operand twice: the Hermitian rank-k update, so M is exactly Hermitian.
  const arma::cx_mat M = QK * QK.t();
  return OuSpectrum{lambda, P, Q, M};
}

OuTransition ou_transition(const OuSpectrum& s, const arma::mat& a, double dt) {
  const arma::cx_vec& lambda = s.lambda;
  const arma::cx_mat& P = s.P;
  const arma::cx_mat& Q = s.Q;
  const arma::cx_mat& M = s.M;
  const cx l0 = lambda(0);
  const cx l1 = lambda(1);
  arma::cx_mat G(2, 2);
  G(0, 0) = covariance_entry(l0, l0, M(0, 0), dt);
  G(0, 1) = covariance_entry(l0, l1, M(0, 1), dt);
  G(1, 0) = std::conj(G(0, 1));
  G(1, 1) = covariance_entry(l1, l1, M(1, 1), dt);

  arma::cx_vec decay(2);
  arma::cx_vec gain(2);
  for (arma::uword j = 0; j < 2; ++j) {
    const cx lj = lambda(j);
    const cx e = std::exp(cx((-dt) * lj.real(), (-dt) * lj.imag()));
    decay(j) = e;
    gain(j) = one_minus(e) / lj;
  }

  const arma::cx_mat PG = P * G;
  const arma::cx_mat V = PG * P.t();
  const arma::cx_mat Pd = P * arma::diagmat(decay);
  const arma::cx_mat Phi = Pd * Q;
  const arma::cx_mat Pg = P * arma::diagmat(gain);
  const arma::cx_mat PgQ = Pg * Q;
  const arma::cx_mat F = PgQ * a;

  return OuTransition{arma::real(Phi), arma::real(F), arma::real(V)};
}

OuTransition ou_transition(const arma::mat& B, const arma::mat& a, const arma::cx_mat& K,
                           double dt) {
  return ou_transition(ou_spectrum(B, K), a, dt);
}

}  // namespace kesol
