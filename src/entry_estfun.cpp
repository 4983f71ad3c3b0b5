// Estfun, the .Call entry of the sampler with its fixed argument list and
// its named list of chains, and kesol_estimate, the same sampler from one
// named settings list, with a keep step and progress reports and without a
// seeding request. Both run on the engine (engine_estfun.cpp).
#include "drift_models.h"
#include "engine_estfun.h"
#include "entry_decls.h"
#include "entry_progress.h"
#include "frame.h"

using namespace kesol;

namespace {

// Copies the record into the named list, releasing each matrix as soon as it
// is copied so that the record and the list are never both held in full.
template <class M>
SEXP take(M& m, SEXP (*wrap)(const M&)) {
  SEXP out = wrap(m);
  m.reset();
  return out;
}

SEXP wrap_record(KESOL& rec) {
  const char* names[] = {"Drift", "Diff", "PathAcc", "PathAccPoints",
                         "flag", "LatentPath", "DiffAcc", "DriftAcc"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
  SET_VECTOR_ELT(out, 0, take(rec.Drift, wrap_matrix));
  SET_VECTOR_ELT(out, 1, take(rec.Diff, wrap_matrix));
  SET_VECTOR_ELT(out, 2, take(rec.PathAcc, wrap_int_matrix));
  SET_VECTOR_ELT(out, 3, take(rec.PathAccPoints, wrap_int_matrix));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(rec.flag ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 5, take(rec.LatentPath, wrap_matrix));
  SET_VECTOR_ELT(out, 6, take(rec.DiffAcc, wrap_int_matrix));
  SET_VECTOR_ELT(out, 7, take(rec.DriftAcc, wrap_int_matrix));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 8));
  for (int i = 0; i < 8; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

SEXP elt(SEXP job, const char* name) { return list_element(job, name); }

bool as_flag(SEXP x) { return as_int(x) != 0; }

// Fixed parameters: positions counted from 1 over theta_1..theta_p, sigma1,
// sigma2, with their values, and whether each block is still updated.
FixedParams fixed_from_job(SEXP job, arma::uword p) {
  const std::vector<double> index = as_doubles(elt(job, "fixed_index"));
  const std::vector<double> value = as_doubles(elt(job, "fixed_value"));
  if (index.size() != value.size()) {
    throw std::invalid_argument("fixed_index and fixed_value differ in length");
  }
  FixedParams fixed;
  for (std::size_t k = 0; k < index.size(); ++k) {
    const double pos = index[k] - 1;
    if (pos >= 0 && pos < static_cast<double>(p)) {
      fixed.drift.push_back({static_cast<arma::uword>(pos), value[k]});
    } else {
      // Out-of-range positions are refused by the sampler's set-up.
      const double d = pos - static_cast<double>(p);
      fixed.diff.push_back({static_cast<arma::uword>(d >= 0 ? d : 2), value[k]});
    }
  }
  fixed.drift_free = as_flag(elt(job, "drift_free"));
  fixed.diff_free = as_flag(elt(job, "diff_free"));
  return fixed;
}

SamplerSettings settings_from_job(SEXP job) {
  SamplerSettings s;
  s.model = as_string(elt(job, "model"));
  s.observations = as_matrix(elt(job, "observations"));
  s.obs_spacing = as_real(elt(job, "obs_spacing"));
  s.points_per_interval = as_int(elt(job, "points_per_interval"));
  s.num_iter = as_int(elt(job, "num_iter"));
  s.init = as_matrix(elt(job, "init"));
  s.fixed = fixed_from_job(job, static_cast<arma::uword>(param_count(model_from_name(s.model))));
  s.diff_prior_mean = as_matrix(elt(job, "diff_prior_mean"));
  s.diff_prior_cov = as_matrix(elt(job, "diff_prior_cov"));
  s.diff_prop_cov = as_matrix(elt(job, "diff_prop_cov"));
  s.latent_init = as_matrix(elt(job, "latent_init"));
  s.drift_prior_mean = as_matrix(elt(job, "drift_prior_mean"));
  s.drift_prior_cov = as_matrix(elt(job, "drift_prior_cov"));
  s.drift_prop_cov = as_matrix(elt(job, "drift_prop_cov"));
  s.drift_method = as_int(elt(job, "drift_method"));
  s.latent_start_mean = as_real(elt(job, "latent_start_mean"));
  s.latent_start_var = as_real(elt(job, "latent_start_var"));
  s.path_corr = as_real(elt(job, "path_corr"));
  s.point_corr = as_real(elt(job, "point_corr"));
  return s;
}

SEXP wrap_int_vector(const arma::Mat<int>& m) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.n_elem)));
  if (m.n_elem > 0) std::copy(m.memptr(), m.memptr() + m.n_elem, INTEGER(out));
  UNPROTECT(1);
  return out;
}

