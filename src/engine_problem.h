// The sampler engine's problem and result: several series sharing all
// parameters, each observed at its own increasing times, with any coordinate
// missing at any time. Missing values are latent and sampled with the path
// between observations.
#ifndef KESOL_ENGINE_PROBLEM_H
#define KESOL_ENGINE_PROBLEM_H

#include "drift_models.h"
#include "engine_control.h"
#include "kesol_arma.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesol {

struct SeriesState;

// Fixed parameter: 0-based position among theta_1..theta_p (drift) or among
// sigma1, sigma2 (diffusion), and its value.
struct FixedValue {
  arma::uword index;
  double value;
};

// Estfun's rules for a run: its own choice of the blocks that are updated
// (from its table of fixed parameters), no refusal of what Estfun does not
// refuse (such faults surface where a move first reads the setting), no
// finiteness check of the states, and its own records, kept by `observe`
// after the set-up (t = 0) and after every iteration t.
struct EstfunRules {
  bool drift_free = true, diff_free = true;
  std::function<void(const SeriesState&, int)> observe;
};

// One series: n observation times, given through the n - 1 interval lengths.
struct SeriesInput {
  std::vector<double> delta;        // interval lengths, all > 0
  std::vector<arma::uword> points;  // grid points per interval, both ends counted, >= 2
  arma::mat values;                 // n x 2; entries not observed are ignored
  arma::Mat<int> observed;          // n x 2, 1 observed, 0 missing
  arma::mat init;                   // n x 2, starting values of the missing entries
  arma::mat ref;                    // n x 2 or empty (zeros): reference of the missing entries in the non-centred sigma move
  arma::mat noise;                  // L x 2 bridge noise to start from (a continued run), or empty: drawn afresh
  // n x 2 or empty: 1 where `values` holds a measurement with error of an
  // entry that is not observed exactly (the state there is then unknown).
  arma::Mat<int> measured;
};

// Observations with error: y = x + e, e ~ N(0, tau_d^2), per coordinate d
// measured somewhere; tau_d known, or free with a half-normal prior of
// scale `prior_scale[d]` on tau_d.
struct MeasurementSettings {
  double tau[2] = {0, 0};          // known values, or the start of the free ones
  bool free[2] = {false, false};
  double prior_scale[2] = {1, 1};
  // Per coordinate, the step sd of the non-centred move's random walk (on
  // the logit of the noise's share of the increments' spread, or on log
  // tau_d when sigma_d is fixed).
  double step[2] = {1, 1};
};

struct SeriesProblem {
  std::vector<SeriesInput> series;
  std::string model;                      // a catalogue model, or
  std::shared_ptr<const UserDrift> drift;  // a user's drift (constant diffusion)
  arma::rowvec theta;  // start, p values
  double sigma[2] = {1, 1};
  std::vector<arma::uword> fixed_index;  // 0-based over theta_1..theta_p, sigma1, sigma2
  std::vector<double> fixed_value;
  int drift_method = 1;  // 0 flat, 1 conjugate, 2 random walk
  arma::mat drift_prior_mean, drift_prior_cov, drift_prop_cov;  // 1 x p, p x p, p x p
  arma::mat diff_prior_mean, diff_prior_cov, diff_prop_cov;     // 1 x 2, 2 x 2, 2 x 2
  double path_corr = 0.5, point_corr = 0.5;
  double start_mean[2] = {0, 0}, start_var[2] = {100, 100};
  // Further moves (all off: Estfun's moves only).
  bool centred_sigma = true;      // the sigma move with latent values fixed on the original scale
  bool noncentred_sigma = false;  // the sigma move with latent values fixed on the standardized scale
  arma::mat diff_nc_prop_cov;     // 2 x 2, its random walk on log sigma
  bool independent_sigma = false;  // the same move with an independence proposal N(mean, cov)
  arma::mat diff_ind_prop_cov;     // 2 x 2
  arma::vec diff_ind_prop_mean;    // 2, log sigma
  int block_size = 0;             // > 0: joint moves of a coordinate's latent values, windows of this many times
  double block_corr = 0.5;        // share of the current deviation kept by those moves
  double end_corr = 0;            // share kept by the moves at a series' first and last time (0: independent)
  // The collapsing kernel: translation, scaling and sign flip of a coordinate
  // hidden at every time of some series, with the drift integrated out
  // (move_hidden.h), and the drift conditional in information form.
  bool hidden_moves = false;
  bool precision_drift = false;
  // The block move of a hidden coordinate (move_hidden_block.h).
  bool hidden_block = false;
  // Grid rows of the whole run beyond which the block move does not run (0:
  // no limit): its filter runs on one thread and would hold back the threads
  // that share the path's work of longer data.
  int hidden_block_rows = 0;
  double hidden_shift_width = 3;  // slice width of the translation, in units of that sigma
  double hidden_scale_width = 1;  // slice width of the log scale
  // A run on streams of its own (stream.h), keyed by this seed and the
  // iteration number, with `threads` threads (> 1 only on streams): its
  // draws are the same for any number of threads. Off: every draw from R's
  // generator, in the moves' serial order.
  bool streams = false;
  std::uint64_t seed = 0;
  int threads = 1;
  int unit_times = 32;  // times per path unit (at least twice a block window plus 4)
  // Grid points of the paths per thread below which a run takes fewer
  // threads than asked (see set_units); it changes no draw.
  int thread_min_rows = 4096;
  // On streams, the path moves before "OU"'s ridge move even where it draws
  // the path anew (their work then lost): the tests' check that skipping
  // them changes no draw.
  bool path_before_ridge = false;
  int iter = 0;
  int thin = 1;    // states (and records) s with s % thin == 0 and s > burnin are kept
  int burnin = 0;
  // Iterations a continued run has done before: its states are numbered
  // from first_iter + 1 on, for thinning, burn-in and the block partitions.
  int first_iter = 0;
  // > 0: also keep the parameters of the states s % warmup_thin == 0, s <= burnin
  int warmup_thin = 0;
  // What is kept of the latent values at the kept states: all of them, their
  // running summary (mean, sd and quantile markers for `summary_probs`), or
  // nothing (only the last state, to continue from).
  enum class KeepLatent { all, summary, none } keep_latent = KeepLatent::all;
  std::vector<double> summary_probs;
  // Memory for the kept latent draws (rows x cols, column-major) from the
  // caller, who then owns the record: it is written there, never copied.
  std::function<double*(arma::uword rows, arma::uword cols)> latent_memory;
  MeasurementSettings measurement;
  // Correlated Brownian motions: the diffusion factor is the lower Cholesky
  // factor of [s1^2, rho s1 s2; rho s1 s2, s2^2]. `rho` is the start (or the
  // fixed value); free, it has the prior of a scaled Beta(a, b) on (-1, 1)
  // and a random walk of sd `rho_step` on atanh(rho) (move_rho.cpp).
  bool correlated = false;
  double rho = 0;
  bool rho_free = false;
  double rho_prior[2] = {2, 2};
  double rho_step = 0.3;
  // An independence proposal N(mean, cov) of (log sigma1, log sigma2,
  // atanh rho), fitted to pilot draws; empty: none.
  arma::vec rho_ind_mean;
  arma::mat rho_ind_cov;
  // Set for Estfun's runs only.
  std::optional<EstfunRules> estfun;
};

