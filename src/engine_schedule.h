// The scheduler of a run on streams of its own: the units of each
// iteration, the stream each unit draws from, and the sums over the path
// taken in fixed pieces, so that a run's draws and sums are the same for
// any number of threads.
#ifndef KESOL_ENGINE_SCHEDULE_H
#define KESOL_ENGINE_SCHEDULE_H

#include "engine_state.h"
#include "stream.h"

#include <cstdint>
#include <functional>

namespace kesol {

// What a stream is for: the path units of a colour, the first bridge noise,
// the moves of the whole state (hidden coordinate, drift, sigma), the
// blocks of a long series' Kalman draw (engine_kalman.h).
enum class StreamKind : std::uint64_t { path = 1, first_noise = 2, global = 3, kalman = 4 };

inline std::uint64_t unit_key(StreamKind kind, std::uint64_t colour, std::uint64_t index) {
  return (static_cast<std::uint64_t>(kind) << 56) | (colour << 48) | index;
}

// f(u) for u in 0 .. n - 1 over the run's workers.
inline void for_units(SeriesState& st, std::size_t n, const std::function<void(std::size_t)>& f) {
  if (st.pool) {
    st.pool->run(n, f);
  } else {
    for (std::size_t u = 0; u < n; ++u) f(u);
  }
}

// The sum of f(unit) over st.sum_units, each piece taken on its own and the
// pieces added in their order.
double sum_over_units(SeriesState& st, const std::function<double(const WorkUnit&)>& f);

// The first bridge noise of every series s with fresh[s] (a run that brings none).
void draw_first_noise(SeriesState& st, const std::vector<char>& fresh);

// The segment, latent-point and block moves of every series, the units of
// one colour in parallel, then the path rebuilt from them.
void update_paths_scheduled(SeriesState& st);

// `y` of every series from its observations under s (latent values
// included), then its grid path `path` from y, over the units.
void standardize_and_rebuild_all(SeriesState& st, arma::mat SeriesPath::*y,
                                 arma::mat SeriesPath::*path, const double* s);
// `y` of every series from its observations under s, over the units.
void standardize_all(SeriesState& st, arma::mat SeriesPath::*y, const double* s);
// The grid path `path` of every series rebuilt from its rows `y`.
void rebuild_all(SeriesState& st, const arma::mat SeriesPath::*y, arma::mat SeriesPath::*path);

// The log likelihood ratio of every series' grid path `path`, over the sum units.
double total_radon_scheduled(SeriesState& st, const arma::mat SeriesPath::*path,
                             const double* theta, const double* sigma);

// The Brownian transition terms of every series' standardized rows `y`
// (sum of -|dy|^2 / (2 delta) over its intervals), over the sum units.
double total_transition_scheduled(SeriesState& st, const arma::mat SeriesPath::*y);

}  // namespace kesol

#endif
