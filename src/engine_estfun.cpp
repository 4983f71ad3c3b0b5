// Estfun's sampler on the engine. Its checks come in a fixed order, so that
// of several faults the same one is always reported, and all come before the
// first draw. The engine then runs one series on the uniform grid of the
// observations with the centred moves only (Estfun's updates in Estfun's
// order, which on such a grid is Estfun's arithmetic to the last bit), and
// the states and acceptance records of every iteration are kept here.
#include "engine_estfun.h"

#include "engine_state.h"
#include "frame.h"

#include <algorithm>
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

// What the checks found: sizes, flags and the decoded settings.
struct Checked {
  arma::uword p = 0, n = 0;
  bool both_observed = false;
  arma::mat obs;  // n x 2, column 1 the starting values when it is not observed
  arma::rowvec theta;
  double sigma[2] = {1, 1};
  FixedParams fixed;
};

// Sizes, counts and correlations; the latent settings only when one
// coordinate is observed.
void check_run_settings(Checked& c, const SamplerSettings& s) {
  const arma::mat& obs = s.observations;
  if (obs.n_rows < 2) refuse("observations: at least 2 rows are needed, got " + std::to_string(obs.n_rows));
  if (obs.n_cols < 1 || obs.n_cols > 2) {
    refuse("observations: one or two columns are needed, got " + std::to_string(obs.n_cols));
  }
  const int m = s.points_per_interval;
  if (m < 2) refuse("pointsPerInterval must be at least 2, got " + std::to_string(m));
  if (s.num_iter < 0) refuse("numIter must not be negative, got " + std::to_string(s.num_iter));
  if (!(s.path_corr >= -1 && s.path_corr <= 1)) {
    refuse("pathCorr must lie in [-1, 1], got " + num(s.path_corr));
  }
  c.both_observed = obs.n_cols == 2;
  if (!c.both_observed) {
    if (!(s.point_corr >= -1 && s.point_corr <= 1)) {
      refuse("pointCorr must lie in [-1, 1], got " + num(s.point_corr));
    }
    if (!(s.latent_start_var > 0)) {
      refuse("latentStartVar must be positive, got " + num(s.latent_start_var));
    }
  }
}

// Observations, completed with the starting values of the second coordinate.
void fill_observations(Checked& c, const arma::mat& observations, const arma::mat& latentInit) {
  const arma::uword n = observations.n_rows;
  c.n = n;
  c.obs.set_size(n, 2);
  c.obs.col(0) = observations.col(0);
  if (c.both_observed) {
    c.obs.col(1) = observations.col(1);
  } else if (latentInit.n_rows == n) {
    if (latentInit.n_cols != 1) stop_size("matrix multiplication", n, 1 + latentInit.n_cols, 2, 2);
    c.obs.col(1) = latentInit.col(0);
  } else {
    if (latentInit.n_elem == 0) stop_bounds("Mat::operator(): index out of bounds");
    c.obs.col(1).fill(latentInit(0, 0));
  }
}

void set_start(Checked& c, const arma::mat& init) {
  if (init.n_rows < 1 || init.n_cols < c.p + 2) {
    stop_bounds("Mat::operator(): index out of bounds");
  }
  c.theta.set_size(c.p);
  for (arma::uword k = 0; k < c.p; ++k) c.theta(k) = init(0, k);
  c.sigma[0] = init(0, c.p);
  c.sigma[1] = init(0, c.p + 1);
}

void add_fixed_diff(Checked& c, double pos, double value) {
  if (!(pos >= 0 && pos < 2)) stop_bounds("Mat::operator(): index out of bounds");
  if (!(value > 0)) {
    refuse("fixedParams: a fixed diffusion coefficient must be positive, got " + num(value));
  }
  c.fixed.diff.push_back({static_cast<arma::uword>(pos), value});
}

void add_fixed_drift(Checked& c, double pos, double value) {
  if (!(pos >= 0 && pos < static_cast<double>(c.p))) {
    stop_bounds("Mat::operator(): index out of bounds");
  }
  c.fixed.drift.push_back({static_cast<arma::uword>(pos), value});
}

