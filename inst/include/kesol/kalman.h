// Exact inference for a linear drift b(x) = c + A x with constant diagonal
// diffusion under the Euler scheme on a grid: the Euler chain is then
// linear-Gaussian, so a Kalman filter over the grid gives the exact
// marginal density of the observed entries, and backward sampling draws
// every value not observed (hidden entries at the observation times and
// every interior grid point of both coordinates) from its exact joint
// conditional given them. Entries measured with Gaussian error are data of
// the filter like exact ones, their states drawn like hidden values.
#ifndef KESOL_KALMAN_H
#define KESOL_KALMAN_H

#include "kesol_arma.h"

#include <vector>

namespace kesol {

// n observation times; interval i has m[i] >= 2 grid points counting both
// ends and length delta[i], so its step is delta[i] / (m[i] - 1). observed
// and obs are n x 2; obs is read only where observed is non-zero. A value
// not observed at the first time has the prior N(start_mean[d],
// start_var[d]), independent of the other coordinate. Where `measured` is
// set (n x 2), an entry not observed exactly but measured has the value
// meas(j, d) = x(j, d) + e, e ~ N(0, tau[d]^2), its state unknown; at the
// first time such a state has the start prior too.
struct LinearGrid {
  arma::uword n = 0;
  const double* delta = nullptr;
  const arma::uword* m = nullptr;
  const arma::Mat<int>* observed = nullptr;
  const arma::mat* obs = nullptr;
  double start_mean[2] = {0, 0}, start_var[2] = {1, 1};
  const arma::Mat<int>* measured = nullptr;
  const arma::mat* meas = nullptr;
  double tau[2] = {0, 0};
};

// dX = (c + A X) dt + diag(sigma) dW; A row-major (a11, a12, a21, a22).
struct LinearSde {
  double A[4] = {0, 0, 0, 0};
  double c[2] = {0, 0};
  double sigma[2] = {1, 1};
};

// Filtered means (2 per grid row) and covariances (3 per row: p11, p12,
// p22), sized on first use and reused.
struct KalmanWork {
  std::vector<double> mean, cov;
};

// Number of grid rows, 1 + sum (m[i] - 1).
arma::uword grid_rows(const LinearGrid& g);

// Log density of the observed entries other than those exactly observed at
// the first time (on which the chain is conditioned); measurements at the
// first time are scored under the start prior. Without `keep` the filter steps from
// one observation time to the next through the composed Euler steps of the
// interval; with `keep` it steps row by row and stores the filtered moments
// of every row there for linear_draw(). Returns -inf where a
// predicted variance is not positive.
double linear_loglik(const LinearGrid& g, const LinearSde& s, KalmanWork* keep);

// One draw of the whole grid path (rows x 2, column-major, leading
// dimension `ld` >= rows) from its conditional given the observed entries,
// by backward sampling from the moments linear_loglik() kept. Exactly
// observed entries are written as they are; measured ones get their states. Draws one randn_val() per value with a
// positive conditional variance, from the last row to the first, x1 before
// x2 within a row.
void linear_draw(const LinearGrid& g, const LinearSde& s, const KalmanWork& work, double* x,
                 arma::uword ld);

}  // namespace kesol

#endif
