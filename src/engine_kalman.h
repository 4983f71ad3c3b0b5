// The Kalman passes of the "OU" ridge move over a run's threads. A series
// of more than one block of kKalmanBlockRows grid rows (kalman.h) takes the
// block form on a run on streams: its blocks' messages and interior draws
// run as units of work, the latter each on its own stream, so that its
// draws are the same for any number of threads. Shorter series, and runs
// on R's generator, take the sequential passes and today's draws.
#ifndef KESOL_ENGINE_KALMAN_H
#define KESOL_ENGINE_KALMAN_H

#include "kalman.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kesol {

struct SeriesState;

// Grid rows of a block: fixed, so that the cut of a series depends on its
// grid alone.
constexpr arma::uword kKalmanBlockRows = 4096;

struct KalmanPasses {
  std::vector<LinearGrid> grids;     // one per series, set by the caller before each pass
  std::vector<KalmanCuts> cuts;      // per series, made on first use
  std::vector<KalmanBlocks> blocks;  // per series
  // the units of the log marginal: (series, block), a series of one block once
  std::vector<std::pair<std::size_t, std::size_t>> units;
  std::vector<double> unit_ll;
  KalmanWork work;  // the sequential passes
};

// Sum over the series of the log marginal of their data under `sde`
// (linear_loglik()), -inf once it is not finite.
double kalman_loglik_all(SeriesState& st, KalmanPasses& kp, const LinearSde& sde);

// One draw of series s's grid path into x (rows x 2, leading dimension ld)
// from its conditional under `sde`; false (nothing drawn) where its marginal
// is not finite. `stream_base` numbers the block streams of the iteration:
// advanced past those taken.
bool kalman_draw_series(SeriesState& st, KalmanPasses& kp, std::size_t s, const LinearSde& sde,
                        double* x, arma::uword ld, std::uint64_t& stream_base);

}  // namespace kesol

#endif
