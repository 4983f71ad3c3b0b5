// Set-up of an engine run. The checks come in a fixed order, so that of
// several faults the same one is always reported, and all come before the
// first draw.
#include "engine_setup.h"

#include "move_noise.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kesol {

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// Grid and data of one series; `strict` off (Estfun's rules) skips the
// checks of the interval lengths and of finite values.
void series_grid(SeriesPath& sp, const SeriesInput& in, const std::string& where, bool strict) {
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
    if (strict && (!(sp.delta[i] > 0) || !std::isfinite(sp.delta[i]))) {
      refuse(where + "interval lengths must be positive and finite");
    }
    if (sp.m[i] < 2) refuse(where + "every interval needs at least 2 grid points");
    sp.row[i + 1] = sp.row[i] + sp.m[i] - 1;
    if (sp.delta[i] != sp.delta[0] || sp.m[i] != sp.m[0]) sp.uniform = false;
  }
  sp.L = sp.row[n - 1] + 1;
}

SeriesPath make_series(const SeriesInput& in, std::size_t index, bool strict) {
  const std::string where = "series " + std::to_string(index + 1) + ": ";
  SeriesPath sp;
  series_grid(sp, in, where, strict);
  const arma::uword n = sp.n;
  sp.observed = in.observed;
  sp.obs.set_size(n, 2);
  for (arma::uword j = 0; j < n; ++j) {
    bool missing = false;
    for (arma::uword d = 0; d < 2; ++d) {
      const bool seen = in.observed(j, d) != 0;
      sp.obs(j, d) = seen ? in.values(j, d) : in.init(j, d);
      if (strict && !std::isfinite(sp.obs(j, d))) {
        refuse(where + "value or starting value at time " + std::to_string(j + 1) +
               " is not finite");
      }
      missing = missing || !seen;
    }
    if (missing) sp.latent_times.push_back(j);
  }
  sp.has_latent = !sp.latent_times.empty();
  read_measured(sp, in, where);
  if (in.ref.n_elem == 0) {
    sp.ref.zeros(n, 2);
  } else {
    if (in.ref.n_rows != n || in.ref.n_cols != 2) refuse(where + "ref must be n x 2");
    sp.ref = in.ref;
  }
  sp.t.assign(n, 0.0);
  for (arma::uword i = 0; i + 1 < n; ++i) sp.t[i + 1] = sp.t[i] + sp.delta[i];
  sp.std_obs.zeros(n, 2);
  sp.noise.zeros(sp.L, 2);
  if (in.noise.n_elem > 0) {
    if (in.noise.n_rows != sp.L || in.noise.n_cols != 2) refuse(where + "noise must be L x 2");
    sp.noise = in.noise;
  }
  sp.path.zeros(sp.L, 2);
  sp.scratch.zeros(n);
  return sp;
}

// The windows of the block moves of coordinate d: every run of consecutive
// times missing in d, cut into windows of `w` times, the first one shortened
// to `offset` times when offset > 0. A window over all the times of the
// series has no neighbour to lean on and is cut in two. A value measured
// with error is not in a window: its point move sees the measurement.
void add_windows(SeriesPath& sp, arma::uword d, arma::uword w, arma::uword offset,
                 std::vector<SeriesPath::Window>& out) {
  const arma::uword n = sp.n;
  arma::uword j = 0;
  while (j < n) {
    if (sp.seen(j, d)) {
      ++j;
      continue;
    }
    arma::uword b = j;
    while (b + 1 < n && !sp.seen(b + 1, d)) ++b;
    arma::uword start = j, len = offset > 0 ? offset : w;
    while (start <= b) {
      const arma::uword end = std::min(b, start + len - 1);
      if (start == 0 && end == n - 1) {
        const arma::uword half = (n - 1) / 2;
        out.push_back({d, 0, half});
        out.push_back({d, half + 1, n - 1});
      } else {
        out.push_back({d, start, end});
      }
      start = end + 1;
      len = w;
    }
    j = b + 1;
  }
}

