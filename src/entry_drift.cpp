// The R interface's entries for a user's drift: reading its program and
// simulating a path under it.
#include "drift_program.h"
#include "frame.h"
#include "simulator.h"
#include "sim_times.h"
#include "entry_decls.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesol {

namespace {

std::vector<int> ints(SEXP list, const char* name) {
  std::vector<int> out;
  for (double v : as_doubles(list_element(list, name))) {
    if (v != std::floor(v) || std::fabs(v) > 1e9) {
      throw std::invalid_argument(std::string("drift program: `") + name + "` must be whole");
    }
    out.push_back(static_cast<int>(v));
  }
  return out;
}

}  // namespace

std::shared_ptr<const UserDrift> read_user_drift(SEXP drift) {
  if (TYPEOF(drift) != VECSXP) throw std::invalid_argument("drift program: a list is needed");
  UserDriftInput in;
  const std::vector<int> p = ints(drift, "p");
  if (p.size() != 1) throw std::invalid_argument("drift program: `p` must be one number");
  in.p = p[0];
  in.feature_pow1 = ints(drift, "feature_pow1");
  in.feature_pow2 = ints(drift, "feature_pow2");
  in.feature_fn = ints(drift, "feature_fn");
  in.term_eq = ints(drift, "term_eq");
  in.term_slot = ints(drift, "term_slot");
  in.term_feature = ints(drift, "term_feature");
  in.term_coef = as_doubles(list_element(drift, "term_coef"));
  in.code_op = ints(drift, "code_op");
  in.code_value = as_doubles(list_element(drift, "code_value"));
  in.fn_length = ints(drift, "fn_length");
  return make_user_drift(in);
}

}  // namespace kesol

using namespace kesol;

// Euler path of `n` points (every `thin`-th kept) under a user's drift; the
// arguments are checked by the R function that calls it.
extern "C" SEXP kesol_simulate_drift(SEXP drift, SEXP n, SEXP start, SEXP dt, SEXP theta,
                                     SEXP factor, SEXP thin) {
  return run_entry([&]() -> SEXP {
    const DriftSpec drift_handle(read_user_drift(drift));
    const int points = as_int(n);
    const arma::mat x0 = as_matrix(start);
    const double h = as_real(dt);
    const arma::mat th = as_matrix(theta);
    const arma::cx_mat K = as_cx_matrix(factor);
    const int k = as_int(thin);
    quiet_errors quiet;
    Pulse pulse(check_interrupt);
    return wrap_matrix(simulate_user_path(points, x0, h, th, K, k, drift_handle, &pulse));
  });
}

// The same at given times: `times` (n x 1), Euler steps per interval `steps`
// ((n - 1) x 1, whole numbers), start (1 x 2), theta (1 x p), the real 2 x 2
// diffusion factor.
extern "C" SEXP kesol_simulate_drift_times(SEXP drift, SEXP times, SEXP steps, SEXP start,
                                           SEXP theta, SEXP factor) {
  return run_entry([&]() -> SEXP {
    const DriftSpec drift_handle(read_user_drift(drift));
    const arma::mat t = as_matrix(times);
    const arma::mat k = as_matrix(steps);
    const arma::mat x0 = as_matrix(start);
    const arma::mat th = as_matrix(theta);
    const arma::mat K = as_matrix(factor);
    if (t.n_cols != 1 || k.n_cols != 1) {
      throw std::invalid_argument("times and steps must be one-column matrices");
    }
    for (const double c : k) {
      if (!(c >= 1 && c <= 1e9)) throw std::invalid_argument("steps must be whole numbers >= 1");
    }
    const arma::uvec counts = arma::conv_to<arma::uvec>::from(k.col(0));
    quiet_errors quiet;
    Pulse pulse(check_interrupt);
    return wrap_matrix(simulate_at_times(t.col(0), counts, x0, th, K, drift_handle, &pulse));
  });
}
