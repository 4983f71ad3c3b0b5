// Drift sufficient statistics, summed step by step. With phi_k the basis row
// k at the left end of a step, w_d the inverse variance per unit time of
// coordinate d and D the increment:
//   P(k, j) += dt sum_d phi_k,d w_d phi_j,d,
//   g(k)    += sum_d phi_k,d w_d (D_d - dt phi_0,d)     (k, j = 1 .. p).
#include "drift_statistics.h"

namespace kesol {

void add_drift_statistics(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                          double sigma1, double sigma2, Model model, arma::mat& P,
                          arma::vec& g) {
  if (rows < 2) return;
  const arma::uword p = P.n_rows;
  const bool cir = model == Model::CIR;
  const double v1 = sigma1 * sigma1, v2 = sigma2 * sigma2;
  const double* x1 = x.colptr(0) + first;
  const double* x2 = x.colptr(1) + first;
  for (arma::uword i = 0; i + 1 < rows; ++i) {
    const arma::mat B = drift_basis(model, x1[i], x2[i]);  // small: no heap
    const double w1 = cir ? 1.0 / (v1 * x1[i]) : 1.0 / v1;
    const double w2 = cir ? 1.0 / (v2 * x2[i]) : 1.0 / v2;
    const double r1 = (x1[i + 1] - x1[i]) - dt * B(0, 0);
    const double r2 = (x2[i + 1] - x2[i]) - dt * B(0, 1);
    for (arma::uword k = 0; k < p; ++k) {
      const double a1 = B(k + 1, 0) * w1, a2 = B(k + 1, 1) * w2;
      g(k) += a1 * r1 + a2 * r2;
      for (arma::uword j = 0; j <= k; ++j) {
        P(k, j) += dt * (a1 * B(j + 1, 0) + a2 * B(j + 1, 1));
      }
    }
  }
  for (arma::uword k = 0; k < p; ++k) {
    for (arma::uword j = 0; j < k; ++j) P(j, k) = P(k, j);
  }
}

}  // namespace kesol