struct SeriesResult {
  arma::mat theta;   // kept states x p (empty when the drift is fixed)
  arma::mat sigma;   // kept states x 2 (empty when both coefficients are fixed)
  arma::mat latent;  // kept states x missing values (series, time, x1 before x2)
  arma::uword kept_rows = 0;  // rows of the records filled (fewer for a run stopped early)
  std::vector<int> path_acc;   // accepted moves per interval after the burn-in
  std::vector<int> point_acc;  // per (series, time) with a missing value
  std::vector<int> diff_acc, drift_acc;  // 0/1 per kept iteration
  std::vector<int> diff_nc_acc, diff_ind_acc;  // 0/1 per kept iteration, non-centred sigma moves
  long block_acc = 0, block_tried = 0;   // block moves after the burn-in
  int counted_iter = 0;                  // iterations after the burn-in
  int path_iter = 0;                     // of those, the ones where the path moves ran
  // The state after the last iteration, to continue a run from.
  arma::rowvec final_theta;
  double final_sigma[2] = {1, 1};
  arma::rowvec final_latent;
  // ... and the bridge noise of every series (L x 2 each): with the state
  // above and the generator's state it continues the run draw for draw
  // (SeriesInput::noise, SeriesProblem::first_iter). A move that carries
  // state of its own from one iteration to the next must be exported here
  // and taken back there too; tests/testthat/test-continue.R checks that a
  // continued run has the draws of one longer run.
  std::vector<arma::mat> final_noise;
  // Measurement error: tau per kept state (kept x 2, empty when no tau is
  // free), the last tau, and the non-centred tau moves after the burn-in.
  arma::mat tau;
  double final_tau[2] = {0, 0};
  long tau_acc[2] = {0, 0}, tau_tried[2] = {0, 0};
  // Correlated runs with rho free: rho per kept state and burn-in state, the
  // last rho, and the rho moves after the burn-in (accepted, tried).
  arma::vec rho, warmup_rho;
  double final_rho = 0;
  long rho_acc = 0, rho_tried = 0;
  bool rho_free = false;
  arma::mat warmup_theta, warmup_sigma;  // kept burn-in states with warmup_thin
  arma::uword warmup_rows = 0;
  bool drift_free = true, diff_free = true, drift_recorded = false;
  // With KeepLatent::summary: per missing value, over the kept states.
  bool summarized = false;
  arma::uword summary_count = 0;
  arma::vec latent_mean, latent_sd;
  arma::mat latent_markers;  // missing values x (5 * probs), see QuantileSketch
  // A run stopped early (an interrupt, a time limit, an error of R code it
  // called, or an error in a move) keeps what it recorded up to then.
  int done_iter = 0;          // iterations completed
  long drift_rescaled = 0;    // drift updates whose precision was badly scaled
  std::exception_ptr stop;    // why it stopped; null for a whole run
  std::string stop_move;      // the move that failed, for an error in a move
  unsigned threads_used = 1;  // the threads the run took (at most those asked)
};

// A state that is not finite: the run stops with what it kept before it.
class nonfinite_state : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

SeriesResult sample_series(SeriesProblem problem, const RunControl& control = RunControl());

}  // namespace kesol

#endif
