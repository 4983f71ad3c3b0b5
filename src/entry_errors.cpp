// Errors raised by the library's own code in the matrix library's style.
#include "kesol_arma.h"
#include "stream.h"

#include <sstream>
#include <stdexcept>

namespace kesol {

namespace {
// A count rather than a flag, so nested quiet_errors objects keep the echo off until the outermost
// one is destroyed.
int quiet_depth = 0;
}

quiet_errors::quiet_errors() { ++quiet_depth; }
quiet_errors::~quiet_errors() { --quiet_depth; }

void echo_error(const char* msg) {
  // Rcout writes to R's console, which belongs to R's main thread, so a worker skips the echo; the
  // exception still carries the text.
  if (quiet_depth > 0 || on_worker_thread) return;
  Rcpp::Rcout << "\nerror: " << msg << std::endl << std::endl;
}

void stop_logic(const char* msg) {
  echo_error(msg);
  throw std::logic_error(msg);
}

void stop_runtime(const char* msg) {
  echo_error(msg);
  throw std::runtime_error(msg);
}

void stop_bounds(const char* msg) {
  echo_error(msg);
  throw std::out_of_range(msg);
}

void stop_size(const char* op, arma::uword r1, arma::uword c1, arma::uword r2,
               arma::uword c2) {
  std::ostringstream s;
  // Sizes 2 by 3 and 4 by 5 make the message end in "2x3 and 4x5".
  s << op << ": incompatible matrix dimensions: " << r1 << 'x' << c1 << " and " << r2
    << 'x' << c2;
  const std::string msg = s.str();
  stop_logic(msg.c_str());
}

}  // namespace kesol
