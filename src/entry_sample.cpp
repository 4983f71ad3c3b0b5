// The R interface's entry to the sampler engine: one named list in, one
// named list out.
#include "drift_program.h"
#include "frame.h"
#include "entry_progress.h"
#include "engine_problem.h"
#include "entry_decls.h"

#include <cmath>
#include <algorithm>
#include <climits>
#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

using namespace kesol;

namespace {

// Turns one named R list into a SeriesProblem, runs sample_series() on it and packs the
// SeriesResult into a named R list. Control passes from read_problem(), which calls read_series()
// per series, to the sampler and then to wrap_result(); wrong sizes and values are thrown as C++
// exceptions inside run_entry(). Kept latent draws can take a shorter way: the sampler asks
// RecordMemory for an R matrix through a callback and wrap_result() hands that matrix over. The
// wrapping helpers return unprotected objects, so a caller must store or protect each one before R
// allocates again.
SEXP element(SEXP list, const char* name, bool required = true) {
  return required ? list_element(list, name) : list_element_or_null(list, name);
}

// Only the length is checked, not the R dimensions: the values fill the matrix column by column,
// as R stores them, so a plain vector of 4 values passes as 2 x 2.
arma::mat as_mat(SEXP x, arma::uword r, arma::uword c) {
  const std::vector<double> v = as_doubles(x);
  if (v.size() != r * c) throw std::invalid_argument("problem: an element has the wrong size");
  return arma::mat(v.data(), r, c);
}

SeriesInput read_series(SEXP s) {
  SeriesInput in;
  SEXP v = element(s, "values");
  // Anything but a matrix counts as 0 rows, so as_mat() then refuses it unless it is empty. This n
  // is also the row count that observed, init, ref and measured must match.
  const arma::uword n = Rf_isMatrix(v) ? static_cast<arma::uword>(Rf_nrows(v)) : 0;
  in.values = as_mat(v, n, 2);
  SEXP delta = element(s, "delta", false);
  if (delta == R_NilValue) {
    const std::vector<double> time = as_doubles(element(s, "time"));
    if (time.size() != n) throw std::invalid_argument("problem: time and values differ in length");
    // n times give n - 1 intervals: 0, 1, 3 becomes 1, 2. The test is i + 1 < n because n - 1
    // would wrap round for an unsigned n of 0.
    for (arma::uword i = 0; i + 1 < n; ++i) in.delta.push_back(time[i + 1] - time[i]);
  } else {
    in.delta = as_doubles(delta);
  }
  for (double m : as_doubles(element(s, "points"))) {
    // The comparison must come before the cast, since converting a negative or NaN double to an
    // unsigned integer is undefined. Values below 2 and NaN become 0, and fractions are cut off,
    // so 5.7 gives 5.
    in.points.push_back(m >= 2 ? static_cast<arma::uword>(m) : 0);
  }
  const arma::mat obs = as_mat(element(s, "observed"), n, 2);
  in.observed.set_size(n, 2);
  for (arma::uword k = 0; k < obs.n_elem; ++k) in.observed(k) = obs(k) != 0 ? 1 : 0;
  in.init = as_mat(element(s, "init"), n, 2);
  SEXP ref = element(s, "ref", false);
  if (ref != R_NilValue) in.ref = as_mat(ref, n, 2);
  // values measured with error (the rest exact or missing)
  SEXP measured = element(s, "measured", false);
  if (measured != R_NilValue) {
    const arma::mat m = as_mat(measured, n, 2);
    in.measured.set_size(n, 2);
    for (arma::uword k = 0; k < m.n_elem; ++k) in.measured(k) = m(k) != 0 ? 1 : 0;
  }
  // a continued run: the bridge noise the last run ended with (L x 2)
  SEXP noise = element(s, "noise", false);
  if (noise != R_NilValue) {
    // The row count L is read from the matrix itself and need not equal n, so the R dimensions are
    // checked here, which as_mat() does not do.
    if (!Rf_isMatrix(noise) || Rf_ncols(noise) != 2) throw std::invalid_argument("problem: noise must be an L x 2 matrix");
    in.noise = as_mat(noise, static_cast<arma::uword>(Rf_nrows(noise)), 2);
  }
  return in;
}

SeriesProblem read_problem(SEXP pb) {
  SeriesProblem p;
  SEXP series = element(pb, "series");
  for (R_xlen_t i = 0; i < Rf_xlength(series); ++i) p.series.push_back(read_series(VECTOR_ELT(series, i)));
  SEXP drift = element(pb, "drift", false);
  if (drift != R_NilValue) {
    p.drift = read_user_drift(drift);
    SEXP model = element(pb, "model", false);
    p.model = model == R_NilValue ? "" : as_string(model);
  } else {
    p.model = as_string(element(pb, "model"));
  }
  const std::vector<double> theta = as_doubles(element(pb, "theta"));
  p.theta = arma::rowvec(theta);
  const std::vector<double> sigma = as_doubles(element(pb, "sigma"));
  if (sigma.size() != 2) throw std::invalid_argument("problem: sigma must have 2 values");
  p.sigma[0] = sigma[0];
  p.sigma[1] = sigma[1];
  SEXP fixed = element(pb, "fixed");
  for (double i : as_doubles(element(fixed, "index"))) {
    if (!(i >= 1)) throw std::invalid_argument("problem: fixed index must be >= 1");
    p.fixed_index.push_back(static_cast<arma::uword>(i) - 1);
  }
  p.fixed_value = as_doubles(element(fixed, "value"));
  p.drift_method = as_int(element(pb, "drift_method"));
  const arma::uword np = p.theta.n_elem;
  p.drift_prior_mean = as_mat(element(pb, "drift_prior_mean"), 1, np);
  p.drift_prior_cov = as_mat(element(pb, "drift_prior_cov"), np, np);
  p.drift_prop_cov = as_mat(element(pb, "drift_prop_cov"), np, np);
  p.diff_prior_mean = as_mat(element(pb, "diff_prior_mean"), 1, 2);
  p.diff_prior_cov = as_mat(element(pb, "diff_prior_cov"), 2, 2);
  p.diff_prop_cov = as_mat(element(pb, "diff_prop_cov"), 2, 2);
  p.path_corr = as_real(element(pb, "path_corr"));
  p.point_corr = as_real(element(pb, "point_corr"));
  const std::vector<double> sm = as_doubles(element(pb, "start_mean"));
  const std::vector<double> sv = as_doubles(element(pb, "start_var"));
  if (sm.size() != 2 || sv.size() != 2) {
    throw std::invalid_argument("problem: start_mean and start_var must have 2 values");
  }
  p.start_mean[0] = sm[0];
  p.start_mean[1] = sm[1];
  p.start_var[0] = sv[0];
  p.start_var[1] = sv[1];
  SEXP moves = element(pb, "moves", false);
  if (moves != R_NilValue) {
    p.centred_sigma = Rf_asLogical(element(moves, "centred_sigma")) == TRUE;
    p.noncentred_sigma = Rf_asLogical(element(moves, "noncentred_sigma")) == TRUE;
    if (p.noncentred_sigma) p.diff_nc_prop_cov = as_mat(element(moves, "diff_nc_prop_cov"), 2, 2);
    SEXP mean = element(moves, "diff_ind_prop_mean", false);
    p.independent_sigma = mean != R_NilValue;
    if (p.independent_sigma) {
      p.diff_ind_prop_mean = arma::vec(as_doubles(mean));
      p.diff_ind_prop_cov = as_mat(element(moves, "diff_ind_prop_cov"), 2, 2);
    }
    p.block_size = as_int(element(moves, "block_size"));
    p.block_corr = as_real(element(moves, "block_corr"));
    SEXP end = element(moves, "end_corr", false);
    if (end != R_NilValue) p.end_corr = as_real(end);
    SEXP block = element(moves, "hidden_block", false);
    if (block != R_NilValue) p.hidden_block = Rf_asLogical(block) == TRUE;
    SEXP block_rows = element(moves, "hidden_block_rows", false);
    if (block_rows != R_NilValue) p.hidden_block_rows = as_int(block_rows);
    SEXP hidden = element(moves, "hidden_moves", false);
    if (hidden != R_NilValue) {
      p.hidden_moves = Rf_asLogical(hidden) == TRUE;
      p.precision_drift = p.hidden_moves;
      SEXP sw = element(moves, "hidden_shift_width", false), aw = element(moves, "hidden_scale_width", false);
      if (sw != R_NilValue) p.hidden_shift_width = as_real(sw);
      if (aw != R_NilValue) p.hidden_scale_width = as_real(aw);
    }
  }
  p.iter = as_int(element(pb, "iter"));
  p.thin = as_int(element(pb, "thin"));
  p.burnin = as_int(element(pb, "burnin"));
  SEXP first = element(pb, "first_iter", false);
  if (first != R_NilValue) p.first_iter = as_int(first);
  // A run on its own streams: the chain's seed as two 32-bit halves.
  SEXP seed = element(pb, "seed", false);
  if (seed != R_NilValue) {
    const std::vector<double> h = as_doubles(seed);
    if (h.size() != 2 || !(h[0] >= 0 && h[0] < 4294967296.0 && h[1] >= 0 && h[1] < 4294967296.0) ||
        h[0] != std::floor(h[0]) || h[1] != std::floor(h[1])) {
      throw std::invalid_argument("problem: seed must be two whole numbers in [0, 2^32)");
    }
    p.streams = true;
    p.seed = (static_cast<std::uint64_t>(h[0]) << 32) | static_cast<std::uint64_t>(h[1]);
  }
  SEXP threads = element(pb, "threads", false);
  if (threads != R_NilValue) p.threads = as_int(threads);
  SEXP unit_times = element(pb, "unit_times", false);
  if (unit_times != R_NilValue) p.unit_times = as_int(unit_times);
  SEXP min_rows = element(pb, "thread_min_rows", false);
  if (min_rows != R_NilValue) p.thread_min_rows = as_int(min_rows);
  SEXP before = element(pb, "path_before_ridge", false);
  if (before != R_NilValue) p.path_before_ridge = Rf_asLogical(before) == TRUE;
  SEXP warmup = element(pb, "warmup_thin", false);
  if (warmup != R_NilValue) p.warmup_thin = as_int(warmup);
  SEXP keep = element(pb, "keep_latent", false);
  const std::string k = keep == R_NilValue ? "all" : as_string(keep);
  if (k == "all") {
    p.keep_latent = SeriesProblem::KeepLatent::all;
  } else if (k == "summary") {
    p.keep_latent = SeriesProblem::KeepLatent::summary;
  } else if (k == "none") {
    p.keep_latent = SeriesProblem::KeepLatent::none;
  } else {
    throw std::invalid_argument("problem: keep_latent must be \"all\", \"summary\" or \"none\"");
  }
  // the noise of measurements with error: sd per coordinate (known, or the
  // start of a free one), which are free, the prior scales, the walk's step
  SEXP noise = element(pb, "noise", false);
  if (noise != R_NilValue) {
    const std::vector<double> tau = as_doubles(element(noise, "tau"));
    const std::vector<double> free = as_doubles(element(noise, "free"));
    const std::vector<double> scale = as_doubles(element(noise, "prior_scale"));
    if (tau.size() != 2 || free.size() != 2 || scale.size() != 2) {
      throw std::invalid_argument("problem: noise tau, free and prior_scale must have 2 values");
    }
    for (int d = 0; d < 2; ++d) {
      p.measurement.tau[d] = tau[d];
      p.measurement.free[d] = free[d] != 0;
      p.measurement.prior_scale[d] = scale[d];
    }
    const std::vector<double> step = as_doubles(element(noise, "step"));
    if (step.size() != 2) throw std::invalid_argument("problem: noise step must have 2 values");
    for (int d = 0; d < 2; ++d) p.measurement.step[d] = step[d];
  }
  // correlated Brownian motions: rho (start or fixed), free or not, the
  // prior's (a, b) and the walk's step on atanh(rho)
  SEXP corr = element(pb, "correlated", false);
  if (corr != R_NilValue) {
    p.correlated = true;
    p.rho = as_real(element(corr, "rho"));
    p.rho_free = Rf_asLogical(element(corr, "free")) == TRUE;
    const std::vector<double> ab = as_doubles(element(corr, "prior"));
    if (ab.size() != 2) throw std::invalid_argument("problem: the prior of rho must have 2 values");
    p.rho_prior[0] = ab[0];
    p.rho_prior[1] = ab[1];
    p.rho_step = as_real(element(corr, "step"));
    SEXP im = element(corr, "ind_mean", false);
    if (im != R_NilValue) {
      p.rho_ind_mean = arma::vec(as_doubles(im));
      p.rho_ind_cov = as_mat(element(corr, "ind_cov"), 3, 3);
    }
  }
  SEXP probs = element(pb, "summary_probs", false);
  if (probs != R_NilValue) p.summary_probs = as_doubles(probs);
  for (double q : p.summary_probs) {
    if (!(q > 0 && q < 1)) throw std::invalid_argument("problem: summary_probs must lie in (0, 1)");
  }
  return p;
}

// An empty vector gives a zero-length integer vector, not NULL, so wrap_result() tests empty()
// itself where it wants NULL.
SEXP wrap_ints(const std::vector<int>& v) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) INTEGER(out)[i] = v[i];
  UNPROTECT(1);
  return out;
}

