// The state of one sampler run and the updates that move it. Shared by the
// sampler's translation units only.
#ifndef KESOL_SAMPLER_STATE_H
#define KESOL_SAMPLER_STATE_H

#include "drift_models.h"
#include "kesol_arma.h"
#include "sampler.h"

#include <string>
#include <vector>

namespace kesol {

struct SamplerState {
  // Settings.
  Model model = Model::none;
  std::string model_name;
  bool cir = false;
  arma::uword p = 0;  // drift parameters
  arma::uword n = 0;  // observations
  arma::uword m = 0;  // grid points per interval, both ends counted
  arma::uword L = 0;  // rows of the whole path
  double delta = 0;   // time between observations
  double dt = 0;      // fine grid step
  bool both_observed = false;
  int drift_method = 0;
  bool drift_free = true;
  bool diff_free = true;
  double latent_mean = 0, latent_var = 1;
  double path_corr = 0, point_corr = 0;
  std::vector<FixedValue> fixed_drift;  // index counted from theta_1
  std::vector<FixedValue> fixed_diff;   // index counted from sigma1

  arma::mat diff_prior_mean, diff_prior_cov, diff_prop_cov;
  arma::mat drift_prior_mean, drift_prior_cov, drift_prop_cov;

  // Chain state.
  arma::mat obs;        // n x 2, column 1 imputed when one coordinate is observed
  arma::mat std_obs;    // n x 2, standardized under the current coefficients
  arma::mat noise;      // L x 2 bridge noise, zero on observation rows
  arma::mat path;       // L x 2 standardized path
  arma::mat theta;      // 1 x p, drift after the last completed update
  arma::mat theta_new;  // 1 x p, drift of the running iteration
  double sigma[2] = {1, 1};
  double sigma_new[2] = {1, 1};
  std::vector<double> w;  // interpolation weights of a segment

  // Records of the running iteration.
  std::vector<int> path_acc, point_acc;
  int diff_acc = 0, drift_acc = 0;

  // Scratch, sized once.
  arma::mat bridge, bridge_z;  // fresh bridge (m x 2) and its deviates
  arma::mat prop_noise;        // m x 2
  arma::mat prop_path;         // (2m - 1) x 2 for the latent moves
  arma::mat prop_obs;          // n x 2
  arma::mat prop_full;         // L x 2
  arma::mat x_path;            // L x 2, original scale
  arma::vec scratch;           // n, for sums over the observations
  // Computed at first use (empty until then): they never change in a run.
  arma::mat drift_prop_chol, diff_prop_chol;      // proposal factors
  arma::mat drift_prior_prec, drift_prior_shift;  // inv(S), solve(S, mu^T)

  arma::uword row_of_obs(arma::uword i) const { return i * (m - 1); }
};

// Standardized value of a coordinate and its inverse.
inline double standardize(double x, double s, bool cir) {
  return cir ? (2 * std::sqrt(x)) / s : x * (1 / s);
}
inline double unstandardize(double y, double s, bool cir) {
  if (!cir) return y * s;
  const double v = y * s;
  return v * v * 0.25;
}

// Row r of a two-column matrix into v[0], v[1].
inline void get_row(const arma::mat& x, arma::uword r, double* v) {
  v[0] = x(r, 0);
  v[1] = x(r, 1);
}

// Rows r0 .. r1 of `out` = standardization of the same rows of `x` under s.
void standardize_rows(const arma::mat& x, arma::mat& out, arma::uword r0, arma::uword r1,
                      const double* s, bool cir);

// Segment i of `target` (rows from `row0` on, m rows) = noise of segment i plus
// the straight line from end row `a` to end row `b` (two values each).
void rebuild_segment(const SamplerState& st, arma::mat& target, arma::uword row0,
                     arma::uword i, const double* a, const double* b);

// Segment i of st.path from st.std_obs.
void rebuild_path_segment(SamplerState& st, arma::uword i);

// Every row of st.std_obs from st.obs under the current coefficients, then
// every segment of st.path from it.
void refresh_path(SamplerState& st);

// Log likelihood ratio of `rows` rows of `y` from `first`, current drift or the
// one given.
double radon_of(const SamplerState& st, const arma::mat& y, arma::uword first,
                arma::uword rows, const double* theta, const double* sigma, double span);

// The upper Cholesky factor of `cov`, computed into `cache` at first use.
const arma::mat& cached_factor(arma::mat& cache, const arma::mat& cov);

// Gaussian prior of the log diffusion coefficients: -0.5 (l - mu) S^-1 (l - mu)^T
// with l = (log s[0], log s[1]) and mu 1 x 2; the product with S^-1 is a solve.
double log_sigma_prior(const arma::mat& mu, const arma::mat& S, const double* s);
// (x - mu) solve(S, (x - mu)^T) for a 1 x p row x: the drift prior's quadratic form.
double drift_prior_quad(const arma::mat& mu, const arma::mat& S, const arma::mat& x);

// Inverse with the library's messages for a non-square or singular matrix.
arma::mat inverse(const arma::mat& A);
// Linear solve with the library's message when it fails.
arma::mat solve_system(const arma::mat& A, const arma::mat& B);

// The updates of one iteration.
void update_segment(SamplerState& st, arma::uword i);
void update_point_interior(SamplerState& st, arma::uword j);
void update_point_first(SamplerState& st);
void update_point_last(SamplerState& st);
void update_drift(SamplerState& st);
void update_diffusion(SamplerState& st);

}  // namespace kesol

#endif
