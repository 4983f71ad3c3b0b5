// The general sampler: set-up of the series, the iteration loop and the
// recorder of what a run keeps.
#include "series_sampler.h"

#include "bridge.h"
#include "frame.h"
#include "heartbeat.h"
#include "move_hidden.h"
#include "quantile_sketch.h"
#include "series_state.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kesol {

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// Validates one series and lays out its grid, with error messages that count series and times from
// 1. Lengths and grid sizes may differ between intervals, so row offsets are stored per time
// instead of being computed from one m.
SeriesPath make_series(const SeriesInput& in, std::size_t index) {
  const std::string where = "series " + std::to_string(index + 1) + ": ";
  SeriesPath sp;
  const arma::uword n = in.values.n_rows;
  if (n < 2) refuse(where + "at least 2 times are needed");
  if (in.values.n_cols != 2 || in.observed.n_rows != n || in.observed.n_cols != 2 ||
      in.init.n_rows != n || in.init.n_cols != 2) {
    refuse(where + "values, observed and init must be n x 2");
  }
  if (in.delta.size() != n - 1 || in.points.size() != n - 1) {
    refuse(where + "one interval length and one grid size per interval are needed");
  }
  sp.n = n;
  sp.delta = in.delta;
  sp.m = in.points;
  sp.row.resize(n);
  sp.row[0] = 0;
  for (arma::uword i = 0; i + 1 < n; ++i) {
    // The negated test refuses NaN along with zero and negative lengths; isfinite then refuses
    // infinity.
    if (!(sp.delta[i] > 0) || !std::isfinite(sp.delta[i])) {
      refuse(where + "interval lengths must be positive and finite");
    }
    if (sp.m[i] < 2) refuse(where + "every interval needs at least 2 grid points");
    // The end row of an interval is the start row of the next. Grid sizes 3 and 5 put the three
    // times at rows 0, 2 and 6, and L becomes 7.
    sp.row[i + 1] = sp.row[i] + sp.m[i] - 1;
    if (sp.delta[i] != sp.delta[0] || sp.m[i] != sp.m[0]) sp.uniform = false;
  }
  sp.L = sp.row[n - 1] + 1;
  sp.observed = in.observed;
  sp.obs.set_size(n, 2);
  for (arma::uword j = 0; j < n; ++j) {
    bool missing = false;
    for (arma::uword d = 0; d < 2; ++d) {
      const bool seen = in.observed(j, d) != 0;
      // Only the chosen source is read and checked: values may hold NaN where nothing was
      // observed, and init may where something was.
      sp.obs(j, d) = seen ? in.values(j, d) : in.init(j, d);
      if (!std::isfinite(sp.obs(j, d))) {
        refuse(where + "value or starting value at time " + std::to_string(j + 1) +
               " is not finite");
      }
      missing = missing || !seen;
    }
    // A time is listed once even if both coordinates are missing. The acceptance counters are
    // sized by this list, whereas the recorder lists every missing coordinate separately.
    if (missing) sp.latent_times.push_back(j);
  }
  sp.has_latent = !sp.latent_times.empty();
  if (in.ref.n_elem == 0) {
    sp.ref.zeros(n, 2);
  } else {
    if (in.ref.n_rows != n || in.ref.n_cols != 2) refuse(where + "ref must be n x 2");
    sp.ref = in.ref;
  }
  sp.t.assign(n, 0.0);
  // Times are running sums from 0: lengths 0.5 and 1 give 0, 0.5, 1.5.
  for (arma::uword i = 0; i + 1 < n; ++i) sp.t[i + 1] = sp.t[i] + sp.delta[i];
  sp.std_obs.zeros(n, 2);
  sp.noise.zeros(sp.L, 2);
  sp.path.zeros(sp.L, 2);
  sp.scratch.zeros(n);
  return sp;
}