// The values are copied, so the source may be freed afterwards. No dimensions are set: a matrix
// passed by its memptr() arrives as one vector, column after column.
SEXP wrap_doubles(const double* v, std::size_t n) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
  for (std::size_t i = 0; i < n; ++i) REAL(out)[i] = v[i];
  UNPROTECT(1);
  return out;
}

// The caller must keep every item protected during the call: both allocations here come before the
// items are stored in the list, and a garbage collection in between could free them.
SEXP named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
  const int k = static_cast<int>(items.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
  int i = 0;
  for (const auto& it : items) {
    SET_VECTOR_ELT(out, i, it.second);
    SET_STRING_ELT(nm, i, Rf_mkChar(it.first));
    ++i;
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// The summary of the latent values, or NULL when they were not summarized.
SEXP wrap_summary(SeriesResult& r) {
  if (!r.summarized) return R_NilValue;
  // Each part is protected as soon as it is made because making the next one allocates. Once
  // named_list() has stored them, the list keeps them alive and the four can be released together.
  SEXP count = PROTECT(Rf_ScalarInteger(static_cast<int>(r.summary_count)));
  SEXP mean = PROTECT(wrap_doubles(r.latent_mean.memptr(), r.latent_mean.n_elem));
  SEXP sd = PROTECT(wrap_doubles(r.latent_sd.memptr(), r.latent_sd.n_elem));
  SEXP markers = PROTECT(wrap_matrix(r.latent_markers));
  SEXP out = named_list({{"count", count}, {"mean", mean}, {"sd", sd}, {"markers", markers}});
  UNPROTECT(4);
  return out;
}

// Why a run stopped early: the R condition that stopped it, or the error of
// a move as the frame would raise it; NULL for a whole run.
SEXP stop_condition(const SeriesResult& r) {
  if (!r.stop) return R_NilValue;
  try {
    // Rethrowing is the way to get back the type behind a stored exception pointer. Each branch
    // returns a condition, so a stopped run can still deliver its draws.
    std::rethrow_exception(r.stop);
  } catch (const stopped& e) {
    return e.condition();  // kept alive by r.stop
  } catch (const std::exception& e) {
    return detail::std_condition(e);
  } catch (...) {
    return detail::named_condition("error", "c++ exception (unknown reason)");
  }
}

// An R matrix the sampler writes its kept latent draws into, so that the
// record is not copied into R after the run. It is kept alive by a list of
// its own (emptied at the end, which leaves the matrix unshared in R, so
// that the R code can reshape it without a copy).
class RecordMemory {
 public:
  // R_PreserveObject() keeps the list reachable without the protect stack, so a matrix in its slot
  // survives collections during the whole run. The slot of a new list is NULL, which used() takes
  // to mean that no record was requested.
  RecordMemory() : keeper_(Rf_allocVector(VECSXP, 1)) { R_PreserveObject(keeper_); }
  // A copy would release the same keeper a second time.
  RecordMemory(const RecordMemory&) = delete;
  RecordMemory& operator=(const RecordMemory&) = delete;
  ~RecordMemory() {
    SET_VECTOR_ELT(keeper_, 0, R_NilValue);
    R_ReleaseObject(keeper_);
  }

  // Returns the matrix's storage, laid out by columns and not initialized. R owns it, and the
  // pointer holds only while the matrix is in the keeper or otherwise reachable; a second call
  // replaces the matrix there.
  double* allocate(arma::uword rows, arma::uword cols) {
    // R stores matrix dimensions as int, so larger counts must be refused before the casts below.
    if (rows > static_cast<arma::uword>(INT_MAX) || cols > static_cast<arma::uword>(INT_MAX)) {
      throw std::length_error("the latent record is too large for an R matrix");
    }
    // Allocated at R's top level, so that a failure does not jump over the
    // sampler (and, unlike an unwind-protected call, leaves no reference).
    Allocation a{static_cast<int>(rows), static_cast<int>(cols), R_NilValue};
    if (!R_ToplevelExec(allocate_matrix, &a)) throw std::bad_alloc();
    // The new matrix is unprotected until this store, so nothing that allocates may come between
    // the two steps.
    SET_VECTOR_ELT(keeper_, 0, a.out);
    return REAL(a.out);
  }

  bool used() const { return VECTOR_ELT(keeper_, 0) != R_NilValue; }

  // The matrix with its first `rows` rows (a copy only when that is fewer).
  SEXP take(arma::uword rows) const {
    // Call this only when used() is true, and with no more rows than the matrix has.
    SEXP x = VECTOR_ELT(keeper_, 0);
    const int nr = Rf_nrows(x), nc = Rf_ncols(x);
    if (static_cast<int>(rows) == nr) return x;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows), nc));
    for (int j = 0; j < nc; ++j) {
      // Columns move closer together when rows are dropped: with 10 rows cut to 4, column 1 is
      // read from offset 10 and written from offset 4. The R_xlen_t casts keep these products from
      // overflowing int.
      std::copy(REAL(x) + static_cast<R_xlen_t>(j) * nr,
                REAL(x) + static_cast<R_xlen_t>(j) * nr + static_cast<R_xlen_t>(rows),
                REAL(out) + static_cast<R_xlen_t>(j) * static_cast<R_xlen_t>(rows));
    }
    UNPROTECT(1);
    return out;
  }

 private:
  struct Allocation {
    int rows, cols;
    SEXP out;
  };
  // R_ToplevelExec() passes only a void pointer and reports only success or failure, so the matrix
  // comes back through the struct.
  static void allocate_matrix(void* data) {
    Allocation* a = static_cast<Allocation*>(data);
    a->out = Rf_allocMatrix(REALSXP, a->rows, a->cols);
  }

  SEXP keeper_;
};

