// The sampler engine: several series sharing all parameters, each observed
// at its own increasing times, with any coordinate missing at any time. One
// run is the set-up (engine_setup.cpp), the first bridge noise, the
// iterations of the moves in their order and the recorder
// (engine_recorder.cpp).
#include "bridge.h"
#include "engine_path.h"
#include "engine_problem.h"
#include "engine_recorder.h"
#include "engine_schedule.h"
#include "engine_setup.h"
#include "engine_state.h"
#include "move_hidden.h"
#include "move_hidden_block.h"
#include "move_noise.h"
#include "move_ou_ridge.h"

#include <optional>

namespace kesol {

SeriesResult sample_series(SeriesProblem problem, const RunControl& control) {
  SeriesState st;
  set_up(st, problem);
  SeriesResult out;
  out.threads_used = st.threads;
  Recorder recorder(st, problem, out);

  // Initial standardization and bridge noise, series by series (a continued
  // run brings its noise and draws none here). A run on streams draws it
  // over its units, from the streams of its first iteration's number.
  if (st.streams) {
    st.pool = std::make_unique<WorkerPool>(st.threads);
    st.iteration = static_cast<std::uint64_t>(problem.first_iter);
    std::vector<char> fresh(st.series.size());
    for (std::size_t s = 0; s < st.series.size(); ++s) fresh[s] = problem.series[s].noise.n_elem == 0;
    draw_first_noise(st, fresh);
    standardize_and_rebuild_all(st, &SeriesPath::std_obs, &SeriesPath::path, st.sigma);
  }
  for (std::size_t s = 0; s < st.series.size() && !st.streams; ++s) {
    SeriesPath& sp = st.series[s];
    standardize_series_rows(st, sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma);
    for (arma::uword i = 0; i + 1 < sp.n && problem.series[s].noise.n_elem == 0; ++i) {
      standard_bridge_into(st.work[0].bridge, st.work[0].bridge_z, sp.m[i], sp.delta[i]);
      sp.noise.rows(sp.row[i], sp.row[i + 1]) = st.work[0].bridge;
    }
    refresh_series_path(st, sp);
  }
  if (problem.estfun && problem.estfun->observe) problem.estfun->observe(st, 0);

  // A run that stops early (the heartbeat's interrupt or time limit, an
  // error of R code called from a tick, a failed move, a state not finite)
  // returns what it recorded, with the reason and the move that failed.
  Heartbeat heartbeat(control);
  const int N = problem.iter;
  const char* move = "";
  try {
    for (int t = 0; t < N; ++t) {
      arma::uword intervals = 0, latent = 0;
      const long g = static_cast<long>(problem.first_iter) + t;  // the state's number over all runs
      st.parity = static_cast<unsigned>(g % 2);
      st.block_acc = st.block_tried = 0;
      for (MoveScratch& w : st.work) w.block_acc = w.block_tried = 0;
      move = "path";
      // On streams: the path units in parallel, then the moves of the whole
      // state on the iteration's own stream. Where "OU"'s ridge move runs
      // (and no measurement sd move reads the path in between), it runs
      // first, and the path moves only where it drew no path: it neither
      // reads the path nor keeps it, so path moves before it would be work
      // lost. The path units draw from streams of their own, never the
      // iteration's, so the draws are those of the path moves first.
      std::optional<RandomStream> global;
      std::optional<StreamScope> scope;
      bool ridge_done = false, ridge_drew = false;
      st.paths_moved = true;
      if (st.streams) {
        st.iteration = static_cast<std::uint64_t>(g);
        const bool ridge_first = st.hidden_moves && !st.measurement.any &&
                                 !st.path_before_ridge && ou_ridge_runs(st);
        if (!ridge_first) update_paths_scheduled(st);
        global.emplace(st.seed, st.iteration, unit_key(StreamKind::global, 0, 0));
        scope.emplace(&*global);
        if (ridge_first) {
          move = "hidden";
          ridge_done = true;
          ridge_drew = update_ou_ridge(st);
          st.paths_moved = !ridge_drew;
          move = "path";
          if (st.paths_moved) update_paths_scheduled(st);
        }
      }
      for (arma::uword s = 0; s < st.series.size() && !st.streams; ++s) {
        update_series_path(st, s, intervals, latent);
        intervals += st.series[s].n - 1;
        latent += st.series[s].latent_times.size();
      }
      for (const MoveScratch& w : st.work) {
        st.block_acc += w.block_acc;
        st.block_tried += w.block_tried;
      }
      if (st.measurement.any) {
        move = "noise";
        update_measurement_sd(st);
      }
      if (st.hidden_moves) {
        move = "hidden";
        if (!ridge_done) ridge_drew = update_ou_ridge(st);
        if (st.hidden_block) update_hidden_block(st);
        // the translation, scaling and sign flip of a hidden coordinate are
        // the ridge move's own where it drew the path (its Gibbs step of the
        // mean, its scaling)
        if (!ridge_drew) update_hidden_coordinate(st);
      }
      move = "drift";
      update_series_drift(st);
      move = "diffusion";
      st.path_terms_kept = false;
      if (st.centred_sigma) {
        update_series_diffusion(st);
      } else {
        st.sigma_new[0] = st.sigma[0];
        st.sigma_new[1] = st.sigma[1];
        st.sigma_new[2] = st.sigma[2];
      }
      if (st.noncentred_sigma && st.diff_free) update_series_diffusion_noncentred(st, false);
      if (st.diff_independent && st.diff_free) update_series_diffusion_noncentred(st, true);
      if (st.rho_free) {
        move = "rho";
        update_rho(st);
      }
      move = "";
      scope.reset();
      std::swap(st.theta, st.theta_new);
      st.sigma[0] = st.sigma_new[0];
      st.sigma[1] = st.sigma_new[1];
      st.sigma[2] = st.sigma_new[2];
      recorder.record(g + 1, t + 1);
      if (problem.estfun && problem.estfun->observe) problem.estfun->observe(st, t + 1);
      heartbeat.beat(t + 1);
    }
    heartbeat.finish(N);
  } catch (const stopped&) {
    out.stop = std::current_exception();
  } catch (const std::exception&) {
    out.stop = std::current_exception();
    out.stop_move = move;
  }
  recorder.finish();
  return out;
}

}  // namespace kesol
