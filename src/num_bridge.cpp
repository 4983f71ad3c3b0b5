// Brownian bridge sampler: one algorithm for the entry point and the sampler.
#include "bridge.h"

#include "gaussian.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace kesol {

namespace {

constexpr double kMaxElements = 2147483647.0;

[[noreturn]] void too_large() {
  stop_logic("Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

// Row count from the double numPoints: truncation toward zero. NaN and values
// in (-1, 1) give 0 rows; values of -1 or less, or too many rows, are refused
// as an impossible allocation.
arma::uword bridge_rows(double numPoints, arma::uword d) {
  if (std::isnan(numPoints)) return 0;
  const double t = std::trunc(numPoints);
  if (t <= -1) too_large();
  if (t * static_cast<double>(d > 0 ? d : 1) > kMaxElements) too_large();
  return static_cast<arma::uword>(t);
}

// The bridge steps: row i from row i - 1, the end point and row i - 1 of Z.
// `F` is d x d (column-major, `fd` rows), all per-step work is scalar. A
// `pulse` hears of the d * d multiplications of every step.
void bridge_steps(double* X, arma::uword N, arma::uword d, const double* end,
                  const double* Z, arma::uword Nz, const double* F, double numPoints,
                  double dt, Pulse* pulse = nullptr) {
  const double step_work = static_cast<double>(d) * static_cast<double>(d);
  for (arma::uword i = 1; numPoints > static_cast<double>(i); ++i) {
    if (pulse) pulse->beat(step_work);
    if (i - 1 >= Nz) stop_bounds("Mat::row(): index out of bounds");
    const double r = numPoints - static_cast<double>(i);
    const double f = 1 / r;
    const double sd = std::sqrt((r - 1) * dt / r);
    for (arma::uword k = 0; k < d; ++k) {
      const double prev = X[(i - 1) + k * N];
      const double mean = (end[k] - prev) * f + prev;
      double noise = 0.0;
      for (arma::uword j = 0; j < d; ++j) {
        const double a = F[j + k * d] * sd;
        noise = (j == 0) ? Z[(i - 1) + j * Nz] * a : noise + Z[(i - 1) + j * Nz] * a;
      }
      X[i + k * N] = noise + mean;
    }
  }
}

}  // namespace

arma::mat bridge_sim(const arma::mat& startPoint, const arma::mat& endPoint,
                     double numPoints, const arma::mat& diffFactor, double endTime,
                     double startTime, int dim, const std::function<void()>& before_draws,
                     Pulse* pulse) {
  const double dt = (endTime - startTime) / (numPoints - 1);
  // The mean row and the scaled factor are sized from dim first.
  if (dim < 0) too_large();
  const arma::uword d = static_cast<arma::uword>(dim);
  if (static_cast<double>(d) * static_cast<double>(d) > kMaxElements) too_large();
  const arma::uword N = bridge_rows(numPoints, d);
  if (N == 0) stop_bounds("Mat::row(): index out of bounds");
  if (startPoint.n_rows != 1 || startPoint.n_cols != d) {
    stop_size("copy into submatrix", 1, d, startPoint.n_rows, startPoint.n_cols);
  }
  // A fractional numPoints above 1 asks for one step more than Z has rows.
  const double steps = std::ceil(numPoints - 1);
  if (numPoints > 1 && steps > static_cast<double>(N - 1)) {
    stop_bounds("Mat::row(): index out of bounds");
  }
  arma::mat X(N, d);
  X.row(0) = startPoint;

  if (before_draws) before_draws();

  arma::mat Z(N - 1, d);
  if (pulse) {
    normal_fill(Z.memptr(), Z.n_elem, *pulse);
  } else {
    normal_fill(Z.memptr(), Z.n_elem);
  }
  if (numPoints > 1) {
    if (endPoint.n_rows != 1 || endPoint.n_cols != d) {
      stop_size("subtraction", endPoint.n_rows, endPoint.n_cols, 1, d);
    }
    if (diffFactor.n_rows != d) {
      stop_size("matrix multiplication", 1, d, diffFactor.n_rows, diffFactor.n_cols);
    }
    if (diffFactor.n_cols != d) stop_size("addition", 1, diffFactor.n_cols, 1, d);
    bridge_steps(X.memptr(), N, d, endPoint.memptr(), Z.memptr(), Z.n_rows,
                 diffFactor.memptr(), numPoints, dt, pulse);
  }
  return X;
}

arma::mat BBSimInt(arma::mat startPoint, arma::mat endPoint, double numPoints,
                   double sigma1, double sigma2, double endTime, double startTime) {
  const double dt = (endTime - startTime) / (numPoints - 1);
  const arma::uword N = bridge_rows(numPoints, 2);
  if (N == 0) stop_bounds("Mat::row(): index out of bounds");
  if (startPoint.n_rows != 1 || startPoint.n_cols != 2) {
    stop_size("copy into submatrix", 1, 2, startPoint.n_rows, startPoint.n_cols);
  }
  const double steps = std::ceil(numPoints - 1);
  if (numPoints > 1 && steps > static_cast<double>(N - 1)) {
    stop_bounds("Mat::row(): index out of bounds");
  }
  arma::mat X(N, 2);
  X.row(0) = startPoint;
  arma::mat Z = normal_matrix(N - 1, 2);
  if (numPoints > 1) {
    if (endPoint.n_rows != 1 || endPoint.n_cols != 2) {
      stop_size("subtraction", endPoint.n_rows, endPoint.n_cols, 1, 2);
    }
    const double F[4] = {sigma1, 0.0, 0.0, sigma2};
    bridge_steps(X.memptr(), N, 2, endPoint.memptr(), Z.memptr(), Z.n_rows, F,
                 numPoints, dt);
  }
  return X;
}

void standard_bridge_into(arma::mat& out, arma::mat& z, arma::uword m, double span) {
  if (out.n_rows != m || out.n_cols != 2) out.set_size(m, 2);
  if (z.n_rows != m - 1 || z.n_cols != 2) z.set_size(m - 1, 2);
  out(0, 0) = 0.0;
  out(0, 1) = 0.0;
  normal_fill(z.memptr(), z.n_elem);
  const double numPoints = static_cast<double>(m);
  const double dt = (span - 0.0) / (numPoints - 1);
  const double F[4] = {1.0, 0.0, 0.0, 1.0};
  const double end[2] = {0.0, 0.0};
  bridge_steps(out.memptr(), m, 2, end, z.memptr(), z.n_rows, F, numPoints, dt);
}

}  // namespace kesol
