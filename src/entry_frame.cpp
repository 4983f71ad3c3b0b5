// Entry-point frame: conversions with their failure messages, the seeding
// request, result conversion and exception translation.
#include "frame.h"

#include <R_ext/Utils.h>
#include <cxxabi.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" void Rf_onintr(void);

namespace kesol {

namespace {

bool is_numeric_kind(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void not_compatible() {
  throw Rcpp::not_compatible("not compatible with requested type");
}

// Matrix shape from the "dim" attribute; the "dim" test comes before the type test.
void matrix_shape(SEXP x, arma::uword& nr, arma::uword& nc) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // A plain numeric vector has no "dim" and is refused here, even at length one; callers must pass
  // a real matrix.
  if (Rf_isNull(dim) || Rf_xlength(dim) != 2) {
    throw conversion_error("Rcpp::not_a_matrix", "not a matrix");
  }
  if (!is_numeric_kind(x)) not_compatible();
  nr = static_cast<arma::uword>(INTEGER(dim)[0]);
  nc = static_cast<arma::uword>(INTEGER(dim)[1]);
}

// Checks kind and length but not the value, so NA, NaN and infinities pass through to the caller.
void check_scalar(SEXP x) {
  if (!is_numeric_kind(x)) not_compatible();
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence std::free as the deleter; if it fails, the raw
  // type name is used instead.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

SEXP last_call() {
  SEXP expr = PROTECT(Rf_lang1(Rf_install("sys.calls")));
  SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
  SEXP last = R_NilValue;
  // sys.calls() lists the calls from the outermost inwards, so the loop ends on the innermost; an
  // empty list leaves NULL.
  for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) last = CAR(cur);
  UNPROTECT(2);
  return last;
}

SEXP interrupt_probe(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// Returning the condition itself makes it the result of R_tryCatch, which is how catch_condition()
// hands it to C++.
SEXP keep_condition(SEXP cond, void*) { return cond; }

// The classes caught while R code runs inside the library.
SEXP caught_classes() {
  static SEXP classes = R_NilValue;
  if (classes == R_NilValue) {
    classes = Rf_allocVector(STRSXP, 2);
    // Preserved before the strings are made: Rf_mkChar can trigger a collection, and the static
    // pointer alone would not keep the vector alive.
    R_PreserveObject(classes);
    SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  }
  return classes;
}

}  // namespace

arma::mat as_matrix(SEXP x) {
  arma::uword nr = 0, nc = 0;
  matrix_shape(x, nr, nc);
  SEXP y = PROTECT(Rf_coerceVector(x, REALSXP));
  // R and Armadillo both store matrices by column, so the block is taken over without reordering.
  arma::mat out(REAL(y), nr, nc);  // copies
  UNPROTECT(1);
  return out;
}

arma::cx_mat as_cx_matrix(SEXP x) {
  arma::uword nr = 0, nc = 0;
  matrix_shape(x, nr, nc);
  SEXP y = PROTECT(Rf_coerceVector(x, CPLXSXP));
  arma::cx_mat out(nr, nc);
  const Rcomplex* src = COMPLEX(y);
  // A real input was coerced to complex above, so its imaginary parts are zero.
  for (arma::uword i = 0; i < out.n_elem; ++i) out[i] = {src[i].r, src[i].i};
  UNPROTECT(1);
  return out;
}

double as_real(SEXP x) {
  check_scalar(x);
  SEXP y = PROTECT(Rf_coerceVector(x, REALSXP));
  const double v = REAL(y)[0];
  UNPROTECT(1);
  return v;
}

// Coercion drops the fraction, so 2.7 gives 2, and TRUE gives 1. NA comes back as NA_INTEGER, the
// smallest int, which callers see as a negative number.
int as_int(SEXP x) {
  check_scalar(x);
  SEXP y = PROTECT(Rf_coerceVector(x, INTSXP));
  const int v = INTEGER(y)[0];
  UNPROTECT(1);
  return v;
}

std::string as_string(SEXP x) {
  if (TYPEOF(x) != STRSXP) throw Rcpp::not_compatible("expecting a string");
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
  return std::string(CHAR(STRING_ELT(x, 0)));
}

// Needs no "dim" and accepts any length; an empty input gives an empty vector.
std::vector<double> as_doubles(SEXP x) {
  if (!is_numeric_kind(x)) not_compatible();
  SEXP y = PROTECT(Rf_coerceVector(x, REALSXP));
  std::vector<double> out(REAL(y), REAL(y) + Rf_xlength(y));
  UNPROTECT(1);
  return out;
}

namespace {

// Position of the element `name` of a named list, or -1.
R_xlen_t element_index(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return -1;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) return -1;
  const R_xlen_t n = Rf_xlength(list);
  for (R_xlen_t i = 0; i < n; ++i) {
    // The match is exact and the first of several equal names wins.
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  }
  return -1;
}

}  // namespace

SEXP list_element(SEXP list, const char* name) {
  const R_xlen_t i = element_index(list, name);
  if (i < 0) throw std::invalid_argument(std::string("the settings list has no element `") + name + "`");
  return VECTOR_ELT(list, i);
}

// For optional settings: an absent element and one that holds NULL look the same to the caller,
// whereas list_element() throws when the name is absent.
SEXP list_element_or_null(SEXP list, const char* name) {
  const R_xlen_t i = element_index(list, name);
  return i < 0 ? R_NilValue : VECTOR_ELT(list, i);
}

void seeding_request(int seed) {
  // R may turn the warning into an error (options(warn = 2)); unwind C++
  // cleanly in that case instead of jumping over live objects.
  Rcpp::unwindProtect([seed]() -> SEXP {
    // Zero, negative and NA seeds all take the random branch, so the cast below only sees positive
    // values.
    if (seed > 0) {
      arma::arma_rng_alt::set_seed(static_cast<arma::arma_rng_alt::seed_type>(seed));
    } else {
      arma::arma_rng::set_seed_random();
    }
    return R_NilValue;
  });
}

// The result is no longer protected on return, so the caller must protect it or store it in a
// protected object before R allocates again.
SEXP wrap_matrix(const arma::mat& m) {
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m.n_rows),
                                    static_cast<int>(m.n_cols)));
  if (m.n_elem > 0) std::copy(m.memptr(), m.memptr() + m.n_elem, REAL(out));
  UNPROTECT(1);
  return out;
}

