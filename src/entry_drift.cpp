// The R interface's entries for a user's drift: reading its program and
// simulating a path under it.
#include "entry_drift.h"

#include "frame.h"
#include "simulator.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesol {

namespace {

SEXP field(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names != R_NilValue) {
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    }
  }
  throw std::invalid_argument(std::string("drift program: no element `") + name + "`");
}

std::vector<int> ints(SEXP list, const char* name) {
  SEXP x = field(list, name);
  if (TYPEOF(x) == INTSXP) return std::vector<int>(INTEGER(x), INTEGER(x) + Rf_xlength(x));
  if (TYPEOF(x) != REALSXP) {
    throw std::invalid_argument(std::string("drift program: `") + name + "` must be numeric");
  }
  std::vector<int> out;
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
    const double v = REAL(x)[i];
    if (v != std::floor(v) || std::fabs(v) > 1e9) {
      throw std::invalid_argument(std::string("drift program: `") + name + "` must be whole");
    }
    out.push_back(static_cast<int>(v));
  }
  return out;
}

std::vector<double> doubles(SEXP list, const char* name) {
  SEXP x = field(list, name);
  if (TYPEOF(x) == INTSXP) return std::vector<double>(INTEGER(x), INTEGER(x) + Rf_xlength(x));
  if (TYPEOF(x) != REALSXP) {
    throw std::invalid_argument(std::string("drift program: `") + name + "` must be numeric");
  }
  return std::vector<double>(REAL(x), REAL(x) + Rf_xlength(x));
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
  in.term_coef = doubles(drift, "term_coef");
  in.code_op = ints(drift, "code_op");
  in.code_value = doubles(drift, "code_value");
  in.fn_length = ints(drift, "fn_length");
  return make_user_drift(in);
}

}  // namespace kesol

using namespace kesol;

extern "C" {

// Euler path of `n` points (every `thin`-th kept) under a user's drift;
// the arguments are checked by the R function that calls it.
SEXP kesol_simulate_drift(SEXP drift, SEXP n, SEXP start, SEXP dt, SEXP theta, SEXP factor,
                          SEXP thin) {
  return run_entry([&]() -> SEXP {
    const DriftSpec spec(read_user_drift(drift));
    const int points = as_int(n);
    const arma::mat x0 = as_matrix(start);
    const double h = as_real(dt);
    const arma::mat th = as_matrix(theta);
    const arma::cx_mat K = as_cx_matrix(factor);
    const int k = as_int(thin);
    return wrap_matrix(simulate_user_path(points, x0, h, th, K, k, spec));
  });
}

// Drift (n x 2) and basis (n x 2(p + 1), row i the column-major basis at
// point i) of a user's drift at the rows of `x` for the parameter row `theta`.
SEXP kesol_drift_eval(SEXP drift, SEXP x, SEXP theta) {
  return run_entry([&]() -> SEXP {
    const std::shared_ptr<const UserDrift> u = read_user_drift(drift);
    const arma::mat pts = as_matrix(x);
    const arma::mat th = as_matrix(theta);
    if (pts.n_cols != 2) throw std::invalid_argument("x must have 2 columns");
    if (th.n_elem != static_cast<arma::uword>(u->p)) {
      throw std::invalid_argument("theta must have " + std::to_string(u->p) + " values");
    }
    UserDriftEval eval(*u, th.memptr());
    const arma::uword K = static_cast<arma::uword>(u->p) + 1;
    arma::mat b(pts.n_rows, 2), B(pts.n_rows, 2 * K);
    arma::rowvec row(2 * K);
    for (arma::uword i = 0; i < pts.n_rows; ++i) {
      eval.drift(pts(i, 0), pts(i, 1), b(i, 0), b(i, 1));
      eval.basis(pts(i, 0), pts(i, 1), row.memptr());
      B.row(i) = row;
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, wrap_matrix(b));
    SET_VECTOR_ELT(out, 1, wrap_matrix(B));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(nm, 0, Rf_mkChar("drift"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("basis"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
  });
}

}  // extern "C"
