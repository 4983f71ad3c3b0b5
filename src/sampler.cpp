// The MCMC sampler: set-up, the iteration loop and the result record.
#include "sampler.h"

#include "bridge.h"
#include "frame.h"
#include "gaussian.h"
#include "likelihood.h"
#include "sampler_state.h"

#include <chrono>
#include <sstream>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kesol {

// ---- helpers shared by the updates -----------------------------------------

void standardize_rows(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                      const double* s, bool cir) {
  // x inv(diagmat(s)) for constant diffusion, which fails for a zero coefficient.
  if (!cir && (s[0] == 0 || s[1] == 0)) stop_runtime("inv(): matrix appears to be singular");
  for (arma::uword r = r0; r <= r1; ++r) {
    out(r, 0) = standardize(x(r, 0), s[0], cir);
    out(r, 1) = standardize(x(r, 1), s[1], cir);
  }
}

void rebuild_segment(const SamplerState& st, arma::mat& target, arma::uword row0,
                     arma::uword i, const double* a, const double* b) {
  const arma::uword base = st.row_of_obs(i);
  for (arma::uword d = 0; d < 2; ++d) {
    const double* nz = st.noise.colptr(d) + base;
    double* out = target.colptr(d) + row0;
    for (arma::uword k = 0; k < st.m; ++k) {
      const double wk = st.w[k];
      out[k] = (nz[k] + (1 - wk) * a[d]) + wk * b[d];
    }
  }
}

void rebuild_path_segment(SamplerState& st, arma::uword i) {
  double a[2], b[2];
  get_row(st.std_obs, i, a);
  get_row(st.std_obs, i + 1, b);
  rebuild_segment(st, st.path, st.row_of_obs(i), i, a, b);
}

void refresh_path(SamplerState& st) {
  standardize_rows(st.obs, st.std_obs, 0, st.n - 1, st.sigma, st.cir);
  for (arma::uword i = 0; i + 1 < st.n; ++i) rebuild_path_segment(st, i);
}

double radon_of(const SamplerState& st, const arma::mat& y, arma::uword first,
                arma::uword rows, const double* theta, const double* sigma, double span) {
  return radon_rows(y, first, rows, theta, st.model, sigma[0], sigma[1], span);
}

const arma::mat& cached_factor(arma::mat& cache, const arma::mat& cov) {
  if (cache.is_empty()) cache = chol_upper(cov);
  return cache;
}

arma::mat inverse(const arma::mat& A) {
  if (A.n_rows != A.n_cols) stop_logic("inv(): given matrix is not square");
  arma::mat out;
  if (!arma::inv(out, A)) stop_runtime("inv(): matrix appears to be singular");
  return out;
}

arma::mat solve_system(const arma::mat& A, const arma::mat& B) {
  arma::mat out;
  if (!arma::solve(out, A, B, arma::solve_opts::no_approx)) {
    stop_runtime("solve(): solution not found");
  }
  return out;
}

// ---- set-up ----------------------------------------------------------------

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

std::string num(double x) {
  std::ostringstream s;
  s << x;
  return s.str();
}

// Which states (0 .. N) and iteration records (0 .. N - 1) are returned.
struct KeepPolicy {
  arma::uword step = 1;
  arma::uword states = 0, iters = 0;  // how many are kept

  KeepPolicy(int N, int keep_step) {
    const arma::uword n = static_cast<arma::uword>(N);
    if (keep_step > 0) {
      step = static_cast<arma::uword>(keep_step);
      states = n / step + 1;
      iters = n >= 1 ? (n - 1) / step + 1 : 0;
    } else if (N <= 10000) {
      states = n + 1;
      iters = n;
    } else {
      step = 10;
      const double M = std::min(std::floor(N / 10.0) - 1, 9999.0);
      states = iters = static_cast<arma::uword>(M);
    }
  }
  // Column of state or iteration `idx` in the kept records, or -1.
  long slot(arma::uword idx, arma::uword count) const {
    if (idx % step != 0) return -1;
    const arma::uword k = idx / step;
    return k < count ? static_cast<long>(k) : -1;
  }
};

