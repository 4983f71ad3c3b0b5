// Common include for every translation unit: Armadillo through RcppArmadillo,
// so that its console streams and its generator binding are R's.
#ifndef KESOL_ARMA_H
#define KESOL_ARMA_H

// Armadillo prints no warnings (a singular system's "attempting approx
// solution", a failed decomposition): they would reach R's console, from a
// worker thread too. The library checks the conditions it depends on itself
// and reports them as errors or counts. The level is read when Armadillo is
// first included, so this header must come before any other include of it.
#if defined(RcppArmadillo__RcppArmadillo__h) || defined(ARMA_INCLUDES)
#error "kesol_arma.h must be included before RcppArmadillo or Armadillo"
#endif
#undef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 0

#include <RcppArmadillo.h>

// Results are reproducible to the last bit only when every a * b + c rounds
// twice, as written: no fused multiply-adds on targets that have them.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <string>

namespace kesol {

// Writes "error: msg" to R's console, framed as the matrix library frames it,
// unless a quiet_errors scope is open.
void echo_error(const char* msg);

// While one lives, errors are raised without their console echo: the R
// functions report the errors of their calls in their own words.
class quiet_errors {
 public:
  quiet_errors();
  ~quiet_errors();
  quiet_errors(const quiet_errors&) = delete;
  quiet_errors& operator=(const quiet_errors&) = delete;
};

// Raise a matrix-library style error: the message goes to R's console framed as
// Armadillo frames its own errors, then the exception is thrown.
[[noreturn]] void stop_logic(const char* msg);
[[noreturn]] void stop_runtime(const char* msg);
[[noreturn]] void stop_bounds(const char* msg);

// Armadillo-style size-mismatch message: "<op>: incompatible matrix dimensions: RxC and RxC".
[[noreturn]] void stop_size(const char* op, arma::uword r1, arma::uword c1,
                            arma::uword r2, arma::uword c2);

}  // namespace kesol

#endif