SEXP wrap_result(SeriesResult& r, const RecordMemory& memory) {
  const char* names[] = {"theta",     "sigma",    "latent",       "path_acc",
                         "point_acc", "diff_acc", "drift_acc",    "counted_iter",
                         "final",     "diff_nc_acc", "block_acc", "diff_ind_acc",
                         "latent_summary", "done_iter", "stopped", "stop_move",
                         "warmup_theta", "warmup_sigma", "tau", "tau_acc",
                         "threads_used", "drift_rescaled", "rho", "warmup_rho", "rho_acc",
                         "path_iter"};
  const int k = 26;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  SET_VECTOR_ELT(out, 0, r.drift_free ? wrap_matrix(r.theta) : R_NilValue);
  r.theta.reset();
  SET_VECTOR_ELT(out, 1, r.diff_free ? wrap_matrix(r.sigma) : R_NilValue);
  r.sigma.reset();
  if (memory.used()) {
    SET_VECTOR_ELT(out, 2, memory.take(r.kept_rows));
  } else {
    SET_VECTOR_ELT(out, 2, r.latent.n_cols > 0 ? wrap_matrix(r.latent) : R_NilValue);
    r.latent.reset();
  }
  SET_VECTOR_ELT(out, 3, wrap_ints(r.path_acc));
  SET_VECTOR_ELT(out, 4, wrap_ints(r.point_acc));
  SET_VECTOR_ELT(out, 5, r.diff_free ? wrap_ints(r.diff_acc) : R_NilValue);
  SET_VECTOR_ELT(out, 6, r.drift_recorded ? wrap_ints(r.drift_acc) : R_NilValue);
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(r.counted_iter));
  SEXP fin = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(fin, 0, wrap_doubles(r.final_theta.memptr(), r.final_theta.n_elem));
  SET_VECTOR_ELT(fin, 1, wrap_doubles(r.final_sigma, 2));
  SET_VECTOR_ELT(fin, 2, wrap_doubles(r.final_latent.memptr(), r.final_latent.n_elem));
  SEXP noise = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(r.final_noise.size()));
  SET_VECTOR_ELT(fin, 3, noise);
  for (std::size_t i = 0; i < r.final_noise.size(); ++i) {
    SET_VECTOR_ELT(noise, static_cast<R_xlen_t>(i), wrap_matrix(r.final_noise[i]));
  }
  r.final_noise.clear();
  SET_VECTOR_ELT(fin, 4, wrap_doubles(r.final_tau, 2));
  SEXP fin_names = PROTECT(Rf_allocVector(STRSXP, 5));
  SET_STRING_ELT(fin_names, 0, Rf_mkChar("theta"));
  SET_STRING_ELT(fin_names, 1, Rf_mkChar("sigma"));
  SET_STRING_ELT(fin_names, 2, Rf_mkChar("latent"));
  SET_STRING_ELT(fin_names, 3, Rf_mkChar("noise"));
  SET_STRING_ELT(fin_names, 4, Rf_mkChar("tau"));
  Rf_setAttrib(fin, R_NamesSymbol, fin_names);
  SET_VECTOR_ELT(out, 8, fin);
  SET_VECTOR_ELT(out, 9, r.diff_nc_acc.empty() ? R_NilValue : wrap_ints(r.diff_nc_acc));
  const double blocks[2] = {static_cast<double>(r.block_acc), static_cast<double>(r.block_tried)};
  SET_VECTOR_ELT(out, 10, wrap_doubles(blocks, 2));
  SET_VECTOR_ELT(out, 11, r.diff_ind_acc.empty() ? R_NilValue : wrap_ints(r.diff_ind_acc));
  SET_VECTOR_ELT(out, 12, wrap_summary(r));
  SET_VECTOR_ELT(out, 13, Rf_ScalarInteger(r.done_iter));
  SET_VECTOR_ELT(out, 14, stop_condition(r));
  SET_VECTOR_ELT(out, 15, r.stop ? Rf_mkString(r.stop_move.c_str()) : R_NilValue);
  SET_VECTOR_ELT(out, 16, r.drift_free && r.warmup_rows > 0 ? wrap_matrix(r.warmup_theta) : R_NilValue);
  SET_VECTOR_ELT(out, 17, r.diff_free && r.warmup_rows > 0 ? wrap_matrix(r.warmup_sigma) : R_NilValue);
  SET_VECTOR_ELT(out, 18, r.tau.n_rows > 0 || r.tau.n_cols > 0 ? wrap_matrix(r.tau) : R_NilValue);
  const double tau_acc[4] = {static_cast<double>(r.tau_acc[0]), static_cast<double>(r.tau_tried[0]),
                             static_cast<double>(r.tau_acc[1]), static_cast<double>(r.tau_tried[1])};
  SET_VECTOR_ELT(out, 19, wrap_doubles(tau_acc, 4));
  SET_VECTOR_ELT(out, 20, Rf_ScalarInteger(static_cast<int>(r.threads_used)));
  SET_VECTOR_ELT(out, 21, Rf_ScalarReal(static_cast<double>(r.drift_rescaled)));
  SET_VECTOR_ELT(out, 22, r.rho_free ? wrap_doubles(r.rho.memptr(), r.rho.n_elem) : R_NilValue);
  SET_VECTOR_ELT(out, 23, r.rho_free && r.warmup_rows > 0
                              ? wrap_doubles(r.warmup_rho.memptr(), r.warmup_rho.n_elem)
                              : R_NilValue);
  const double rho_acc[3] = {static_cast<double>(r.rho_acc), static_cast<double>(r.rho_tried),
                             r.final_rho};
  SET_VECTOR_ELT(out, 24, wrap_doubles(rho_acc, 3));
  SET_VECTOR_ELT(out, 25, Rf_ScalarInteger(r.path_iter));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
  for (int i = 0; i < k; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(4);
  return out;
}

}  // namespace

extern "C" SEXP kesol_sample(SEXP problem) {
  return run_entry([&]() -> SEXP {
    quiet_errors quiet;  // the R functions report errors in their own words
    if (TYPEOF(problem) != VECSXP) throw std::invalid_argument("problem must be a list");
    SeriesProblem pb = read_problem(problem);
    RunControl control;
    SEXP progress = element(problem, "progress", false);
    const bool show = progress != R_NilValue && Rf_asLogical(progress) == TRUE;
    // pb.iter has to be read here, before pb is moved into the sampler.
    control.tick = progress_tick(pb.iter, show, element(problem, "progress_label", false),
                                 element(problem, "progress_handler", false));
    // The callback holds a reference to this object, so it must outlive the sampler call, and
    // wrap_result() still takes the matrix from it.
    RecordMemory memory;
    pb.latent_memory = [&memory](arma::uword rows, arma::uword cols) {
      return memory.allocate(rows, cols);
    };
    SeriesResult res = sample_series(std::move(pb), control);
    return wrap_result(res, memory);
  });
}