void read_fixed(SamplerState& st, const arma::mat& fixed) {
  if (fixed.n_rows != 3) return;
  const arma::uword K = fixed.n_cols;
  for (arma::uword c = 0; c < K; ++c) {
    const double index = fixed(0, c), value = fixed(1, c), kind = fixed(2, c);
    if (kind == 1) {
      const double pos = std::trunc(index - 1);
      if (!(pos >= 0 && pos < static_cast<double>(st.p))) {
        stop_bounds("Mat::operator(): index out of bounds");
      }
      st.fixed_drift.push_back({static_cast<arma::uword>(pos), value});
    } else if (kind == 2) {
      const double pos = std::trunc(index - 1 - static_cast<double>(st.p));
      if (!(pos >= 0 && pos < 2)) stop_bounds("Mat::operator(): index out of bounds");
      if (!(value > 0)) {
        refuse("fixedParams: a fixed diffusion coefficient must be positive, got " + num(value));
      }
      st.fixed_diff.push_back({static_cast<arma::uword>(pos), value});
    }
  }
  st.drift_free = !(K >= st.p && fixed(2, st.p - 1) == 1);
  st.diff_free = !(K >= 2 && fixed(2, K - 2) == 2);
}

// Checks the settings and fills everything but the chain; draws nothing.
void set_up(SamplerState& st, const arma::mat& observations, const arma::mat& initValues,
            int m, int N, const arma::mat& fixedParams, const arma::mat& latentInit,
            const std::string& model, int driftMethod, double latentStartVar,
            double pathCorr, double pointCorr) {
  require_known_model(model, false);
  st.model = model_from_name(model);
  st.model_name = model;
  st.cir = st.model == Model::CIR;
  st.p = static_cast<arma::uword>(param_count(st.model));

  const arma::uword n = observations.n_rows;
  if (n < 2) refuse("observations: at least 2 rows are needed, got " + std::to_string(n));
  if (observations.n_cols < 1 || observations.n_cols > 2) {
    refuse("observations: one or two columns are needed, got " +
           std::to_string(observations.n_cols));
  }
  if (m < 2) refuse("pointsPerInterval must be at least 2, got " + std::to_string(m));
  if (N < 0) refuse("numIter must not be negative, got " + std::to_string(N));
  if (!(pathCorr >= -1 && pathCorr <= 1)) {
    refuse("pathCorr must lie in [-1, 1], got " + num(pathCorr));
  }
  st.both_observed = observations.n_cols == 2;
  if (!st.both_observed) {
    if (!(pointCorr >= -1 && pointCorr <= 1)) {
      refuse("pointCorr must lie in [-1, 1], got " + num(pointCorr));
    }
    if (!(latentStartVar > 0)) {
      refuse("latentStartVar must be positive, got " + num(latentStartVar));
    }
  }

  // Observations, completed with the starting values of the second coordinate.
  st.n = n;
  st.m = static_cast<arma::uword>(m);
  st.L = (n - 1) * (st.m - 1) + 1;
  st.obs.set_size(n, 2);
  st.obs.col(0) = observations.col(0);
  if (st.both_observed) {
    st.obs.col(1) = observations.col(1);
  } else if (latentInit.n_rows == n) {
    if (latentInit.n_cols != 1) stop_size("matrix multiplication", n, 1 + latentInit.n_cols, 2, 2);
    st.obs.col(1) = latentInit.col(0);
  } else {
    if (latentInit.n_elem == 0) stop_bounds("Mat::operator(): index out of bounds");
    st.obs.col(1).fill(latentInit(0, 0));
  }

  // Starting state.
  if (initValues.n_rows < 1 || initValues.n_cols < st.p + 2) {
    stop_bounds("Mat::operator(): index out of bounds");
  }
  st.theta.set_size(1, st.p);
  for (arma::uword k = 0; k < st.p; ++k) st.theta(0, k) = initValues(0, k);
  st.sigma[0] = initValues(0, st.p);
  st.sigma[1] = initValues(0, st.p + 1);
  read_fixed(st, fixedParams);
  for (const FixedValue& f : st.fixed_drift) st.theta(0, f.index) = f.value;
  for (const FixedValue& f : st.fixed_diff) st.sigma[f.index] = f.value;

  if (st.drift_free && (driftMethod < 0 || driftMethod > 2)) {
    refuse("driftMethod must be 0, 1 or 2, got " + std::to_string(driftMethod));
  }
  st.drift_method = driftMethod;
}

