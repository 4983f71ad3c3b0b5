// Small dense linear algebra with the matrix library's messages.
#ifndef KESOL_NUM_LINALG_H
#define KESOL_NUM_LINALG_H

#include "kesol_arma.h"

namespace kesol {

// Inverse with the library's messages for a non-square or singular matrix.
arma::mat inverse(const arma::mat& A);
// Linear solve with the library's message when it fails.
arma::mat solve_system(const arma::mat& A, const arma::mat& B);

// The upper Cholesky factor of `cov`, computed into `cache` at first use.
const arma::mat& cached_factor(arma::mat& cache, const arma::mat& cov);

}  // namespace kesol

#endif