// Model, sizes and correlations of the run.
void check_run(SeriesState& st, const SeriesProblem& pb) {
  if (pb.drift) {
    st.model = DriftSpec(pb.drift);
  } else {
    require_known_model(pb.model, false);
    st.model = model_from_name(pb.model);
  }
  st.model_name = pb.model;
  st.cir = st.model == Model::CIR;
  st.p = static_cast<arma::uword>(param_count(st.model));
  const arma::uword p = st.p;
  if (pb.series.empty()) refuse("at least one series is needed");
  if (pb.theta.n_elem != p) refuse("theta must have " + std::to_string(p) + " values");
  if (pb.iter < 0) refuse("iter must not be negative");
  if (pb.thin < 1) refuse("thin must be at least 1");
  if (pb.burnin < 0) refuse("burnin must not be negative");
  if (pb.first_iter < 0) refuse("first_iter must not be negative");
  if (pb.warmup_thin < 0) refuse("warmup_thin must not be negative");
  if (!(pb.path_corr >= -1 && pb.path_corr <= 1)) refuse("path_corr must lie in [-1, 1]");
  if (!(pb.point_corr >= -1 && pb.point_corr <= 1)) refuse("point_corr must lie in [-1, 1]");
  for (int d = 0; d < 2; ++d) {
    if (!(pb.start_var[d] > 0)) refuse("start_var must be positive");
  }
  if (pb.fixed_index.size() != pb.fixed_value.size()) refuse("fixed: index and value differ");
}

// Starting parameters with the fixed values written in, and which blocks are
// updated: a block is updated while one of its parameters is free, or as
// Estfun's rules say.
void set_start(SeriesState& st, const SeriesProblem& pb) {
  const arma::uword p = st.p;
  st.theta.set_size(1, p);
  for (arma::uword k = 0; k < p; ++k) st.theta(0, k) = pb.theta(k);
  st.sigma[0] = pb.sigma[0];
  st.sigma[1] = pb.sigma[1];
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
  for (arma::uword k = 0; k < p; ++k) st.drift_free = st.drift_free || !fixed[k];
  st.diff_free = !(fixed[p] && fixed[p + 1]);
  if (pb.estfun) {
    st.drift_free = pb.estfun->drift_free;
    st.diff_free = pb.estfun->diff_free;
  } else if (!(st.sigma[0] > 0 && st.sigma[1] > 0)) {
    refuse("sigma must be positive");
  }
  if (st.drift_free && (pb.drift_method < 0 || pb.drift_method > 2)) {
    refuse("drift_method must be 0, 1 or 2");
  }
  st.drift_method = pb.drift_method;
}

// The settings of the moves beyond Estfun's.
void set_moves(SeriesState& st, const SeriesProblem& pb) {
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
  st.hidden_block = pb.hidden_block;
  st.path_before_ridge = pb.path_before_ridge;
  st.precision_drift = pb.precision_drift;
  if (!(pb.hidden_shift_width > 0) || !(pb.hidden_scale_width > 0)) {
    refuse("the slice widths of the hidden moves must be positive");
  }
  st.hidden.shift_width = pb.hidden_shift_width;
  st.hidden.scale_width = pb.hidden_scale_width;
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
}

// Prior and proposal matrices; their shapes are refused up front except
// under Estfun's rules.
void set_priors(SeriesState& st, const SeriesProblem& pb) {
  const arma::uword p = st.p;
  auto need = [&pb](const arma::mat& x, arma::uword r, arma::uword c, const char* what) {
    if (!pb.estfun && (x.n_rows != r || x.n_cols != c)) {
      refuse(std::string(what) + " must be " + std::to_string(r) + " x " + std::to_string(c));
    }
  };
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
}

