// The .Call entry points BBSim, DiffSim and Estfun, found by R under their
// plain names, and the R functions' forms of the first two and of the simulation
// at given times. Each converts its arguments in its own fixed order, makes
// the seeding request (the R functions' forms make none) and runs its
// computation inside the frame.
#include "bridge.h"
#include "frame.h"
#include "sampler.h"
#include "simulator.h"
#include "simulator_times.h"
#include "entries.h"

#include <functional>
#include <memory>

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

// BBSim's conversions and computation. With `seed` null (the R functions'
// entry) no seeding request is made and errors are not echoed to the console
// (the R function reports them). Both stop on an interrupt or a time limit.
SEXP bridge_entry(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP diffFactor,
                  SEXP endTime, SEXP startTime, SEXP seed, SEXP dim) {
  return run_entry([&]() -> SEXP {
    std::unique_ptr<quiet_errors> quiet;
    if (!seed) quiet = std::make_unique<quiet_errors>();
    const arma::mat start = as_matrix(startPoint);
    const arma::mat end = as_matrix(endPoint);
    const arma::mat factor = as_matrix(diffFactor);
    const double n = as_real(numPoints);
    const double t1 = as_real(endTime);
    const double t0 = as_real(startTime);
    const int sd = seed ? as_int(seed) : 0;
    const int d = as_int(dim);
    std::function<void()> before_draws;
    if (seed) before_draws = [sd]() { seeding_request(sd); };
    Pulse pulse(check_interrupt);
    return wrap_matrix(bridge_sim(start, end, n, factor, t1, t0, d, before_draws, &pulse));
  });
}

// The positive scheme of "CIR" named by the R functions: "euler" (none),
// "truncated" or "reflected".
PositiveScheme scheme_from(SEXP scheme) {
  if (!scheme) return PositiveScheme::none;
  const std::string s = as_string(scheme);
  if (s == "euler") return PositiveScheme::none;
  if (s == "truncated") return PositiveScheme::truncated;
  if (s == "reflected") return PositiveScheme::reflected;
  throw std::invalid_argument("scheme must be \"euler\", \"truncated\" or \"reflected\"");
}

// DiffSim's conversions and computation; `seed` and the echo as for
// bridge_entry(). `scheme` (the R functions' form only) as for scheme_from().
SEXP simulation_entry(SEXP numPoints, SEXP startPoint, SEXP timeStep, SEXP theta,
                      SEXP diffFactor, SEXP seed, SEXP thinning, SEXP model,
                      SEXP scheme = nullptr) {
  return run_entry([&]() -> SEXP {
    std::unique_ptr<quiet_errors> quiet;
    if (!seed) quiet = std::make_unique<quiet_errors>();
    const int sd = seed ? as_int(seed) : 0;
    const arma::mat start = as_matrix(startPoint);
    const arma::mat th = as_matrix(theta);
    const arma::cx_mat K = as_cx_matrix(diffFactor);
    const double n_real = as_real(numPoints);
    const double thin = as_real(thinning);
    const double dt = as_real(timeStep);
    std::string mdl = as_string(model);
    const int n = as_int(numPoints);
    const PositiveScheme positive = scheme_from(scheme);
    if (seed) seeding_request(sd);
    Pulse pulse(check_interrupt);
    return wrap_matrix(
        simulate_path(n_real, n, start, dt, th, K, thin, std::move(mdl), &pulse, positive));
  });
}

}  // namespace

extern "C" {

SEXP BBSim(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP diffFactor,
           SEXP endTime, SEXP startTime, SEXP seed, SEXP dim) {
  return bridge_entry(startPoint, endPoint, numPoints, diffFactor, endTime, startTime, seed,
                      dim);
}

SEXP DiffSim(SEXP numPoints, SEXP startPoint, SEXP timeStep, SEXP theta,
             SEXP diffFactor, SEXP seed, SEXP thinning, SEXP model) {
  return simulation_entry(numPoints, startPoint, timeStep, theta, diffFactor, seed, thinning,
                          model);
}

// The R functions' forms of BBSim and DiffSim: the same arguments without the
// seed, and no seeding request (their draws come from R's generator as set by
// set.seed(), which is all the seeding there is).
SEXP kesol_bridge(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP diffFactor,
                  SEXP endTime, SEXP startTime, SEXP dim) {
  return bridge_entry(startPoint, endPoint, numPoints, diffFactor, endTime, startTime, nullptr,
                      dim);
}

SEXP kesol_simulate(SEXP numPoints, SEXP startPoint, SEXP timeStep, SEXP theta,
                    SEXP diffFactor, SEXP thinning, SEXP model, SEXP scheme) {
  return simulation_entry(numPoints, startPoint, timeStep, theta, diffFactor, nullptr, thinning,
                          model, scheme);
}

// The R functions' simulation at given times: `times` (n x 1), the Euler steps
// per interval `steps` ((n - 1) x 1, whole numbers), start (1 x 2), theta
// (1 x p), the real 2 x 2 diffusion factor, the model name ("OU" for exact
// steps) and the scheme of "CIR". No seeding request, no console echo.
SEXP kesol_simulate_times(SEXP times, SEXP steps, SEXP startPoint, SEXP theta,
                          SEXP diffFactor, SEXP model, SEXP scheme) {
  return run_entry([&]() -> SEXP {
    quiet_errors quiet;
    const arma::mat t = as_matrix(times);
    const arma::mat k = as_matrix(steps);
    const arma::mat start = as_matrix(startPoint);
    const arma::mat th = as_matrix(theta);
    const arma::mat K = as_matrix(diffFactor);
    std::string mdl = as_string(model);
    if (t.n_cols != 1 || k.n_cols != 1) {
      throw std::invalid_argument("times and steps must be one-column matrices");
    }
    for (const double c : k) {
      if (!(c >= 1 && c <= 1e9)) throw std::invalid_argument("steps must be whole numbers >= 1");
    }
    const arma::uvec counts = arma::conv_to<arma::uvec>::from(k.col(0));
    const PositiveScheme positive = scheme_from(scheme);
    Pulse pulse(check_interrupt);
    return wrap_matrix(
        simulate_at_times(t.col(0), counts, start, th, K, std::move(mdl), &pulse, positive));
  });
}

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

}  // extern "C"