// The windows of the block moves of coordinate d: every run of consecutive
// times missing in d, cut into windows of `w` times, the first one shortened
// to `offset` times when offset > 0. A window over all the times of the
// series has no neighbour to lean on and is cut in two.
void add_windows(SeriesPath& sp, arma::uword d, arma::uword w, arma::uword offset,
                 std::vector<SeriesPath::Window>& out) {
  const arma::uword n = sp.n;
  arma::uword j = 0;
  while (j < n) {
    if (sp.observed(j, d)) {
      ++j;
      continue;
    }
    // b moves on to the last time of this run of missing values, inclusive.
    arma::uword b = j;
    while (b + 1 < n && !sp.observed(b + 1, d)) ++b;
    // For a run 3 to 12 with w = 4, offset 0 gives 3-6, 7-10, 11-12, and offset 2 gives 3-4, 5-8,
    // 9-12. The length must be at least 1, or the unsigned end index would fall before start.
    arma::uword start = j, len = offset > 0 ? offset : w;
    while (start <= b) {
      const arma::uword end = std::min(b, start + len - 1);
      if (start == 0 && end == n - 1) {
        // With n = 10, half is 4 and the windows are 0-4 and 5-9, so each has a neighbouring time
        // outside it.
        const arma::uword half = (n - 1) / 2;
        out.push_back({d, 0, half});
        out.push_back({d, half + 1, n - 1});
      } else {
        out.push_back({d, start, end});
      }
      start = end + 1;
      // Only the first window of a run is shortened; the rest have full length, except perhaps the
      // last, which ends at b.
      len = w;
    }
    j = b + 1;
  }
}