// Correlated Brownian motions: a constant diffusion, |rho| < 1, a proper
// prior. The drift conditional is taken from precisions (its classic form
// has a diagonal covariance). The collapsing kernel's translation, scaling
// and flip of a hidden coordinate run with rho (move_hidden.h); its block
// move and the "OU" ridge moves assume a diagonal factor and are off.
void set_correlated(SeriesState& st, const SeriesProblem& pb) {
  if (!pb.correlated) {
    if (pb.rho_free || pb.rho != 0) refuse("rho needs correlated Brownian motions");
    return;
  }
  if (st.cir) refuse("\"CIR\" has a diffusion that depends on the state: rho is not available");
  if (pb.estfun) refuse("Estfun's sampler has a diagonal diffusion");
  if (!(pb.rho > -1 && pb.rho < 1)) refuse("rho must lie in (-1, 1)");
  if (!(pb.rho_prior[0] > 0 && pb.rho_prior[1] > 0)) refuse("the prior of rho needs a, b > 0");
  if (!(pb.rho_step > 0)) refuse("rho_step must be positive");
  st.correlated = true;
  st.sigma[2] = pb.rho;
  st.rho_free = pb.rho_free;
  st.rho_prior[0] = pb.rho_prior[0];
  st.rho_prior[1] = pb.rho_prior[1];
  st.rho_step = pb.rho_step;
  if (pb.rho_ind_mean.n_elem > 0) {
    if (pb.rho_ind_mean.n_elem != 3 || pb.rho_ind_cov.n_rows != 3 || pb.rho_ind_cov.n_cols != 3) {
      refuse("rho_ind_mean must have 3 values and rho_ind_cov be 3 x 3");
    }
    st.rho_ind_mean = pb.rho_ind_mean;
    st.rho_ind_cov = pb.rho_ind_cov;
  }
  st.precision_drift = true;
  st.hidden_block = false;
}

// The units of a run on streams. A unit of the path moves holds
// `unit_times` times of a series: its segment moves, its latent points and
// the windows that start there reach one time before it and at most a window
// past it, so units two apart (the same colour) touch disjoint rows as long
// as a window is shorter than a unit. Sums take longer stretches. Both
// depend on the data and the block size only, never on the threads.
//
// The threads taken are those asked for, but no more than the path units of
// the larger colour (the most that can run at once) and no more than one per
// `min_rows` grid points of all paths: below that an iteration's share of a
// worker is shorter than waking it, and on a loaded machine far shorter than
// waiting for its core. Units and streams stay as they are, so this changes
// no draw.
void set_units(SeriesState& st, int pb_unit_times, int min_rows) {
  st.unit_times = std::max<arma::uword>(static_cast<arma::uword>(std::max(pb_unit_times, 1)),
                                        2 * st.block_size + 4);
  const arma::uword sum_times = 16 * st.unit_times;
  arma::uword intervals = 0, latent = 0;
  for (arma::uword s = 0; s < st.series.size(); ++s) {
    const SeriesPath& sp = st.series[s];
    const arma::uword n = sp.n;
    st.interval_offset.push_back(intervals);
    st.latent_offset.push_back(latent);
    intervals += n - 1;
    latent += sp.latent_times.size();
    const std::size_t base[2] = {st.units[0].size(), st.units[1].size()};
    for (arma::uword j0 = 0, c = 0; j0 < n; j0 += st.unit_times, ++c) {
      st.units[c % 2].push_back({s, j0, std::min(n, j0 + st.unit_times), {}});
    }
    for (int q = 0; q < 2; ++q) {
      for (arma::uword w = 0; w < sp.windows[q].size(); ++w) {
        // unit c of the series: colour c % 2, after its first base[c % 2]
        const arma::uword c = sp.windows[q][w].j0 / st.unit_times;
        st.units[c % 2][base[c % 2] + c / 2].windows[q].push_back(w);
      }
    }
    for (arma::uword j0 = 0; j0 < n; j0 += sum_times) {
      st.sum_units.push_back({s, j0, std::min(n, j0 + sum_times), {}});
    }
  }
  st.unit_P.assign(st.sum_units.size(), arma::mat());
  st.unit_g.assign(st.sum_units.size(), arma::vec());

  arma::uword rows = 0;
  for (const SeriesPath& sp : st.series) rows += sp.L;
  const std::size_t by_units = std::max(st.units[0].size(), st.units[1].size());
  const std::size_t by_work = min_rows > 0 ? rows / static_cast<arma::uword>(min_rows) : by_units;
  const std::size_t most = std::max<std::size_t>(1, std::min(by_units, by_work));
  st.threads = static_cast<unsigned>(std::min<std::size_t>(st.threads, most));
  st.work.resize(st.threads);
}

