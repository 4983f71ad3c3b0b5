// Small dense linear algebra with the matrix library's messages.
#include "num_linalg.h"

#include "frame.h"
#include "gaussian.h"

namespace kesol {

// Wraps library factorizations so that failures become stop calls; here an empty cache is the only
// trigger, so the caller must empty it when cov changes.
const arma::mat& cached_factor(arma::mat& cache, const arma::mat& cov) {
  if (cache.is_empty()) cache = chol_upper(cov);
  return cache;
}

arma::mat inverse(const arma::mat& A) {
  if (A.n_rows != A.n_cols) stop_logic("inv(): given matrix is not square");
  arma::mat out;
  if (!arma::inv(out, A)) stop_runtime("inv(): matrix appears to be singular");
  return out;
}

arma::mat solve_system(const arma::mat& A, const arma::mat& B) {
  arma::mat out;
  // no_approx makes a singular system fail instead of yielding an approximate solution.
  if (!arma::solve(out, A, B, arma::solve_opts::no_approx)) {
    stop_runtime("solve(): solution not found");
  }
  return out;
}

}  // namespace kesol
