// The state of one run of the sampler engine, shared by its translation
// units (set-up, loop, recorder and moves) only.
#ifndef KESOL_ENGINE_STATE_H
#define KESOL_ENGINE_STATE_H

#include "drift_models.h"
#include "kesol_arma.h"
#include "engine_problem.h"
#include "engine_scale.h"
#include "engine_threads.h"
#include "engine_kalman.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kesol {

// One series: its grid, its data with the latent values filled in, its bridge
// noise and its standardized path.
struct SeriesPath {
  arma::uword n = 0, L = 0;
  std::vector<double> delta;       // n - 1 interval lengths
  std::vector<arma::uword> m;      // n - 1 grid points per interval
  std::vector<arma::uword> row;    // n grid rows of the observations
  bool uniform = true;             // every interval of the same length and points
  arma::Mat<int> observed;         // n x 2
  std::vector<arma::uword> latent_times;  // times with a missing value, increasing
  bool has_latent = false;
  std::vector<double> t;           // n observation times from 0
  // Windows of the block moves: coordinate d, times j0 .. j1, all missing in
  // d; two partitions, offset by half a window, used in turn.
  struct Window {
    arma::uword d, j0, j1;
  };
  std::vector<Window> windows[2];

  arma::mat obs;       // n x 2 on the original scale
  arma::mat ref;       // n x 2 reference of the latent entries in the non-centred sigma move
  arma::mat std_obs;   // n x 2 standardized under the current coefficients
  arma::mat noise;     // L x 2 bridge noise, zero on observation rows
  arma::mat path;      // L x 2 standardized path
  arma::mat prop_obs;  // n x 2, for the sigma move
  arma::mat prop_full; // L x 2, for the sigma move
  arma::mat x_path;    // L x 2 original scale, for the direct drift draws
  arma::vec scratch;   // n
  // Measurements with error (move_noise.h): where (an entry not observed
  // exactly whose state is unknown) and their values on the original scale.
  bool has_measured = false;
  arma::Mat<int> measured;  // n x 2 when has_measured
  arma::mat meas;           // n x 2 when has_measured
  bool is_measured(arma::uword j, arma::uword d) const {
    return has_measured && measured(j, d) != 0;
  }
  // Observed exactly or measured with error: the entry has data.
  bool seen(arma::uword j, arma::uword d) const {
    return observed(j, d) != 0 || is_measured(j, d);
  }
};

// Measurement error of the observations (move_noise.h).
struct MeasurementData {
  bool any = false;                // some entry measured with error
  bool coord[2] = {false, false};  // coordinate d measured somewhere
  double tau[2] = {0, 0};
  bool free[2] = {false, false};
  double prior_scale[2] = {1, 1};
  double step[2] = {1, 1};              // step sd of each non-centred walk
  bool sigma_free[2] = {false, false};  // the walk moves sigma_d too
  double dt[2] = {1, 1};                // mean interval length at the measured entries
  double count[2] = {0, 0};        // measured entries of coordinate d, over all series
  int tau_acc[2] = {0, 0}, tau_tried[2] = {0, 0};  // non-centred moves of the running iteration
};

// A worker's scratch of a pass over a stretch of the path (move_hidden.h).
// Aligned to a cache line, as the move scratch: the workers' pieces never share one.
struct alignas(64) HiddenScratch {
  std::vector<double> xa, xe, xb, b0, b1, acc;
  std::vector<arma::uword> nz0, nz1, nz2, nz3;
};

