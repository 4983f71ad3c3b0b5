// Set-up of a sampler run. The checks come in a fixed order, so that of
// several faults the same one is always reported, and all come before the
// first draw.
#include "sampler_setup.h"

#include "bridge.h"
#include "frame.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kesol {

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

std::string num(double x) {
  std::ostringstream s;
  s << x;
  return s.str();
}

void select_model(SamplerState& st, const std::string& model) {
  // The model comes first because p, set here, fixes how many columns set_start reads and where
  // the diffusion indices begin in the fixed table.
  require_known_model(model, false);
  st.model = model_from_name(model);
  st.model_name = model;
  st.cir = st.model == Model::CIR;
  st.p = static_cast<arma::uword>(param_count(st.model));
}

// Sizes, counts and correlations; the latent settings only when one
// coordinate is observed.
void check_run_settings(SamplerState& st, const SamplerSettings& s) {
  const arma::mat& obs = s.observations;
  if (obs.n_rows < 2) refuse("observations: at least 2 rows are needed, got " + std::to_string(obs.n_rows));
  if (obs.n_cols < 1 || obs.n_cols > 2) {
    refuse("observations: one or two columns are needed, got " + std::to_string(obs.n_cols));
  }
  const int m = s.points_per_interval;
  if (m < 2) refuse("pointsPerInterval must be at least 2, got " + std::to_string(m));
  if (s.num_iter < 0) refuse("numIter must not be negative, got " + std::to_string(s.num_iter));
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too.
  if (!(s.path_corr >= -1 && s.path_corr <= 1)) {
    refuse("pathCorr must lie in [-1, 1], got " + num(s.path_corr));
  }
  // fill_observations reads this flag, so these checks must run before it.
  st.both_observed = obs.n_cols == 2;
  if (!st.both_observed) {
    if (!(s.point_corr >= -1 && s.point_corr <= 1)) {
      refuse("pointCorr must lie in [-1, 1], got " + num(s.point_corr));
    }
    if (!(s.latent_start_var > 0)) {
      refuse("latentStartVar must be positive, got " + num(s.latent_start_var));
    }
  }
}

// Observations, completed with the starting values of the second coordinate.
void fill_observations(SamplerState& st, const arma::mat& observations,
                       const arma::mat& latentInit, int m) {
  const arma::uword n = observations.n_rows;
  st.n = n;
  st.m = static_cast<arma::uword>(m);
  // Neighbouring intervals share their end row, so each adds m - 1 rows and one more closes the
  // path: n = 5 and m = 4 give 4 * 3 + 1 = 13.
  st.L = (n - 1) * (st.m - 1) + 1;
  st.obs.set_size(n, 2);
  st.obs.col(0) = observations.col(0);
  if (st.both_observed) {
    // The second column has three sources: the data when it is observed, a latentInit with one row
    // per observation, or else the first element of latentInit repeated for every time. An empty
    // latentInit fails.
    st.obs.col(1) = observations.col(1);
  } else if (latentInit.n_rows == n) {
    if (latentInit.n_cols != 1) stop_size("matrix multiplication", n, 1 + latentInit.n_cols, 2, 2);
    st.obs.col(1) = latentInit.col(0);
  } else {
    if (latentInit.n_elem == 0) stop_bounds("Mat::operator(): index out of bounds");
    st.obs.col(1).fill(latentInit(0, 0));
  }
}

void set_start(SamplerState& st, const arma::mat& init) {
  // Row 0 of init holds the p drift values, then sigma1 and sigma2, hence at least p + 2 columns;
  // further rows and columns are not read.
  if (init.n_rows < 1 || init.n_cols < st.p + 2) {
    stop_bounds("Mat::operator(): index out of bounds");
  }
  st.theta.set_size(1, st.p);
  for (arma::uword k = 0; k < st.p; ++k) st.theta(0, k) = init(0, k);
  st.sigma[0] = init(0, st.p);
  st.sigma[1] = init(0, st.p + 1);
}

void add_fixed_diff(SamplerState& st, double pos, double value) {
  // The position is tested while still a double, because converting a negative or NaN value to an
  // unsigned index would be undefined. The negated form catches NaN.
  if (!(pos >= 0 && pos < 2)) stop_bounds("Mat::operator(): index out of bounds");
  if (!(value > 0)) {
    refuse("fixedParams: a fixed diffusion coefficient must be positive, got " + num(value));
  }
  st.fixed_diff.push_back({static_cast<arma::uword>(pos), value});
}

void add_fixed_drift(SamplerState& st, double pos, double value) {
  if (!(pos >= 0 && pos < static_cast<double>(st.p))) {
    stop_bounds("Mat::operator(): index out of bounds");
  }
  st.fixed_drift.push_back({static_cast<arma::uword>(pos), value});
}

