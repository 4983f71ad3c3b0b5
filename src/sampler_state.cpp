// Helpers shared by the sampler's updates: standardization, segment rebuilds,
// the likelihood of a block of rows and the matrix operations with the
// library's messages.
#include "frame.h"
#include "gaussian.h"
#include "likelihood.h"
#include "sampler_state.h"

#include <cmath>

namespace kesol {

void standardize_rows(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                      const double* s, bool cir) {
  // x inv(diagmat(s)) for constant diffusion, which fails for a zero coefficient.
  if (!cir && (s[0] == 0 || s[1] == 0)) stop_runtime("inv(): matrix appears to be singular");
  // r1 is inclusive, so callers pass n - 1 for the whole matrix.
  for (arma::uword r = r0; r <= r1; ++r) {
    out(r, 0) = standardize(x(r, 0), s[0], cir);
    out(r, 1) = standardize(x(r, 1), s[1], cir);
  }
}

// row0 is separate from i so that a segment can be built in a scratch matrix at another position
// than in the full path. Target needs m rows from row0 on.
void rebuild_segment(const SamplerState& st, arma::mat& target, arma::uword row0,
                     arma::uword i, const double* a, const double* b) {
  const arma::uword base = st.row_of_obs(i);
  for (arma::uword d = 0; d < 2; ++d) {
    const double* nz = st.noise.colptr(d) + base;
    double* out = target.colptr(d) + row0;
    for (arma::uword k = 0; k < st.m; ++k) {
      const double wk = st.w[k];
      // Halfway along (weight 0.5), ends 1 and 3 with noise 0.2 give 0.2 + 0.5 + 1.5 = 2.2. At the
      // ends the noise is zero, so the path meets a and b.
      out[k] = (nz[k] + (1 - wk) * a[d]) + wk * b[d];
    }
  }
}

void rebuild_path_segment(SamplerState& st, arma::uword i) {
  double a[2], b[2];
  get_row(st.std_obs, i, a);
  get_row(st.std_obs, i + 1, b);
  rebuild_segment(st, st.path, st.row_of_obs(i), i, a, b);
}

void refresh_path(SamplerState& st) {
  standardize_rows(st.obs, st.std_obs, 0, st.n - 1, st.sigma, st.cir);
  for (arma::uword i = 0; i + 1 < st.n; ++i) rebuild_path_segment(st, i);
}

double radon_of(const SamplerState& st, const arma::mat& y, arma::uword first,
                arma::uword rows, const double* theta, const double* sigma, double span) {
  return radon_rows(y, first, rows, theta, st.model, sigma[0], sigma[1], span);
}

const arma::mat& cached_factor(arma::mat& cache, const arma::mat& cov) {
  // An empty cache means not yet computed. The factor is never compared with cov afterwards, so
  // each cache must belong to one matrix that stays unchanged during the run.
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
  // no_approx turns off Armadillo's fallback to an approximate solution, so a singular system is
  // reported as an error.
  if (!arma::solve(out, A, B, arma::solve_opts::no_approx)) {
    stop_runtime("solve(): solution not found");
  }
  return out;
}

// Leaves out the normalizing constant, which does not depend on s. With s = (1, 1), mu = (1, 0)
// and S the identity, d = (-1, 0) and the result is -0.5. Both coefficients must be positive for
// the logarithms.
double log_sigma_prior(const arma::mat& mu, const arma::mat& S, const double* s) {
  if (mu.n_rows != 1 || mu.n_cols != 2) stop_size("subtraction", 1, 2, mu.n_rows, mu.n_cols);
  arma::mat d(2, 1);
  d(0, 0) = std::log(s[0]) - mu(0, 0);
  d(1, 0) = std::log(s[1]) - mu(0, 1);
  const arma::mat v = solve_system(S, d);
  if (v.n_rows != 2) stop_size("matrix multiplication", 1, 2, v.n_rows, v.n_cols);
  return (-0.5 * d(0, 0)) * v(0, 0) + (-0.5 * d(1, 0)) * v(1, 0);
}

// Returns the bare quadratic form, without the factor -0.5 that log_sigma_prior includes; a caller
// that needs a log density must apply it.
double drift_prior_quad(const arma::mat& mu, const arma::mat& S, const arma::mat& x) {
  if (mu.n_rows != x.n_rows || mu.n_cols != x.n_cols) {
    stop_size("subtraction", x.n_rows, x.n_cols, mu.n_rows, mu.n_cols);
  }
  const arma::mat d = x - mu;
  const arma::mat v = solve_system(S, d.t());
  if (d.n_cols != v.n_rows) stop_size("matrix multiplication", 1, d.n_cols, v.n_rows, v.n_cols);
  return arma::as_scalar(d * v);
}

}  // namespace kesol