// Estfun's table: one column per fixed parameter (index counted from 1 over
// theta_1..theta_p, sigma1, sigma2; value; kind 1 = drift, 2 = diffusion). A
// block counts as fixed when its last possible column, with drift columns
// first and diffusion columns last, has that block's kind.
void read_fixed_table(Checked& c, const arma::mat& fixed) {
  if (fixed.n_rows != 3) return;
  const arma::uword K = fixed.n_cols;
  for (arma::uword j = 0; j < K; ++j) {
    const double index = fixed(0, j), value = fixed(1, j), kind = fixed(2, j);
    if (kind == 1) {
      add_fixed_drift(c, std::trunc(index - 1), value);
    } else if (kind == 2) {
      add_fixed_diff(c, std::trunc(index - 1 - static_cast<double>(c.p)), value);
    }
  }
  c.fixed.drift_free = !(K >= c.p && fixed(2, c.p - 1) == 1);
  c.fixed.diff_free = !(K >= 2 && fixed(2, K - 2) == 2);
}

void read_fixed(Checked& c, const FixedParams& fixed) {
  for (const FixedValue& f : fixed.drift) add_fixed_drift(c, static_cast<double>(f.index), f.value);
  for (const FixedValue& f : fixed.diff) add_fixed_diff(c, static_cast<double>(f.index), f.value);
  c.fixed.drift_free = fixed.drift_free;
  c.fixed.diff_free = fixed.diff_free;
}

Checked check_settings(const SamplerSettings& s) {
  Checked c;
  require_known_model(s.model, false);
  c.p = static_cast<arma::uword>(param_count(model_from_name(s.model)));
  check_run_settings(c, s);
  fill_observations(c, s.observations, s.latent_init);
  set_start(c, s.init);
  if (s.fixed_table) {
    read_fixed_table(c, *s.fixed_table);
  } else {
    read_fixed(c, s.fixed);
  }
  if (c.fixed.drift_free && (s.drift_method < 0 || s.drift_method > 2)) {
    refuse("driftMethod must be 0, 1 or 2, got " + std::to_string(s.drift_method));
  }
  return c;
}

// The engine's problem: one series on the uniform grid, the second
// coordinate missing at every time when it is not observed, the centred
// moves only, and no records kept by the engine (all iterations are its
// burn-in): Estfun's records are kept by the observer.
SeriesProblem engine_problem(SamplerSettings& s, const Checked& c) {
  const arma::uword n = c.n;
  SeriesProblem pb;
  SeriesInput in;
  in.delta.assign(n - 1, s.obs_spacing);
  in.points.assign(n - 1, static_cast<arma::uword>(s.points_per_interval));
  in.values = c.obs;
  in.observed.ones(n, 2);
  if (!c.both_observed) in.observed.col(1).zeros();
  in.init = c.obs;
  pb.series.push_back(std::move(in));
  pb.model = s.model;
  pb.theta = c.theta;
  pb.sigma[0] = c.sigma[0];
  pb.sigma[1] = c.sigma[1];
  for (const FixedValue& f : c.fixed.drift) {
    pb.fixed_index.push_back(f.index);
    pb.fixed_value.push_back(f.value);
  }
  for (const FixedValue& f : c.fixed.diff) {
    pb.fixed_index.push_back(c.p + f.index);
    pb.fixed_value.push_back(f.value);
  }
  pb.drift_method = s.drift_method;
  pb.drift_prior_mean = std::move(s.drift_prior_mean);
  pb.drift_prior_cov = std::move(s.drift_prior_cov);
  pb.drift_prop_cov = std::move(s.drift_prop_cov);
  pb.diff_prior_mean = std::move(s.diff_prior_mean);
  pb.diff_prior_cov = std::move(s.diff_prior_cov);
  pb.diff_prop_cov = std::move(s.diff_prop_cov);
  pb.path_corr = s.path_corr;
  // The latent settings are read only when one coordinate is observed.
  pb.point_corr = c.both_observed ? 0 : s.point_corr;
  pb.start_mean[1] = s.latent_start_mean;
  pb.start_var[1] = c.both_observed ? 1 : s.latent_start_var;
  pb.centred_sigma = true;
  pb.iter = s.num_iter;
  pb.thin = 1;
  pb.burnin = s.num_iter;
  pb.keep_latent = SeriesProblem::KeepLatent::none;
  pb.estfun = EstfunRules{c.fixed.drift_free, c.fixed.diff_free, nullptr};
  return pb;
}

