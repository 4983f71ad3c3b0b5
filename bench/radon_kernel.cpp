// The sampler's in-place likelihood, repeated for timing. Compiled by
// bench_radon.R against the installed headers and linked to the installed
// library, so the timing is that of the shipped code.

// [[Rcpp::depends(RcppArmadillo)]]
#include "kesol/frame.h"
#include "kesol/drift_program.h"
#include "kesol/likelihood.h"

using namespace kesol;

// radon_rows on rows first .. first + n - 1 of `path`, `reps` times; the last
// value.
// [[Rcpp::export(rng = false)]]
SEXP radon_rows_repeated(SEXP path, SEXP first, SEXP n, SEXP theta, SEXP model,
                         SEXP sigma1, SEXP sigma2, SEXP timeSpan, SEXP reps) {
  return run_entry([&]() -> SEXP {
    const arma::mat y = as_matrix(path);
    const int f = as_int(first), k = as_int(n), r = as_int(reps);
    const arma::mat th = as_matrix(theta);
    const std::string mdl = as_string(model);
    require_known_model(mdl, false);
    const Model m = model_from_name(mdl);
    check_theta(th, m);
    if (f < 0 || k < 0 || static_cast<arma::uword>(f) + k > y.n_rows || y.n_cols != 2) {
      throw std::out_of_range("rows out of range");
    }
    const double s1 = as_real(sigma1), s2 = as_real(sigma2), span = as_real(timeSpan);
    double v = 0.0;
    for (int i = 0; i < r; ++i) v = radon_rows(y, f, k, th.memptr(), m, s1, s2, span);
    return Rf_ScalarReal(v);
  });
}

// The same under a user's drift program.
// [[Rcpp::export(rng = false)]]
SEXP drift_radon_rows_repeated(SEXP path, SEXP first, SEXP n, SEXP theta, SEXP drift,
                               SEXP sigma1, SEXP sigma2, SEXP timeSpan, SEXP reps) {
  return run_entry([&]() -> SEXP {
    const arma::mat y = as_matrix(path);
    const int f = as_int(first), k = as_int(n), r = as_int(reps);
    const arma::mat th = as_matrix(theta);
    const DriftSpec drift_handle(read_user_drift(drift));
    if (th.n_elem != static_cast<arma::uword>(param_count(drift_handle)) || f < 0 || k < 0 ||
        static_cast<arma::uword>(f) + k > y.n_rows || y.n_cols != 2) {
      throw std::out_of_range("theta or rows out of range");
    }
    const double s1 = as_real(sigma1), s2 = as_real(sigma2), span = as_real(timeSpan);
    double v = 0.0;
    for (int i = 0; i < r; ++i) v = radon_rows(y, f, k, th.memptr(), drift_handle, s1, s2, span);
    return Rf_ScalarReal(v);
  });
}
