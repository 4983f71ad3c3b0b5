// Standard normal deviates made from R's uniforms (or from a unit's stream,
// stream.h) by the polar method, and multivariate normal draws. The exact
// procedures and their order of uniforms are what makes results
// reproducible from set.seed().
#ifndef KESOL_GAUSSIAN_H
#define KESOL_GAUSSIAN_H

#include "kesol_arma.h"
#include "pulse.h"
#include "stream.h"

#include <R_ext/Random.h>

namespace kesol {

[[noreturn]] void draw_outside_stream();

// One uniform on (0, 1): from the thread's stream when one is set, else
// exactly as Rf_runif(0, 1) draws it.
inline double unif01() {
  if (current_stream) return current_stream->next01();
  if (on_worker_thread) draw_outside_stream();
  double u;
  do {
    u = unif_rand();
  } while (u <= 0 || u >= 1);
  return u;
}

// One uniform on (0, 32767), exactly as Rf_runif(0, 32767) draws it.
inline double unif32767() { return 0.0 + 32767.0 * unif01(); }

// One standard normal deviate: polar method on uniforms of (0, 1), keeping t1.
double randn_val();

// Fills `n` doubles in order with standard normals drawn in pairs from
// uniforms on (0, 32767); an odd last element comes from randn_val().
void normal_fill(double* mem, arma::uword n);

// The same draws, made in pieces that each beat `pulse`.
void normal_fill(double* mem, arma::uword n, Pulse& pulse);

// n_rows x n_cols matrix of paired-form deviates, filled column-major.
arma::mat normal_matrix(arma::uword n_rows, arma::uword n_cols);

// Element-wise form: every element is its own randn_val() times `scale`, plus 0.0.
void randn_fill_each(double* mem, arma::uword n, double scale);

// Upper Cholesky factor R (Sigma = R^T R) read from the upper triangle only.
// Non-square: "chol(): given matrix is not square"; failure: "chol(): failed
// to converge". Draws nothing.
arma::mat chol_upper(const arma::mat& Sigma);

// One draw of N(mu, Sigma): mu + trans(chol(Sigma)) * z, z an n x 1 normal_matrix.
arma::mat MvrNorm(arma::mat mu, arma::mat Sigma);
arma::mat MvrNorm2(arma::mat mu, arma::mat Sigma);

// The same draw when the factor is already known (R upper, n x n):
// returns mu + trans(R) * z. Used where Sigma is fixed over many draws.
arma::mat mvrnorm_factor(const arma::mat& mu, const arma::mat& R);

// Scalar draw from N(mu, var): identical to MvrNorm of 1 x 1 arguments.
double mvrnorm_1(double mu, double var);

}  // namespace kesol

#endif
