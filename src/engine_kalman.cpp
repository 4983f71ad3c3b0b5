// The Kalman passes of the ridge move over the run's units (engine_kalman.h).
#include "engine_kalman.h"

#include "engine_schedule.h"
#include "engine_state.h"

#include <cmath>
#include <limits>

namespace kesol {

namespace {

bool blocked(const SeriesState& st, const KalmanPasses& kp, std::size_t s) {
  return st.streams && kp.cuts[s].blocks() > 1;
}

void make_cuts(SeriesState& st, KalmanPasses& kp) {
  if (kp.cuts.size() == kp.grids.size()) return;
  kp.cuts.clear();
  kp.units.clear();
  for (std::size_t s = 0; s < kp.grids.size(); ++s) {
    kp.cuts.push_back(kalman_cuts(kp.grids[s], kKalmanBlockRows));
    const std::size_t K = blocked(st, kp, s) ? kp.cuts[s].blocks() : 1;
    for (std::size_t k = 0; k < K; ++k) kp.units.emplace_back(s, k);
  }
  kp.blocks.resize(kp.grids.size());
  for (std::size_t s = 0; s < kp.grids.size(); ++s) {
    if (blocked(st, kp, s)) kp.blocks[s].block.resize(kp.cuts[s].blocks());
  }
  kp.unit_ll.assign(kp.units.size(), 0.0);
}

}  // namespace

double kalman_loglik_all(SeriesState& st, KalmanPasses& kp, const LinearSde& sde) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  if (!st.streams) {
    double out = 0;
    for (const LinearGrid& g : kp.grids) {
      out += linear_loglik(g, sde, nullptr);
      if (!std::isfinite(out)) return kNegInf;
    }
    return out;
  }
  make_cuts(st, kp);
  // a short series' whole filter, or one block's message of a long one
  for_units(st, kp.units.size(), [&](std::size_t u) {
    const std::size_t s = kp.units[u].first, k = kp.units[u].second;
    if (blocked(st, kp, s)) {
      kalman_block_message(kp.grids[s], sde, kp.cuts[s], k, kp.blocks[s].block[k]);
    } else {
      kp.unit_ll[u] = linear_loglik(kp.grids[s], sde, nullptr);
    }
  });
  // the series in their order, as the sequential sum
  double out = 0;
  for (std::size_t u = 0; u < kp.units.size(); ++u) {
    const std::size_t s = kp.units[u].first;
    if (!blocked(st, kp, s)) {
      out += kp.unit_ll[u];
    } else if (kp.units[u].second == 0) {
      out += kalman_compose(kp.grids[s], kp.cuts[s], kp.blocks[s]);
    } else {
      continue;
    }
    if (!std::isfinite(out)) return kNegInf;
  }
  return out;
}

bool kalman_draw_series(SeriesState& st, KalmanPasses& kp, std::size_t s, const LinearSde& sde,
                        double* x, arma::uword ld, std::uint64_t& stream_base) {
  const LinearGrid& g = kp.grids[s];
  if (st.streams) make_cuts(st, kp);
  if (!st.streams || !blocked(st, kp, s)) {
    if (!std::isfinite(linear_loglik(g, sde, &kp.work))) return false;
    linear_draw(g, sde, kp.work, x, ld);
    return true;
  }
  const KalmanCuts& cuts = kp.cuts[s];
  KalmanBlocks& w = kp.blocks[s];
  const std::size_t K = cuts.blocks();
  for_units(st, K, [&](std::size_t k) { kalman_block_message(g, sde, cuts, k, w.block[k]); });
  if (!std::isfinite(kalman_compose(g, cuts, w))) return false;
  // the states at the cuts in order on the caller's stream, then every
  // block's interior on a stream of its own
  kalman_draw_cuts(g, cuts, w, x, ld);
  kalman_size_rows(g, w);
  const std::uint64_t base = stream_base;
  stream_base += K;
  for_units(st, K, [&](std::size_t k) {
    RandomStream rs(st.seed, st.iteration, unit_key(StreamKind::kalman, 0, base + k));
    StreamScope scope(&rs);
    kalman_draw_block(g, sde, cuts, k, w, x, ld);
  });
  return true;
}

}  // namespace kesol