void set_up(SeriesState& st, const SeriesProblem& pb) {
  // A supplied drift function takes precedence, and the model name is then not checked, only
  // copied for later use.
  if (pb.drift) {
    st.model = DriftSpec(pb.drift);
  } else {
    require_known_model(pb.model, false);
    st.model = model_from_name(pb.model);
  }
  st.model_name = pb.model;
  st.cir = st.model == Model::CIR;
  // p sets the expected size of theta and of the drift prior and proposal matrices, and separates
  // drift from diffusion indices in the fixed list.
  st.p = static_cast<arma::uword>(param_count(st.model));
  const arma::uword p = st.p;
  if (pb.series.empty()) refuse("at least one series is needed");
  if (pb.theta.n_elem != p) refuse("theta must have " + std::to_string(p) + " values");
  if (pb.iter < 0) refuse("iter must not be negative");
  if (pb.thin < 1) refuse("thin must be at least 1");
  if (pb.burnin < 0) refuse("burnin must not be negative");
  if (!(pb.path_corr >= -1 && pb.path_corr <= 1)) refuse("path_corr must lie in [-1, 1]");
  if (!(pb.point_corr >= -1 && pb.point_corr <= 1)) refuse("point_corr must lie in [-1, 1]");
  for (int d = 0; d < 2; ++d) {
    if (!(pb.start_var[d] > 0)) refuse("start_var must be positive");
  }
  if (pb.fixed_index.size() != pb.fixed_value.size()) refuse("fixed: index and value differ");

  st.theta.set_size(1, p);
  for (arma::uword k = 0; k < p; ++k) st.theta(0, k) = pb.theta(k);
  st.sigma[0] = pb.sigma[0];
  st.sigma[1] = pb.sigma[1];
  // One flag per parameter: 0 to p - 1 for the drift, p and p + 1 for the two diffusion
  // coefficients. If an index is given twice, the later value ends up in the starting state, but
  // both entries are stored.
  std::vector<bool> fixed(p + 2, false);
  for (std::size_t c = 0; c < pb.fixed_index.size(); ++c) {
    const arma::uword idx = pb.fixed_index[c];
    const double value = pb.fixed_value[c];
    if (idx >= p + 2) refuse("fixed: index out of range");
    fixed[idx] = true;
    if (idx < p) {
      st.fixed_drift.push_back({idx, value});
      st.theta(0, idx) = value;
    } else {
      if (!(value > 0)) refuse("fixed: a diffusion coefficient must be positive");
      st.fixed_diff.push_back({idx - p, value});
      st.sigma[idx - p] = value;
    }
  }
  st.drift_free = false;
  // The drift is free as soon as one of its parameters is not fixed; with p = 0 it is never free.
  for (arma::uword k = 0; k < p; ++k) st.drift_free = st.drift_free || !fixed[k];
  st.diff_free = !(fixed[p] && fixed[p + 1]);
  // Tested after the fixed values are in place, so an unusable starting coefficient does no harm
  // when a fixed value replaces it. The logarithms and divisions by sigma rely on this.
  if (!(st.sigma[0] > 0 && st.sigma[1] > 0)) refuse("sigma must be positive");
  if (st.drift_free && (pb.drift_method < 0 || pb.drift_method > 2)) {
    refuse("drift_method must be 0, 1 or 2");
  }
  st.drift_method = pb.drift_method;
  st.path_corr = pb.path_corr;
  st.point_corr = pb.point_corr;
  st.centred_sigma = pb.centred_sigma;
  st.noncentred_sigma = pb.noncentred_sigma;
  if (pb.block_size < 0) refuse("block_size must not be negative");
  st.block_size = static_cast<arma::uword>(pb.block_size);
  if (!(pb.block_corr >= -1 && pb.block_corr <= 1)) refuse("block_corr must lie in [-1, 1]");
  st.block_corr = pb.block_corr;
  if (!(pb.end_corr >= -1 && pb.end_corr <= 1)) refuse("end_corr must lie in [-1, 1]");
  st.end_corr = pb.end_corr;
  st.hidden_moves = pb.hidden_moves;
  st.precision_drift = pb.precision_drift;
  if (!(pb.hidden_shift_width > 0) || !(pb.hidden_scale_width > 0)) {
    refuse("the slice widths of the hidden moves must be positive");
  }
  st.hidden.shift_width = pb.hidden_shift_width;
  st.hidden.scale_width = pb.hidden_scale_width;
  // The extra proposal settings are checked and copied only when their move is switched on, so
  // otherwise they may stay empty.
  if (st.noncentred_sigma) {
    if (pb.diff_nc_prop_cov.n_rows != 2 || pb.diff_nc_prop_cov.n_cols != 2) {
      refuse("diff_nc_prop_cov must be 2 x 2");
    }
    st.diff_nc_prop_cov = pb.diff_nc_prop_cov;
  }
  st.diff_independent = pb.independent_sigma;
  if (st.diff_independent) {
    if (pb.diff_ind_prop_cov.n_rows != 2 || pb.diff_ind_prop_cov.n_cols != 2 ||
        pb.diff_ind_prop_mean.n_elem != 2) {
      refuse("diff_ind_prop_cov must be 2 x 2 and diff_ind_prop_mean have 2 values");
    }
    st.diff_ind_prop_cov = pb.diff_ind_prop_cov;
    st.diff_ind_prop_mean = pb.diff_ind_prop_mean;
  }
  for (int d = 0; d < 2; ++d) {
    st.start_mean[d] = pb.start_mean[d];
    st.start_var[d] = pb.start_var[d];
  }
  auto need = [](const arma::mat& x, arma::uword r, arma::uword c, const char* what) {
    if (x.n_rows != r || x.n_cols != c) {
      refuse(std::string(what) + " must be " + std::to_string(r) + " x " + std::to_string(c));
    }
  };
  // These shapes are required even when the drift or the diffusion is fixed; only the shapes are
  // tested here, not whether a covariance is positive definite.
  need(pb.drift_prior_mean, 1, p, "drift_prior_mean");
  need(pb.drift_prior_cov, p, p, "drift_prior_cov");
  need(pb.drift_prop_cov, p, p, "drift_prop_cov");
  need(pb.diff_prior_mean, 1, 2, "diff_prior_mean");
  need(pb.diff_prior_cov, 2, 2, "diff_prior_cov");
  need(pb.diff_prop_cov, 2, 2, "diff_prop_cov");
  st.drift_prior_mean = pb.drift_prior_mean;
  st.drift_prior_cov = pb.drift_prior_cov;
  st.drift_prop_cov = pb.drift_prop_cov;
  st.diff_prior_mean = pb.diff_prior_mean;
  st.diff_prior_cov = pb.diff_prior_cov;
  st.diff_prop_cov = pb.diff_prop_cov;

  arma::uword max_m = 2, intervals = 0, latent_times = 0;
  for (std::size_t s = 0; s < pb.series.size(); ++s) {
    st.series.push_back(make_series(pb.series[s], s));
    SeriesPath& sp = st.series.back();
    if (st.cir) {
      for (arma::uword j = 0; j < sp.n; ++j) {
        // The CIR standardization takes a square root. sp.obs already combines data and starting
        // values, so this one test covers both.
        if (!(sp.obs(j, 0) > 0 && sp.obs(j, 1) > 0)) {
          refuse("series " + std::to_string(s + 1) + ": values must be positive for \"CIR\"");
        }
      }
    }
    for (arma::uword mi : sp.m) max_m = std::max(max_m, mi);
    if (st.block_size > 0) {
      for (arma::uword d = 0; d < 2; ++d) {
        add_windows(sp, d, st.block_size, 0, sp.windows[0]);
        // The second set starts half a window in, so the seams of one set fall inside windows of
        // the other. With block_size 1 the half is 0 and both sets are equal.
        add_windows(sp, d, st.block_size, st.block_size / 2, sp.windows[1]);
      }
    }
    intervals += sp.n - 1;
    latent_times += sp.latent_times.size();
    // Proposal buffers are allocated only for a free diffusion, so code that uses them must not
    // run when both coefficients are fixed.
    if (st.diff_free) {
      sp.prop_obs.zeros(sp.n, 2);
      sp.prop_full.zeros(sp.L, 2);
    }
    if (st.drift_free && st.drift_method != 2) sp.x_path.zeros(sp.L, 2);
  }
  // Scratch at its largest size once: smaller intervals reuse the memory.
  st.bridge.zeros(max_m, 2);
  st.bridge_z.zeros(max_m - 1, 2);
  st.prop_noise.zeros(max_m, 2);
  st.prop_path.zeros(2 * max_m - 1, 2);
  if (st.block_size > 0) {
    // A window of w times touches at most w + 1 intervals.
    const arma::uword w = st.block_size;
    // A window of w times plus one neighbour on each side.
    st.block_obs.zeros(w + 2, 2);
    // w + 1 intervals of at most max_m points, sharing end rows: w = 3 and max_m = 5 need 4 * 4 +
    // 1 = 17 rows.
    st.block_path.zeros((w + 1) * (max_m - 1) + 1, 2);
    st.block_dev.assign(w, 0.0);
  }
  // One counter per interval and one per latent time, over all series in a row; sample_series
  // passes each series its offset into them.
  st.path_acc.assign(intervals, 0);
  st.point_acc.assign(latent_times, 0);
  st.theta_new = st.theta;
}