// The run's records as R wants them: one row per kept state or iteration,
// NULL for what does not exist or was not updated.
SEXP wrap_run(RunRecord& r) {
  const char* names[] = {"states", "latent", "path_acc",
                         "latent_acc", "diffusion_acc", "drift_acc"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  SET_VECTOR_ELT(out, 0, wrap_matrix(r.states));
  r.states.reset();
  if (!r.both_observed) {
    SET_VECTOR_ELT(out, 1, wrap_matrix(r.latent.t()));
    r.latent.reset();
  }
  SET_VECTOR_ELT(out, 2, wrap_int_matrix(r.path_acc.t()));
  r.path_acc.reset();
  if (!r.both_observed) SET_VECTOR_ELT(out, 3, wrap_int_matrix(r.point_acc.t()));
  if (r.diff_free) SET_VECTOR_ELT(out, 4, wrap_int_vector(r.diff_acc));
  if (r.random_walk) SET_VECTOR_ELT(out, 5, wrap_int_vector(r.drift_acc));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 6));
  for (int i = 0; i < 6; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" {

SEXP Estfun(SEXP obsSpacing, SEXP observations, SEXP pointsPerInterval, SEXP numIter,
            SEXP seed, SEXP initValues, SEXP fixedParams, SEXP diffPriorMean,
            SEXP diffPriorCov, SEXP diffPropCov, SEXP latentInit, SEXP model,
            SEXP driftPriorMean, SEXP driftPriorCov, SEXP driftPropCov,
            SEXP driftMethod, SEXP latentStartMean, SEXP latentStartVar,
            SEXP pathCorr, SEXP pointCorr) {
  return run_entry([&]() -> SEXP {
    const int m = as_int(pointsPerInterval);
    const int sd = as_int(seed);
    const int N = as_int(numIter);
    const double rho = as_real(pathCorr);
    const double rho_pt = as_real(pointCorr);
    const double delta = as_real(obsSpacing);
    const double lat_mean = as_real(latentStartMean);
    const double lat_var = as_real(latentStartVar);
    arma::mat obs = as_matrix(observations);
    arma::mat init = as_matrix(initValues);
    arma::mat fixed = as_matrix(fixedParams);
    arma::mat dpm = as_matrix(diffPriorMean);
    arma::mat dpc = as_matrix(diffPriorCov);
    arma::mat dprop = as_matrix(diffPropCov);
    arma::mat lat = as_matrix(latentInit);
    std::string mdl = as_string(model);
    const int method = as_int(driftMethod);
    arma::mat tpm = as_matrix(driftPriorMean);
    arma::mat tpc = as_matrix(driftPriorCov);
    arma::mat tprop = as_matrix(driftPropCov);
    seeding_request(sd);
    KESOL rec = maincode(std::move(obs), delta, std::move(init), m, N, std::move(fixed),
                         std::move(dpm), std::move(dpc), std::move(dprop), std::move(lat),
                         std::move(mdl), std::move(tpm), std::move(tpc), std::move(tprop),
                         method, lat_mean, lat_var, rho, rho_pt);
    return wrap_record(rec);
  });
}

// One sampler run from the named list `job`: the settings, then `keep_step`
// (every k-th state and record, no cap) and the progress settings `progress`
// (shown or not), `progress_label` and `progress_handler` (an R function or
// NULL).
SEXP kesol_estimate(SEXP job) {
  return run_entry([&]() -> SEXP {
    quiet_errors quiet;
    SamplerSettings settings = settings_from_job(job);
    RunControl control;
    control.keep_step = as_int(elt(job, "keep_step"));
    control.tick = progress_tick(settings.num_iter, as_flag(elt(job, "progress")),
                                 elt(job, "progress_label"), elt(job, "progress_handler"));
    RunRecord rec = run_estfun(std::move(settings), control);
    return wrap_run(rec);
  });
}

}  // extern "C"
