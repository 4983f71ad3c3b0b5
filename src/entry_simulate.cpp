// The .Call entry points BBSim and DiffSim, found by R under their plain
// names, and the R functions' forms of both and of the simulation at given
// times. Each converts its arguments in its own fixed order, makes the
// seeding request (the R functions' forms make none) and runs its computation
// inside the frame.
#include "bridge.h"
#include "entry_decls.h"
#include "frame.h"
#include "sim_times.h"
#include "simulator.h"

#include <functional>
#include <memory>

using namespace kesol;

namespace {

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
    // The path is written straight into the R matrix returned (no copy of
    // it), protected from its allocation on; an error on the way unwinds
    // the protection with R's.
    SEXP path = R_NilValue;
    const PathMemory memory = [&path](arma::uword rows) -> double* {
      path = Rcpp::unwindProtect(
          [rows]() -> SEXP { return Rf_allocMatrix(REALSXP, static_cast<int>(rows), 2); });
      PROTECT(path);
      return REAL(path);
    };
    const arma::mat X =
        simulate_path(n_real, n, start, dt, th, K, thin, std::move(mdl), &pulse, positive, memory);
    if (path != R_NilValue) {
      UNPROTECT(1);
      return path;
    }
    return wrap_matrix(X);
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

}  // extern "C"