// Keeps the states s (and the records of iteration s) with s % thin == 0 and
// s > burnin, and counts acceptances over every iteration after the burn-in.
// Of the latent values it keeps every kept state, their running summary, or
// nothing but the last state. Every state is checked to be finite.
class Recorder {
 public:
  using KeepLatent = SeriesProblem::KeepLatent;

  Recorder(const SeriesState& st, const SeriesProblem& pb, SeriesResult& out)
      : st_(st), out_(out), thin_(pb.thin), burnin_(pb.burnin), keep_(pb.keep_latent) {
    const long skipped = burnin_ / thin_;
    // With iter 100, thin 10 and burnin 25, the 2 multiples up to 25 are skipped and 8 states
    // remain: 30, 40 and so on to 100. The min keeps the count at zero when the burn-in is longer
    // than the run.
    kept_ = pb.iter / thin_ - std::min<long>(skipped, pb.iter / thin_);
    skipped_ = skipped;
    for (std::size_t s = 0; s < st.series.size(); ++s) {
      const SeriesPath& sp = st.series[s];
      for (arma::uword j = 0; j < sp.n; ++j) {
        for (arma::uword d = 0; d < 2; ++d) {
          // The order series, time, coordinate fixes the columns of the latent output and the
          // order of final_latent and the summary.
          if (!sp.observed(j, d)) latent_.push_back({s, j, d});
        }
      }
    }
    out_.drift_free = st.drift_free;
    out_.diff_free = st.diff_free;
    out_.drift_recorded = st.drift_free && st.drift_method == 2;
    if (st.drift_free) out_.theta.zeros(kept_, st.p);
    if (st.diff_free) out_.sigma.zeros(kept_, 2);
    if (keep_ == KeepLatent::all) {
      // The caller's memory is requested only if there is something to store; external_ then
      // records that the recorder must not resize it.
      if (pb.latent_memory && kept_ > 0 && !latent_.empty()) {
        latent_out_ = pb.latent_memory(kept_, latent_.size());
        external_ = true;
      } else {
        out_.latent.zeros(kept_, latent_.size());
        latent_out_ = out_.latent.memptr();
      }
    }
    if (keep_ == KeepLatent::summary && !latent_.empty()) {
      sketch_ = std::make_unique<QuantileSketch>(latent_.size(), pb.summary_probs);
      values_.resize(latent_.size());
    }
    if (st.diff_free) out_.diff_acc.assign(kept_, 0);
    nc_ = st.diff_free && st.noncentred_sigma;
    ind_ = st.diff_free && st.diff_independent;
    if (nc_) out_.diff_nc_acc.assign(kept_, 0);
    if (ind_) out_.diff_ind_acc.assign(kept_, 0);
    if (out_.drift_recorded) out_.drift_acc.assign(kept_, 0);
    // These are sums over all counted iterations, unlike the acceptance vectors above, which have
    // one entry per kept state.
    out_.path_acc.assign(st.path_acc.size(), 0);
    out_.point_acc.assign(st.point_acc.size(), 0);
  }