// The series, their windows and scratch, and the scratch of the moves at
// its largest size once: smaller intervals reuse the memory.
void set_series(SeriesState& st, const SeriesProblem& pb) {
  arma::uword max_m = 2, intervals = 0, latent_times = 0;
  for (std::size_t s = 0; s < pb.series.size(); ++s) {
    st.series.push_back(make_series(pb.series[s], s, !pb.estfun));
    SeriesPath& sp = st.series.back();
    if (st.cir && !pb.estfun) {
      for (arma::uword j = 0; j < sp.n; ++j) {
        if (!(sp.obs(j, 0) > 0 && sp.obs(j, 1) > 0)) {
          refuse("series " + std::to_string(s + 1) + ": values must be positive for \"CIR\"");
        }
      }
    }
    for (arma::uword mi : sp.m) max_m = std::max(max_m, mi);
    if (st.block_size > 0) {
      for (arma::uword d = 0; d < 2; ++d) {
        add_windows(sp, d, st.block_size, 0, sp.windows[0]);
        add_windows(sp, d, st.block_size, st.block_size / 2, sp.windows[1]);
      }
    }
    intervals += sp.n - 1;
    latent_times += sp.latent_times.size();
    if (st.diff_free || st.rho_free) {
      sp.prop_obs.zeros(sp.n, 2);
      sp.prop_full.zeros(sp.L, 2);
    }
    if (st.drift_free && st.drift_method != 2) sp.x_path.zeros(sp.L, 2);
  }
  st.work.resize(st.threads);
  for (MoveScratch& w : st.work) {
    w.bridge.zeros(max_m, 2);
    w.bridge_z.zeros(max_m - 1, 2);
    w.prop_noise.zeros(max_m, 2);
    w.prop_path.zeros(2 * max_m - 1, 2);
    if (st.block_size > 0) {
      // A window of b times touches at most b + 1 intervals.
      const arma::uword b = st.block_size;
      w.block_obs.zeros(b + 2, 2);
      w.block_path.zeros((b + 1) * (max_m - 1) + 1, 2);
      w.block_dev.assign(b, 0.0);
    }
  }
  if (st.streams) set_units(st, pb.unit_times, pb.thread_min_rows);
  st.path_acc.assign(intervals, 0);
  st.point_acc.assign(latent_times, 0);
}

}  // namespace

void set_up(SeriesState& st, const SeriesProblem& pb) {
  check_run(st, pb);
  if (pb.threads < 1) refuse("threads must be at least 1");
  if (pb.threads > 1 && !pb.streams) refuse("threads > 1 need a run on its own streams (a seed)");
  st.streams = pb.streams && !pb.estfun;
  st.seed = pb.seed;
  st.threads = st.streams ? static_cast<unsigned>(pb.threads) : 1u;
  set_start(st, pb);
  set_moves(st, pb);
  set_priors(st, pb);
  set_correlated(st, pb);
  set_series(st, pb);
  set_up_measurements(st, pb);
  if (pb.hidden_block_rows > 0) {
    arma::uword rows = 0;
    for (const SeriesPath& sp : st.series) rows += sp.L;
    if (rows > static_cast<arma::uword>(pb.hidden_block_rows)) st.hidden_block = false;
  }
  st.theta_new = st.theta;
}

}  // namespace kesol