// Estfun's table: one column per fixed parameter (index counted from 1 over
// theta_1..theta_p, sigma1, sigma2; value; kind 1 = drift, 2 = diffusion). A
// block counts as fixed when its last possible column, with drift columns
// first and diffusion columns last, has that block's kind.
void read_fixed_table(SamplerState& st, const arma::mat& fixed) {
  // A table without exactly three rows means that nothing is fixed; both free flags keep their
  // default of true.
  if (fixed.n_rows != 3) return;
  const arma::uword K = fixed.n_cols;
  for (arma::uword c = 0; c < K; ++c) {
    const double index = fixed(0, c), value = fixed(1, c), kind = fixed(2, c);
    if (kind == 1) {
      add_fixed_drift(st, std::trunc(index - 1), value);
    } else if (kind == 2) {
      // Diffusion indices follow the p drift indices: with p = 3, index 4 becomes position 0
      // (sigma1) and index 5 position 1 (sigma2).
      add_fixed_diff(st, std::trunc(index - 1 - static_cast<double>(st.p)), value);
    }
  }
  // With p = 3 the drift block is fixed only if column 2 has kind 1; with fewer drift columns it
  // stays free, and the listed values are still kept in fixed_drift. Testing K first keeps the
  // column index inside the table.
  st.drift_free = !(K >= st.p && fixed(2, st.p - 1) == 1);
  // Two diffusion columns at the end put kind 2 at K - 2. If only one coefficient is fixed, that
  // column belongs to the drift or does not exist, so the block stays free.
  st.diff_free = !(K >= 2 && fixed(2, K - 2) == 2);
}

void read_fixed(SamplerState& st, const FixedParams& fixed) {
  for (const FixedValue& f : fixed.drift) add_fixed_drift(st, static_cast<double>(f.index), f.value);
  for (const FixedValue& f : fixed.diff) add_fixed_diff(st, static_cast<double>(f.index), f.value);
  st.drift_free = fixed.drift_free;
  st.diff_free = fixed.diff_free;
}

void allocate(SamplerState& st) {
  const arma::uword m = st.m, L = st.L, n = st.n;
  st.w.resize(m);
  for (arma::uword k = 0; k < m; ++k) {
    // Weights run from 0 to 1 over the segment: m = 5 gives 0, 0.25, 0.5, 0.75, 1. The earlier
    // check that m is at least 2 keeps the divisor above zero.
    st.w[k] = static_cast<double>(k) / static_cast<double>(m - 1);
  }
  st.std_obs.zeros(n, 2);
  st.noise.zeros(L, 2);
  st.path.zeros(L, 2);
  st.bridge.zeros(m, 2);
  st.bridge_z.zeros(m - 1, 2);
  st.prop_noise.zeros(m, 2);
  // Room for two neighbouring segments of m rows that share their middle row.
  st.prop_path.zeros(2 * m - 1, 2);
  st.path_acc.assign(n - 1, 0);
  st.point_acc.assign(n, 0);
  if (st.diff_free) {
    st.scratch.zeros(n);
    st.prop_obs.zeros(n, 2);
    st.prop_full.zeros(L, 2);
  }
  if (st.drift_free && st.drift_method != 2) st.x_path.zeros(L, 2);
  // Gives theta_new its size and starting values before the first iteration; the sampler swaps it
  // with theta at the end of each one.
  st.theta_new = st.theta;
}

}  // namespace

void set_up(SamplerState& st, SamplerSettings s) {
  select_model(st, s.model);
  check_run_settings(st, s);
  fill_observations(st, s.observations, s.latent_init, s.points_per_interval);
  set_start(st, s.init);
  if (s.fixed_table) {
    read_fixed_table(st, *s.fixed_table);
  } else {
    read_fixed(st, s.fixed);
  }
  // Fixed values replace the starting values from init, so this must come after set_start and
  // before allocate copies theta into theta_new.
  for (const FixedValue& f : st.fixed_drift) st.theta(0, f.index) = f.value;
  for (const FixedValue& f : st.fixed_diff) st.sigma[f.index] = f.value;
  if (st.drift_free && (s.drift_method < 0 || s.drift_method > 2)) {
    refuse("driftMethod must be 0, 1 or 2, got " + std::to_string(s.drift_method));
  }
  st.drift_method = s.drift_method;

  st.delta = s.obs_spacing;
  // m points span m - 1 steps: a spacing of 1 with m = 5 gives a step of 0.25.
  st.dt = s.obs_spacing / static_cast<double>(st.m - 1);
  st.latent_mean = s.latent_start_mean;
  st.latent_var = s.latent_start_var;
  st.path_corr = s.path_corr;
  st.point_corr = s.point_corr;
  st.diff_prior_mean = std::move(s.diff_prior_mean);
  st.diff_prior_cov = std::move(s.diff_prior_cov);
  st.diff_prop_cov = std::move(s.diff_prop_cov);
  st.drift_prior_mean = std::move(s.drift_prior_mean);
  st.drift_prior_cov = std::move(s.drift_prior_cov);
  st.drift_prop_cov = std::move(s.drift_prop_cov);
  allocate(st);
}

void start_path(SamplerState& st) {
  standardize_rows(st.obs, st.std_obs, 0, st.n - 1, st.sigma, st.cir);
  for (arma::uword i = 0; i + 1 < st.n; ++i) {
    standard_bridge_into(st.bridge, st.bridge_z, st.m, st.delta);
    // The row range includes both ends and so has m rows. The last row of one segment is the first
    // of the next and is written by both.
    st.noise.rows(st.row_of_obs(i), st.row_of_obs(i + 1)) = st.bridge;
    rebuild_path_segment(st, i);
  }
}

}  // namespace kesol