  // After iteration t (1-based), whose state is state t.
  void record(long t) {
    // Checked before anything is stored: if state t is not finite, this throws, done_iter stays at
    // t - 1 and no record of t is made.
    check_finite(t);
    out_.done_iter = static_cast<int>(t);
    if (t <= burnin_) return;
    // Counted before the thinning test, so the acceptance sums and their denominator include
    // iterations whose state is not kept.
    ++out_.counted_iter;
    out_.block_acc += st_.block_acc;
    out_.block_tried += st_.block_tried;
    for (std::size_t i = 0; i < st_.path_acc.size(); ++i) out_.path_acc[i] += st_.path_acc[i];
    for (std::size_t i = 0; i < st_.point_acc.size(); ++i) {
      out_.point_acc[i] += st_.point_acc[i];
    }
    if (t % thin_ != 0) return;
    // Continuing the example, t = 30 gives 3 - 2 - 1 = 0, the first row, and t = 100 gives row 7.
    const arma::uword c = static_cast<arma::uword>(t / thin_ - skipped_ - 1);
    rows_ = c + 1;
    if (st_.drift_free) out_.theta.row(c) = st_.theta;
    if (st_.diff_free) {
      out_.sigma(c, 0) = st_.sigma[0];
      out_.sigma(c, 1) = st_.sigma[1];
    }
    if (keep_ == KeepLatent::all) {
      double* row = latent_out_ + c;
      // Storage is column-major, so neighbouring values of one row lie kept_ apart: with 8 rows,
      // row 2 and column 3 is at 2 + 3 * 8 = 26.
      for (std::size_t k = 0; k < latent_.size(); ++k) row[k * kept_] = latent_value(k);
    } else if (sketch_) {
      for (std::size_t k = 0; k < latent_.size(); ++k) values_[k] = latent_value(k);
      sketch_->add(values_.data());
    }
    if (st_.diff_free) out_.diff_acc[c] = st_.diff_acc;
    if (nc_) out_.diff_nc_acc[c] = st_.diff_nc_acc;
    if (ind_) out_.diff_ind_acc[c] = st_.diff_ind_acc;
    if (out_.drift_recorded) out_.drift_acc[c] = st_.drift_acc;
  }