void allocate(SamplerState& st) {
  const arma::uword m = st.m, L = st.L, n = st.n;
  st.w.resize(m);
  for (arma::uword k = 0; k < m; ++k) {
    st.w[k] = static_cast<double>(k) / static_cast<double>(m - 1);
  }
  st.std_obs.zeros(n, 2);
  st.noise.zeros(L, 2);
  st.path.zeros(L, 2);
  st.bridge.zeros(m, 2);
  st.bridge_z.zeros(m - 1, 2);
  st.prop_noise.zeros(m, 2);
  st.prop_path.zeros(2 * m - 1, 2);
  st.path_acc.assign(n - 1, 0);
  st.point_acc.assign(n, 0);
  if (st.diff_free) {
    st.scratch.zeros(n);
    st.prop_obs.zeros(n, 2);
    st.prop_full.zeros(L, 2);
  }
  if (st.drift_free && st.drift_method != 2) st.x_path.zeros(L, 2);
  st.theta_new = st.theta;
}

// Stops promptly on a user interrupt and reports progress, looking at the
// clock only; the cost per iteration is one clock read.
class Heartbeat {
 public:
  explicit Heartbeat(const RunControl& c) : control_(c), last_(clock::now()) {}
  void beat(int done) {
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(5)) return;
    last_ = now;
    check_interrupt();
    if (control_.tick) control_.tick(done);
  }
  void finish(int done) const {
    if (control_.tick) control_.tick(done);
  }

 private:
  using clock = std::chrono::steady_clock;
  const RunControl& control_;
  clock::time_point last_;
};

}  // namespace

// ---- the run ---------------------------------------------------------------