// Which states (0 .. N) and iteration records (0 .. N - 1) are kept; see
// RunControl for the two policies.
class KeepPolicy {
 public:
  KeepPolicy(int N, int keep_step) {
    const arma::uword n = static_cast<arma::uword>(N);
    if (keep_step > 0) {
      step_ = static_cast<arma::uword>(keep_step);
      states_ = n / step_ + 1;
      iters_ = n >= 1 ? (n - 1) / step_ + 1 : 0;
    } else if (N <= 10000) {
      states_ = n + 1;
      iters_ = n;
    } else {
      step_ = 10;
      const double M = std::min(std::floor(N / 10.0) - 1, 9999.0);
      states_ = iters_ = static_cast<arma::uword>(M);
    }
  }
  arma::uword states() const { return states_; }
  arma::uword iterations() const { return iters_; }
  // Slot of state `s` (or of iteration `t`) in the kept records, or -1.
  long state_slot(arma::uword s) const { return slot(s, states_); }
  long iteration_slot(arma::uword t) const { return slot(t, iters_); }

 private:
  long slot(arma::uword idx, arma::uword count) const {
    if (idx % step_ != 0) return -1;
    const arma::uword k = idx / step_;
    return k < count ? static_cast<long>(k) : -1;
  }
  arma::uword step_ = 1;
  arma::uword states_ = 0, iters_ = 0;
};

// Owns the kept records of a run, sized once from the checked settings.
class EstfunRecorder {
 public:
  EstfunRecorder(const Checked& c, int drift_method, const KeepPolicy& keep) : keep_(keep) {
    const arma::uword n = c.n, p = c.p;
    const arma::uword states = keep.states(), iters = keep.iterations();
    rec_.p = p;
    rec_.both_observed = c.both_observed;
    rec_.drift_free = c.fixed.drift_free;
    rec_.diff_free = c.fixed.diff_free;
    rec_.random_walk = c.fixed.drift_free && drift_method == 2;
    rec_.states.set_size(states, p + 2);
    rec_.latent.set_size(n, c.both_observed ? 0 : states);
    rec_.path_acc.set_size(n - 1, iters);
    rec_.point_acc.set_size(n, c.both_observed ? 0 : iters);
    rec_.diff_acc.set_size(rec_.diff_free ? iters : 0, 1);
    rec_.drift_acc.set_size(rec_.random_walk ? iters : 0, 1);
  }

  // After the set-up (t = 0) and after iteration t: state t and the
  // acceptance records of iteration t - 1 (counted from 0).
  void observe(const SeriesState& st, int t) {
    if (t > 0) record_iteration(st, static_cast<arma::uword>(t - 1));
    record_state(st, static_cast<arma::uword>(t));
  }

  RunRecord take() { return std::move(rec_); }

 private:
  void record_state(const SeriesState& st, arma::uword s) {
    const long c = keep_.state_slot(s);
    if (c < 0) return;
    const arma::uword p = rec_.p;
    for (arma::uword k = 0; k < p; ++k) rec_.states(c, k) = st.theta(0, k);
    rec_.states(c, p) = st.sigma[0];
    rec_.states(c, p + 1) = st.sigma[1];
    if (!rec_.both_observed) rec_.latent.col(c) = st.series[0].obs.col(1);
  }