  // The last state, the summary, and for a run stopped early the records cut
  // to the states kept so far.
  void finish() {
    // Taken from the live state and not from the last kept row, so these values are also set when
    // thinning or the burn-in left no rows.
    out_.final_theta = st_.theta;
    out_.final_sigma[0] = st_.sigma[0];
    out_.final_sigma[1] = st_.sigma[1];
    out_.final_latent.set_size(latent_.size());
    for (std::size_t k = 0; k < latent_.size(); ++k) out_.final_latent(k) = latent_value(k);
    if (keep_ == KeepLatent::summary) {
      out_.summarized = true;
      if (sketch_) {
        out_.summary_count = sketch_->count();
        out_.latent_mean = sketch_->mean();
        out_.latent_sd = sketch_->sd();
        out_.latent_markers = sketch_->markers();
        // The sketch is given up here, so no state may be recorded after finish.
        sketch_.reset();
      }
    }
    out_.kept_rows = rows_;
    // A stop before the end leaves unused rows. The tables and per-state vectors are cut to rows_;
    // the acceptance sums need no cut.
    if (rows_ < static_cast<arma::uword>(kept_)) {
      // The caller's memory keeps its size: the caller cuts it to kept_rows.
      if (st_.drift_free) out_.theta.resize(rows_, st_.p);
      if (st_.diff_free) out_.sigma.resize(rows_, 2);
      if (keep_ == KeepLatent::all && !external_) out_.latent.resize(rows_, latent_.size());
      if (st_.diff_free) out_.diff_acc.resize(rows_);
      if (nc_) out_.diff_nc_acc.resize(rows_);
      if (ind_) out_.diff_ind_acc.resize(rows_);
      if (out_.drift_recorded) out_.drift_acc.resize(rows_);
    }
  }

 private:
  struct Entry {
    std::size_t s;
    arma::uword j, d;
  };

  double latent_value(std::size_t k) const {
    // Reads the current value from the series, so each call sees the latest move.
    const Entry& e = latent_[k];
    return st_.series[e.s].obs(e.j, e.d);
  }

  [[noreturn]] void not_finite(long t, const std::string& what, double v) const {
    std::ostringstream msg;
    msg << "iteration " << t << ": " << what << " = " << v;
    throw nonfinite_state(msg.str());
  }

  void check_finite(long t) const {
    for (arma::uword k = 0; k < st_.p; ++k) {
      if (!std::isfinite(st_.theta(0, k))) not_finite(t, "theta" + std::to_string(k + 1), st_.theta(0, k));
    }
    for (int d = 0; d < 2; ++d) {
      if (!std::isfinite(st_.sigma[d])) not_finite(t, "sigma" + std::to_string(d + 1), st_.sigma[d]);
    }
    for (std::size_t k = 0; k < latent_.size(); ++k) {
      const double v = latent_value(k);
      if (!std::isfinite(v)) {
        const Entry& e = latent_[k];
        not_finite(t, "x" + std::to_string(e.d + 1) + " of series " + std::to_string(e.s + 1) +
                          " at time " + std::to_string(e.j + 1), v);
      }
    }
  }

