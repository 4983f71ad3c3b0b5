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

#include <functional>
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

// The block form of the same passes, for long series on several threads.
// The grid is cut at observation times into blocks of about `rows` grid
// rows each (a new block starts at the first time where the current one
// holds `rows` or more), a cut that depends on the grid alone. Given its
// entry state x (the state at its first time), a block's data and exit
// state are Gaussian: its data have the likelihood exp(c + eta'x - x'Jx/2)
// and its exit state the law N(A x + b, P), all found by one filter pass
// through the block that carries the filtered mean as an affine function
// of x. Blocks are independent given their entry states, so these messages
// are computed in parallel; composed in order from the filtered law at the
// first time they give the filtered laws at the cuts and the log marginal
// (the sum of the blocks' terms), the same as the sequential filter's up
// to rounding. A draw then takes the states at the cuts backwards, each
// from its law given the data up to the cut after it and that cut's state,
// and fills each block's interior from its own filter pass started at its
// drawn entry state, the blocks again in parallel.

// Cut times (the first 0, the last n - 1; blocks k from time[k] to
// time[k + 1]) and the grid row of each.
struct KalmanCuts {
  std::vector<arma::uword> time, row;
  std::size_t blocks() const { return time.empty() ? 0 : time.size() - 1; }
};

KalmanCuts kalman_cuts(const LinearGrid& g, arma::uword rows);

// A block's message (A row-major, P and J as (11, 12, 22)), and, after
// kalman_compose(), the filtered law at its first time (fm, fp) and the law
// of its entry state given the data up to its last time (pm, pp).
struct KalmanBlock {
  double A[4], b[2], P[3], J[3], eta[2], c;
  bool ok;  // every predicted variance in the block positive
  double fm[2], fp[3], pm[2], pp[3];
};

// The messages of a series' blocks, the filtered law at its last time, and
// the filtered moments of every grid row (the draw's scratch).
struct KalmanBlocks {
  std::vector<KalmanBlock> block;
  double end_mean[2], end_cov[3];
  KalmanWork rows;
};

// The message of block k of `cuts` (pass 1; any order, any thread).
void kalman_block_message(const LinearGrid& g, const LinearSde& s, const KalmanCuts& cuts,
                          std::size_t k, KalmanBlock& out);

// The blocks composed in order: linear_loglik()'s value up to rounding
// (-inf where it is not finite), the laws at the cuts kept for the draw.
double kalman_compose(const LinearGrid& g, const KalmanCuts& cuts, KalmanBlocks& w);

// The states at the cuts, from the last to the first (x1 before x2 at
// each; one randn_val() per entry not observed exactly), written into x
// (rows x 2, leading dimension ld); after kalman_compose() returned a
// finite value.
void kalman_draw_cuts(const LinearGrid& g, const KalmanCuts& cuts, const KalmanBlocks& w,
                      double* x, arma::uword ld);

// The interior rows of block k given the states at its cuts (pass 2; the
// blocks in any order, on any thread, each writing its own rows of x and
// of w.rows, sized by kalman_size_rows()): backward sampling from the
// block's filter started at its entry state, as linear_draw() does.
void kalman_draw_block(const LinearGrid& g, const LinearSde& s, const KalmanCuts& cuts,
                       std::size_t k, KalmanBlocks& w, double* x, arma::uword ld);
void kalman_size_rows(const LinearGrid& g, KalmanBlocks& w);

// Runs body(u) for u in 0 .. n - 1, in any order and on any threads; the
// draws of unit u come from the stream the runner chooses for u.
using KalmanRunner =
    std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)>;

// The whole of both: the log marginal by blocks, and (x not null, the
// marginal finite) one draw of the grid path.
double linear_blocks(const LinearGrid& g, const LinearSde& s, const KalmanCuts& cuts,
                     KalmanBlocks& w, const KalmanRunner& run, double* x = nullptr,
                     arma::uword ld = 0);

}  // namespace kesol

#endif