SEXP wrap_int_matrix(const arma::Mat<int>& m) {
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(m.n_rows),
                                    static_cast<int>(m.n_cols)));
  if (m.n_elem > 0) std::copy(m.memptr(), m.memptr() + m.n_elem, INTEGER(out));
  UNPROTECT(1);
  return out;
}

// The comma expression preserves the condition before cond_ takes the pointer, and the deleter
// releases it. This keeps it alive while the exception unwinds, when no PROTECT covers it.
stopped::stopped(SEXP condition)
    : cond_((R_PreserveObject(condition), condition),
            [](void* p) { R_ReleaseObject(static_cast<SEXP>(p)); }) {}

bool stopped::is_interrupt() const { return Rf_inherits(condition(), "interrupt"); }

// Returns the body's own value, or the condition if an interrupt or error was raised. Callers tell
// the two apart by comparing with NULL, so a body used that way must return R_NilValue on success.
SEXP catch_condition(SEXP (*body)(void*), void* data) {
  return R_tryCatch(body, data, caught_classes(), keep_condition, nullptr, nullptr, nullptr);
}

// R would leave an interrupt by a jump that skips C++ destructors. Catching it inside R and
// throwing stopped lets the stack unwind normally; errors raised during the probe, such as an
// elapsed time limit, take the same path.
void check_interrupt() {
  SEXP cond = catch_condition(interrupt_probe, nullptr);
  if (cond != R_NilValue) throw stopped(cond);
}

// Loads R's generator state on construction and writes it back on destruction, also when an
// exception unwinds, so draws must happen within the object's lifetime.
rng_state::rng_state() { GetRNGstate(); }
rng_state::~rng_state() { PutRNGstate(); }

namespace detail {

SEXP named_condition(const char* r_class, const char* msg) {
  // Stays protected throughout, because the strings, the evaluated call and the attributes below
  // all allocate.
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(msg));
  SET_VECTOR_ELT(cond, 1, last_call());
  SET_VECTOR_ELT(cond, 2, R_NilValue);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 4));
  // The specific class comes first and the general ones follow: a std::logic_error gets
  // "std::logic_error", "C++Error", "error", "condition", so tryCatch(error = ) in R catches it
  // too.
  SET_STRING_ELT(cls, 0, Rf_mkChar(r_class));
  SET_STRING_ELT(cls, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, cls);
  UNPROTECT(3);
  return cond;
}

SEXP std_condition(const std::exception& e) {
  // typeid on a reference to a polymorphic type gives the dynamic type, so an error from
  // stop_bounds() is reported as std::out_of_range, not std::exception.
  const std::string cls = demangle(typeid(e).name());
  return named_condition(cls.c_str(), e.what());
}

// stop() leaves by a jump that runs no destructors, so call this only once the C++ objects of the
// entry are gone. The lines after Rf_eval are not reached.
void raise_condition(SEXP cond) {
  SEXP expr = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(1);
  Rf_error("unreachable");
}

void raise_interrupt() {
  // Rf_onintr can return while R has interrupts suspended; the Rf_error after it makes sure
  // control never goes back to the caller.
  Rf_onintr();
  Rf_error("interrupted");
}

void raise_unknown() { Rf_error("c++ exception (unknown reason)"); }

// Continues an R jump that was held back as a token while the C++ frames unwound, so R's original
// error or restart reaches its own target.
void resume_jump(SEXP token) {
  Rcpp::internal::resumeJump(token);
  Rf_error("unreachable");
}

}  // namespace detail

}  // namespace kesol