  // Both are references, so the state and the result must outlive the recorder and stay in place.
  const SeriesState& st_;
  SeriesResult& out_;
  long thin_, burnin_, kept_ = 0, skipped_ = 0;
  KeepLatent keep_;
  bool external_ = false;
  double* latent_out_ = nullptr;  // kept_ x latent values, column-major
  arma::uword rows_ = 0;
  bool nc_ = false, ind_ = false;
  std::vector<Entry> latent_;
  std::unique_ptr<QuantileSketch> sketch_;
  std::vector<double> values_;
};

}  // namespace

SeriesResult sample_series(SeriesProblem problem, const RunControl& control) {
  SeriesState st;
  set_up(st, problem);
  SeriesResult out;
  // Built after set_up because it sizes its output from the flags, series and counters of the
  // finished state. Errors up to here reach the caller as exceptions, since the try block starts
  // later.
  Recorder recorder(st, problem, out);

  // Initial standardization and bridge noise, series by series.
  for (SeriesPath& sp : st.series) {
    standardize_rows(sp.obs, sp.std_obs, 0, sp.n - 1, st.sigma, st.cir);
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      standard_bridge_into(st.bridge, st.bridge_z, sp.m[i], sp.delta[i]);
      sp.noise.rows(sp.row[i], sp.row[i + 1]) = st.bridge;
    }
    // The path is built only once every interval of the series has its noise.
    refresh_series_path(st, sp);
  }

  // A run that stops early (the heartbeat's interrupt or time limit, an
  // error of R code called from a tick, a failed move, a state not finite)
  // returns what it recorded, with the reason and the move that failed.
  Heartbeat heartbeat(control);
  const int N = problem.iter;
  const char* move = "";
  try {
    for (int t = 0; t < N; ++t) {
      arma::uword intervals = 0, latent = 0;
      st.parity = static_cast<unsigned>(t % 2);
      // record adds these counts to the totals after each iteration, so they must restart from
      // zero or earlier iterations would be counted again.
      st.block_acc = st.block_tried = 0;
      move = "path";
      for (arma::uword s = 0; s < st.series.size(); ++s) {
        update_series_path(st, s, intervals, latent);
        // Offsets of the next series in the shared counters: after a series with 5 times, 2 of
        // them latent, it starts at interval 4 and latent entry 2.
        intervals += st.series[s].n - 1;
        latent += st.series[s].latent_times.size();
      }
      if (st.hidden_moves) {
        move = "hidden";
        update_hidden_coordinate(st);
      }
      move = "drift";
      update_series_drift(st);
      move = "diffusion";
      if (st.centred_sigma) {
        update_series_diffusion(st);
      } else {
        // Without the centred update, sigma_new must be set by hand: the later moves start after
        // this point, and its values are committed below even if none of them runs.
        st.sigma_new[0] = st.sigma[0];
        st.sigma_new[1] = st.sigma[1];
      }
      if (st.noncentred_sigma && st.diff_free) update_series_diffusion_noncentred(st, false);
      if (st.diff_independent && st.diff_free) update_series_diffusion_noncentred(st, true);
      // All moves are done; an error in recording or in the heartbeat is then not attributed to
      // one of them.
      move = "";
      std::swap(st.theta, st.theta_new);
      st.sigma[0] = st.sigma_new[0];
      st.sigma[1] = st.sigma_new[1];
      // Comes after the new parameters are committed, so the record holds the finished iteration,
      // and before the heartbeat, so a stop raised there does not lose it.
      recorder.record(t + 1);
      heartbeat.beat(t + 1);
    }
    heartbeat.finish(N);
  } catch (const stopped&) {
    // A stop request keeps its exception but names no move, unlike the errors below.
    out.stop = std::current_exception();
  } catch (const std::exception&) {
    out.stop = std::current_exception();
    out.stop_move = move;
  }
  // Runs after both normal and early ends, so the result has its final state and trimmed records
  // in either case; the caller must look at out.stop to tell them apart.
  recorder.finish();
  return out;
}

}  // namespace kesol