  // Every time has a latent value when one coordinate is observed, so the
  // engine's record of latent time k is that of observation k.
  void record_iteration(const SeriesState& st, arma::uword t) {
    const long c = keep_.iteration_slot(t);
    if (c < 0) return;
    const arma::uword n = rec_.path_acc.n_rows + 1;
    for (arma::uword i = 0; i + 1 < n; ++i) rec_.path_acc(i, c) = st.path_acc[i];
    if (!rec_.both_observed) {
      for (arma::uword j = 0; j < n; ++j) rec_.point_acc(j, c) = st.point_acc[j];
    }
    if (rec_.diff_free) rec_.diff_acc(c, 0) = st.diff_acc;
    if (rec_.random_walk) rec_.drift_acc(c, 0) = st.drift_acc;
  }

  KeepPolicy keep_;
  RunRecord rec_;
};

// Estfun's record: the kept records, with 1 x 1 zero placeholders for the
// drift, the coefficients, their acceptances and the latent coordinate when
// they are not updated or there is none.
KESOL estfun_record(RunRecord rec) {
  const arma::uword p = rec.p;
  KESOL out;
  out.flag = rec.both_observed;
  out.PathAcc = std::move(rec.path_acc);
  if (rec.drift_free) {
    out.Drift = rec.states.cols(0, p - 1);
  } else {
    out.Drift.zeros(1, 1);
  }
  if (rec.diff_free) {
    out.Diff = rec.states.cols(p, p + 1);
    out.DiffAcc = std::move(rec.diff_acc);
  } else {
    out.Diff.zeros(1, 1);
    out.DiffAcc.zeros(1, 1);
  }
  rec.states.reset();
  if (rec.random_walk) out.DriftAcc = std::move(rec.drift_acc);
  if (rec.both_observed) {
    out.PathAccPoints.zeros(1, 1);
    out.LatentPath.zeros(1, 1);
  } else {
    out.PathAccPoints = std::move(rec.point_acc);
    out.LatentPath = std::move(rec.latent);
  }
  return out;
}

}  // namespace

RunRecord run_estfun(SamplerSettings settings, const RunControl& control) {
  const Checked c = check_settings(settings);
  EstfunRecorder recorder(c, settings.drift_method,
                          KeepPolicy(settings.num_iter, control.keep_step));
  SeriesProblem pb = engine_problem(settings, c);
  pb.estfun->observe = [&recorder](const SeriesState& st, int t) { recorder.observe(st, t); };
  SeriesResult res = sample_series(std::move(pb), control);
  // A run stopped early (an interrupt, a time limit, an error in a move)
  // returns nothing: its cause is raised as it came.
  if (res.stop) std::rethrow_exception(res.stop);
  return recorder.take();
}

KESOL maincode(arma::mat observations, double obsSpacing, arma::mat initValues,
               int pointsPerInterval, int numIter, arma::mat fixedParams,
               arma::mat diffPriorMean, arma::mat diffPriorCov, arma::mat diffPropCov,
               arma::mat latentInit, std::string model, arma::mat driftPriorMean,
               arma::mat driftPriorCov, arma::mat driftPropCov, int driftMethod,
               double latentStartMean, double latentStartVar, double pathCorr,
               double pointCorr, const RunControl& control) {
  SamplerSettings s;
  s.observations = std::move(observations);
  s.obs_spacing = obsSpacing;
  s.init = std::move(initValues);
  s.points_per_interval = pointsPerInterval;
  s.num_iter = numIter;
  s.fixed_table = std::move(fixedParams);
  s.diff_prior_mean = std::move(diffPriorMean);
  s.diff_prior_cov = std::move(diffPriorCov);
  s.diff_prop_cov = std::move(diffPropCov);
  s.latent_init = std::move(latentInit);
  s.model = std::move(model);
  s.drift_prior_mean = std::move(driftPriorMean);
  s.drift_prior_cov = std::move(driftPriorCov);
  s.drift_prop_cov = std::move(driftPropCov);
  s.drift_method = driftMethod;
  s.latent_start_mean = latentStartMean;
  s.latent_start_var = latentStartVar;
  s.path_corr = pathCorr;
  s.point_corr = pointCorr;
  return estfun_record(run_estfun(std::move(s), control));
}

}  // namespace kesol