KESOL maincode(arma::mat observations, double obsSpacing, arma::mat initValues,
               int pointsPerInterval, int numIter, arma::mat fixedParams,
               arma::mat diffPriorMean, arma::mat diffPriorCov, arma::mat diffPropCov,
               arma::mat latentInit, std::string model, arma::mat driftPriorMean,
               arma::mat driftPriorCov, arma::mat driftPropCov, int driftMethod,
               double latentStartMean, double latentStartVar, double pathCorr,
               double pointCorr, const RunControl& control) {
  SamplerState st;
  set_up(st, observations, initValues, pointsPerInterval, numIter, fixedParams, latentInit,
         model, driftMethod, latentStartVar, pathCorr, pointCorr);
  st.delta = obsSpacing;
  st.dt = obsSpacing / static_cast<double>(st.m - 1);
  st.latent_mean = latentStartMean;
  st.latent_var = latentStartVar;
  st.path_corr = pathCorr;
  st.point_corr = pointCorr;
  st.diff_prior_mean = std::move(diffPriorMean);
  st.diff_prior_cov = std::move(diffPriorCov);
  st.diff_prop_cov = std::move(diffPropCov);
  st.drift_prior_mean = std::move(driftPriorMean);
  st.drift_prior_cov = std::move(driftPriorCov);
  st.drift_prop_cov = std::move(driftPropCov);
  allocate(st);

  const arma::uword n = st.n, p = st.p;
  const int N = numIter;
  const KeepPolicy keep(N, control.keep_step);
  const bool rw = st.drift_free && st.drift_method == 2;
  arma::mat drift_rec(st.drift_free ? keep.states : 0, p);
  arma::mat diff_rec(st.diff_free ? keep.states : 0, 2);
  arma::mat latent_rec(n, st.both_observed ? 0 : keep.states);
  arma::Mat<int> path_rec(n - 1, keep.iters);
  arma::Mat<int> point_rec(n, st.both_observed ? 0 : keep.iters);
  arma::Mat<int> diff_acc_rec(st.diff_free ? keep.iters : 0, 1);
  arma::Mat<int> drift_acc_rec(rw ? keep.iters : 0, 1);

  auto record_state = [&](arma::uword s) {
    const long c = keep.slot(s, keep.states);
    if (c < 0) return;
    if (st.drift_free) drift_rec.row(c) = st.theta;
    if (st.diff_free) {
      diff_rec(c, 0) = st.sigma[0];
      diff_rec(c, 1) = st.sigma[1];
    }
    if (!st.both_observed) latent_rec.col(c) = st.obs.col(1);
  };
  auto record_iteration = [&](arma::uword t) {
    const long c = keep.slot(t, keep.iters);
    if (c < 0) return;
    for (arma::uword i = 0; i + 1 < n; ++i) path_rec(i, c) = st.path_acc[i];
    if (!st.both_observed) {
      for (arma::uword j = 0; j < n; ++j) point_rec(j, c) = st.point_acc[j];
    }
    if (st.diff_free) diff_acc_rec(c, 0) = st.diff_acc;
    if (rw) drift_acc_rec(c, 0) = st.drift_acc;
  };

  record_state(0);

  // Initial standardization and bridge noise, segment by segment.
  standardize_rows(st.obs, st.std_obs, 0, n - 1, st.sigma, st.cir);
  for (arma::uword i = 0; i + 1 < n; ++i) {
    standard_bridge_into(st.bridge, st.bridge_z, st.m, st.delta);
    st.noise.rows(st.row_of_obs(i), st.row_of_obs(i + 1)) = st.bridge;
    rebuild_path_segment(st, i);
  }

  Heartbeat heartbeat(control);
  for (int t = 0; t < N; ++t) {
    standardize_rows(st.obs, st.std_obs, 0, n - 1, st.sigma, st.cir);
    for (arma::uword i = 0; i + 1 < n; ++i) update_segment(st, i);
    if (!st.both_observed) {
      for (arma::uword j = 1; j + 1 < n; ++j) update_point_interior(st, j);
      update_point_first(st);
      update_point_last(st);
      // An accepted point move writes only its own grid row; the straight-line
      // part of the neighbouring segments still follows the old value. The
      // drift update must see the path the point moves left.
      refresh_path(st);
    }
    update_drift(st);
    update_diffusion(st);
    std::swap(st.theta, st.theta_new);
    st.sigma[0] = st.sigma_new[0];
    st.sigma[1] = st.sigma_new[1];
    record_iteration(static_cast<arma::uword>(t));
    record_state(static_cast<arma::uword>(t) + 1);
    heartbeat.beat(t + 1);
  }
  heartbeat.finish(N);

  KESOL out;
  out.flag = st.both_observed;
  out.PathAcc = std::move(path_rec);
  if (st.drift_free) {
    out.Drift = std::move(drift_rec);
  } else {
    out.Drift.zeros(1, 1);
  }
  if (st.diff_free) {
    out.Diff = std::move(diff_rec);
    out.DiffAcc = std::move(diff_acc_rec);
  } else {
    out.Diff.zeros(1, 1);
    out.DiffAcc.zeros(1, 1);
  }
  if (rw) out.DriftAcc = std::move(drift_acc_rec);
  if (st.both_observed) {
    out.PathAccPoints.zeros(1, 1);
    out.LatentPath.zeros(1, 1);
  } else {
    out.PathAccPoints = std::move(point_rec);
    out.LatentPath = std::move(latent_rec);
  }
  return out;
}

}  // namespace kesol
