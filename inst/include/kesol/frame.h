// The frame shared by the .Call entry points: argument conversion, the seeding
// request, result conversion, R's generator state and the translation of C++
// exceptions into R conditions.
#ifndef KESOL_FRAME_H
#define KESOL_FRAME_H

#include "kesol_arma.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace kesol {

// A conversion failure that reaches R with an explicit condition class
// (the class reported for it need not be the C++ type that carries it).
class conversion_error : public std::runtime_error {
 public:
  conversion_error(const char* r_class, const char* msg)
      : std::runtime_error(msg), r_class_(r_class) {}
  const char* r_class() const noexcept { return r_class_; }

 private:
  const char* r_class_;
};

// Argument conversions; each copies the R data.
arma::mat as_matrix(SEXP x);
arma::cx_mat as_cx_matrix(SEXP x);
double as_real(SEXP x);
int as_int(SEXP x);
std::string as_string(SEXP x);
// A numeric vector (any of the numeric kinds, with or without "dim").
std::vector<double> as_doubles(SEXP x);

// The element `name` of a named list; an error naming it when it is absent.
SEXP list_element(SEXP list, const char* name);
// The same, or R's NULL when it is absent.
SEXP list_element_or_null(SEXP list, const char* name);

// The seeding request: counts the call and warns once per loaded library that
// seeds are set from R; it never seeds anything.
void seeding_request(int seed);

// Result conversions (fresh R objects, not protected).
SEXP wrap_matrix(const arma::mat& m);
SEXP wrap_int_matrix(const arma::Mat<int>& m);

// An R condition, an interrupt or an error (a time limit, an error of R code
// called back), raised while the library ran R code. It holds the condition
// object R made, kept alive as long as the exception, so that the frame can
// raise it again unchanged once the C++ objects are gone.
class stopped {
 public:
  explicit stopped(SEXP condition);
  SEXP condition() const { return static_cast<SEXP>(cond_.get()); }
  bool is_interrupt() const;

 private:
  std::shared_ptr<void> cond_;
};

// Runs `body(data)` (R code) and returns R_NilValue, or the condition if an
// interrupt or an error ended it; the C++ stack is never jumped over.
SEXP catch_condition(SEXP (*body)(void*), void* data);

// Polls R for a pending interrupt or time limit; throws `stopped` with R's
// condition if there is one.
void check_interrupt();

// Loads R's generator state on construction and saves it on destruction, so
// a call continues R's stream and R continues after the call's draws.
class rng_state {
 public:
  rng_state();
  ~rng_state();
  rng_state(const rng_state&) = delete;
  rng_state& operator=(const rng_state&) = delete;
};

namespace detail {
SEXP std_condition(const std::exception& e);
SEXP named_condition(const char* r_class, const char* msg);
[[noreturn]] void raise_condition(SEXP cond);
[[noreturn]] void raise_interrupt();
[[noreturn]] void raise_unknown();
[[noreturn]] void resume_jump(SEXP token);
}  // namespace detail

// Runs one entry point: `body` converts its arguments, makes the seeding
// request, computes and returns the R result. Every exception leaving it
// becomes an R error after all C++ objects of the call are destroyed.
template <class Body>
SEXP run_entry(Body&& body) {
  SEXP cond = R_NilValue;
  SEXP jump = R_NilValue;
  bool interrupt = false;
  bool unknown = false;
  try {
    SEXP result = R_NilValue;
    {
      rng_state rng;
      result = PROTECT(body());
    }  // the generator state is saved here, with the result protected
    UNPROTECT(1);
    return result;
  } catch (const conversion_error& e) {
    cond = PROTECT(detail::named_condition(e.r_class(), e.what()));
  } catch (const Rcpp::LongjumpException& e) {
    jump = e.token;
  } catch (const stopped& e) {
    interrupt = e.is_interrupt();
    if (!interrupt) cond = PROTECT(e.condition());
  } catch (const std::exception& e) {
    cond = PROTECT(detail::std_condition(e));
  } catch (...) {
    unknown = true;
  }
  if (jump != R_NilValue) detail::resume_jump(jump);
  if (interrupt) detail::raise_interrupt();
  if (unknown) detail::raise_unknown();
  detail::raise_condition(cond);
}

}  // namespace kesol

#endif
