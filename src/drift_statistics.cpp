// Drift sufficient statistics, summed step by step. With phi_k the basis row
// k at the left end of a step, w_d the inverse variance per unit time of
// coordinate d and D the increment:
//   P(k, j) += dt sum_d phi_k,d w_d phi_j,d,
//   g(k)    += sum_d phi_k,d w_d (D_d - dt phi_0,d)     (k, j = 1 .. p).
#include "drift_statistics.h"

#include "user_drift.h"

namespace kesol {

namespace {

// `basis_at(x1, x2)` returns a pointer to the (p + 1) x 2 column-major basis.
template <class BasisAt>
void accumulate(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                double sigma1, double sigma2, bool cir, BasisAt basis_at, arma::mat& P,
                arma::vec& g) {
  const arma::uword p = P.n_rows;
  const arma::uword K = p + 1;
  const double v1 = sigma1 * sigma1, v2 = sigma2 * sigma2;
  const double* x1 = x.colptr(0) + first;
  const double* x2 = x.colptr(1) + first;
  for (arma::uword i = 0; i + 1 < rows; ++i) {
    const double* B = basis_at(x1[i], x2[i]);
    const double w1 = cir ? 1.0 / (v1 * x1[i]) : 1.0 / v1;
    const double w2 = cir ? 1.0 / (v2 * x2[i]) : 1.0 / v2;
    const double r1 = (x1[i + 1] - x1[i]) - dt * B[0];
    const double r2 = (x2[i + 1] - x2[i]) - dt * B[K];
    for (arma::uword k = 0; k < p; ++k) {
      const double a1 = B[k + 1] * w1, a2 = B[K + k + 1] * w2;
      g(k) += a1 * r1 + a2 * r2;
      for (arma::uword j = 0; j <= k; ++j) {
        P(k, j) += dt * (a1 * B[j + 1] + a2 * B[K + j + 1]);
      }
    }
  }
}

// Correlated Brownian motions: the weights are W = Sigma^-1 per unit time,
//   W = [1 / s1^2, -rho / (s1 s2); -rho / (s1 s2), 1 / s2^2] / (1 - rho^2),
// and with a_d = sum_e phi_k,e W_ed (generalised least squares)
//   P(k, j) += dt sum_d a_d phi_j,d,   g(k) += sum_d a_d (D_d - dt phi_0,d).
template <class BasisAt>
void accumulate_corr(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                     double sigma1, double sigma2, double rho, BasisAt basis_at, arma::mat& P,
                     arma::vec& g) {
  const arma::uword p = P.n_rows;
  const arma::uword K = p + 1;
  const double q = 1 / (1 - rho * rho);
  const double w11 = q / (sigma1 * sigma1), w22 = q / (sigma2 * sigma2);
  const double w12 = -rho * q / (sigma1 * sigma2);
  const double* x1 = x.colptr(0) + first;
  const double* x2 = x.colptr(1) + first;
  for (arma::uword i = 0; i + 1 < rows; ++i) {
    const double* B = basis_at(x1[i], x2[i]);
    const double r1 = (x1[i + 1] - x1[i]) - dt * B[0];
    const double r2 = (x2[i + 1] - x2[i]) - dt * B[K];
    for (arma::uword k = 0; k < p; ++k) {
      const double f1 = B[k + 1], f2 = B[K + k + 1];
      const double a1 = f1 * w11 + f2 * w12, a2 = f1 * w12 + f2 * w22;
      g(k) += a1 * r1 + a2 * r2;
      for (arma::uword j = 0; j <= k; ++j) {
        P(k, j) += dt * (a1 * B[j + 1] + a2 * B[K + j + 1]);
      }
    }
  }
}

// Runs `run(basis)` with the model's basis at (a, b) as a pointer to its
// (p + 1) x 2 values (one evaluator per call, no allocation per point), then
// fills P's upper triangle from its lower one.
template <class Run>
void with_basis(const DriftSpec& model, arma::mat& P, Run&& run) {
  const arma::uword p = P.n_rows;
  if (model.user) {
    UserDriftEval eval(*model.user);
    std::vector<double> B(2 * (p + 1));  // once per call
    run([&](double a, double b) {
      eval.basis(a, b, B.data());
      return B.data();
    });
  } else {
    arma::mat B;
    run([&](double a, double b) {
      B = drift_basis(model.id, a, b);  // small: no heap
      return B.memptr();
    });
  }
  for (arma::uword k = 0; k < p; ++k) {
    for (arma::uword j = 0; j < k; ++j) P(j, k) = P(k, j);
  }
}

}  // namespace

void add_drift_statistics_corr(const arma::mat& x, arma::uword first, arma::uword rows,
                               double dt, double sigma1, double sigma2, double rho,
                               const DriftSpec& model, arma::mat& P, arma::vec& g) {
  if (rows < 2) return;
  with_basis(model, P, [&](auto&& basis) {
    accumulate_corr(x, first, rows, dt, sigma1, sigma2, rho, basis, P, g);
  });
}

void add_drift_statistics(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                          double sigma1, double sigma2, const DriftSpec& model, arma::mat& P,
                          arma::vec& g) {
  if (rows < 2) return;
  const bool cir = !model.user && model.id == Model::CIR;
  with_basis(model, P, [&](auto&& basis) {
    accumulate(x, first, rows, dt, sigma1, sigma2, cir, basis, P, g);
  });
}

}  // namespace kesol