// What the moves of a hidden coordinate (move_hidden.h) need: which
// coordinates they move, and scratch sized once.
struct HiddenMoveData {
  bool ready = false;
  bool move[2] = {false, false};   // hidden at every time of some series
  bool flip[2] = {false, false};   // hidden at every time of every series
  bool scale[2] = {false, false};  // and its sigma free
  double latent_count[2] = {0, 0}; // values not observed, over all series
  double shift_width = 3;          // slice width of the translation, in units of sigma_d
  double scale_width = 1;          // slice width of log a
  int steps = 20;                  // most slice steps out, each way
  arma::mat y, x;                  // largest n x 2, largest L x 2
  // The statistics of a family of transforms (a translation or a scaling of
  // coordinate d), quadratic in its parameter t: the coefficients of 1, t
  // and t^2, per channel with unit weight (coordinate 1, coordinate 2, and
  // with rho their cross terms; P lower triangle, p x p column-major).
  // `quadratic[d][k]`: -1 not yet checked, 0 no (each point is then
  // computed in full), 1 yes.
  int quadratic[2][2] = {{-1, -1}, {-1, -1}};
  std::vector<double> coef_P[3][3], coef_g[3][3];
  double coef_r0[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  // Scratch of one evaluation: Q and its Cholesky factor, h, and the basis
  // rows of one grid point at t = 0 and t = 1 (then the change).
  std::vector<double> Q, h, basis0, basis1;
  std::vector<arma::uword> nonzero0, nonzero1, nonzero2, nonzero3;  // their entries not zero
  arma::vec xb;  // the path's change per unit t, largest L
  // A run on streams: the coefficients per sum unit (P, g of each power of t
  // and coordinate, then R0's) and the workers' scratch.
  std::vector<std::vector<double>> unit_coef;
  std::vector<HiddenScratch> work;
};

// The ridge move of "OU" with a hidden coordinate (move_ou_ridge.h): which
// coordinate it runs for, its step, and the filter's scratch.
struct OuRidgeData {
  bool ready = false;
  bool run[2] = {false, false};  // coordinate d not observed somewhere
  // Coordinate d has no data in any series and a start prior centred at 0:
  // its scaling (either sign) leaves the law of the data unchanged.
  bool scale_free[2] = {false, false};
  double step = 0.3;             // random walk of the free entry, in half-widths of the ridge
  double root_step = 0.5;        // log scale of a root of the drift matrix with the spectral zero
  double scale_step = 1;         // log scale of the hidden coordinate's scaling
  double sigma_step = 0.1;       // random walk of log sigma of the observed coordinate
  KalmanPasses passes;           // the filter's grids and scratch
  std::vector<double> x;         // largest L x 2
  long tried = 0, accepted = 0;
};

// The block move of a hidden coordinate (move_hidden_block.h): where it
// runs, the data of h per series and grid row, the other coordinate's grid
// paths, and the filter's scratch.
struct HiddenBlockData {
  bool ready = false;
  bool run[2] = {false, false};  // drift linear in x_d, x_d not observed somewhere
  std::vector<int> kind[2];      // per series, L rows: 0 none, 1 exact, 2 measured
  std::vector<double> value[2];
  std::vector<arma::uword> start[2];  // first row of each series in kind, value
  std::vector<double> other;     // the other coordinate's grid paths, all series
  // h's chain coefficients at the current theta, all series; the filter's
  // output at the current sigma and at a proposal (all series), a drawn
  // path (largest L)
  std::vector<double> y, H, F, c, dt;
  std::vector<double> m, P, pm, pP, h;
  long tried = 0, accepted = 0;
};

// Scratch of the path and latent moves, one per worker thread, sized once
// (largest interval, largest window), and the block moves' counts of the
// running iteration on that thread; aligned to a cache line, so that the
// workers' counts and headers never share one.
struct alignas(64) MoveScratch {
  arma::mat bridge, bridge_z, prop_noise, prop_path;
  arma::mat block_obs, block_path;  // a window's standardized rows and path
  std::vector<double> block_dev;    // a window's deviates
  long block_acc = 0, block_tried = 0;
};

// A unit of scheduled work: the times j0 .. j1 - 1 of series s (with the
// intervals that start there).
struct WorkUnit {
  arma::uword s, j0, j1;
  std::vector<arma::uword> windows[2];  // the block windows starting there, per partition
};

struct SeriesState {
  DriftSpec model;
  std::string model_name;
  bool cir = false;
  arma::uword p = 0;
  int drift_method = 1;
  bool precision_drift = false;  // the drift conditional always in information form
  long drift_rescaled = 0;  // drift conditionals solved rescaled (DriftConditional::rescaled)
  bool hidden_moves = false;     // translation, scaling and sign flip of a hidden coordinate
  bool path_before_ridge = false;  // SeriesProblem::path_before_ridge
  HiddenMoveData hidden;
  OuRidgeData ridge;
  bool hidden_block = false;  // the block move of a hidden coordinate
  HiddenBlockData block;
  MeasurementData measurement;
  bool drift_free = true, diff_free = true;
  double path_corr = 0.5, point_corr = 0.5;
  bool centred_sigma = true, noncentred_sigma = false;
  arma::uword block_size = 0;
  double block_corr = 0.5;
  double end_corr = 0;  // share kept by the moves at a series' first and last time
  double start_mean[2] = {0, 0}, start_var[2] = {100, 100};
  std::vector<FixedValue> fixed_drift, fixed_diff;
  arma::mat diff_prior_mean, diff_prior_cov, diff_prop_cov;
  arma::mat drift_prior_mean, drift_prior_cov, drift_prop_cov;

  std::vector<SeriesPath> series;
  arma::mat theta, theta_new;  // 1 x p
  // sigma1, sigma2 and rho (0 unless correlated): every move that takes the
  // diffusion's coefficients as `const double* s` reads all three.
  double sigma[3] = {1, 1, 0}, sigma_new[3] = {1, 1, 0};
  // Correlated Brownian motions (engine_problem.h): the standardized
  // coordinates are y = F^-1 x with F the lower Cholesky factor.
  bool correlated = false, rho_free = false;
  double rho_prior[2] = {2, 2};
  double rho_step = 0.3;
  arma::vec rho_ind_mean;                 // the joint independence proposal, or empty
  arma::mat rho_ind_cov, rho_ind_chol;
  int rho_acc = 0, rho_tried = 0;  // of the running iteration (the walk on atanh rho)
  // The Brownian transition plus likelihood ratio of the paths under the
  // state each diffusion move left (its current or its proposed state's,
  // as computed there), so that the next such move in the iteration need not
  // score its current state again; `path_terms_kept` says it is set.
  double path_terms[2] = {0, 0};
  double path_terms_state = 0;
  bool path_terms_kept = false;

  // Records of the running iteration.
  std::vector<int> path_acc, point_acc;  // per interval, per latent time (all series)
  bool paths_moved = true;               // the path moves ran (not replaced by the ridge move)
  int diff_acc = 0, drift_acc = 0, diff_nc_acc = 0, diff_ind_acc = 0;
  long block_acc = 0, block_tried = 0;  // of the running iteration
  unsigned parity = 0;                  // which window partition runs

  // Scratch of the moves, per worker thread (work[worker_index]).
  std::vector<MoveScratch> work;

  // A run on streams of its own (stream.h): the chain's seed, the number of
  // the running iteration over all runs, and the threads. Off (R's
  // generator, one thread, the moves in their serial order) for Estfun and
  // for runs not given a seed.
  bool streams = false;
  std::uint64_t seed = 0;
  std::uint64_t iteration = 0;
  unsigned threads = 1;
  std::unique_ptr<WorkerPool> pool;
  // Every series cut into stretches of `unit_times` times; the path units
  // of each colour (the even and the odd stretches of every series) run in
  // parallel, the colours one after the other; sums run over `sum_units`
  // (longer stretches), added in their order.
  arma::uword unit_times = 0;
  std::vector<WorkUnit> units[2], sum_units;
  std::vector<double> unit_sums;  // one per sum unit
  std::vector<arma::mat> unit_P;  // the drift statistics per sum unit
  std::vector<arma::vec> unit_g;
  std::vector<arma::uword> interval_offset, latent_offset;  // per series, in the records
  arma::mat diff_nc_prop_cov;
  bool diff_independent = false;   // the non-centred move with an independence proposal
  arma::mat diff_ind_prop_cov;
  arma::vec diff_ind_prop_mean;  // 2, log scale
  arma::mat diff_ind_prop_chol;
  arma::mat drift_prop_chol, diff_prop_chol, diff_nc_prop_chol, drift_prior_prec,
      drift_prior_shift;
};

inline MoveScratch& scratch(SeriesState& st) { return st.work[worker_index]; }

// Segment moves, latent moves and the path refresh of series s; the offsets
// give the positions of its intervals and latent times in the records.
void update_series_path(SeriesState& st, arma::uword s, arma::uword interval_offset,
                        arma::uword latent_offset);
void update_series_drift(SeriesState& st);
void update_series_diffusion(SeriesState& st);
// The sigma move with the latent values held on the standardized scale, by a
// random walk or (indep) by the independence proposal; runs from st.sigma_new
// (what the moves before it left) and writes it.
void update_series_diffusion_noncentred(SeriesState& st, bool indep);
// The moves of rho (move_rho.cpp), with correlated Brownian motions and rho
// free; run from st.sigma_new and write st.sigma_new[2].
void update_rho(SeriesState& st);

// Every row of std_obs from obs under the current coefficients, then every
// segment of the path.
void refresh_series_path(const SeriesState& st, SeriesPath& sp);

// Log likelihood ratio of the whole path of a series.
double series_radon(const SeriesState& st, const SeriesPath& sp, const arma::mat& y,
                    const double* theta, const double* sigma);

}  // namespace kesol

#endif
