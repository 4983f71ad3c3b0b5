// Forward simulation of one path on a uniform grid: the exact Gaussian
// transition for a full-rank "OU" drift, Euler steps otherwise. The increments
// W are drawn first, element by element, for every model; the exact
// transition then draws one pair per step. W is drawn into the rows of the
// path it drives (row i holds the increment into time i until the step to
// time i overwrites it), so that a path of N steps takes one N x 2 matrix of
// memory, not two.
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "drift_models.h"
#include "sim_exact_ou.h"
#include "gaussian.h"
#include "user_drift.h"

namespace kesol {

arma::cx_mat invComp(arma::cx_mat A) {
  if (A.n_rows < 2 || A.n_cols < 2) stop_bounds("Mat::operator(): index out of bounds");
  const std::complex<double> a00 = A(0, 0), a01 = A(0, 1), a10 = A(1, 0), a11 = A(1, 1);
  const std::complex<double> d = a11 * a00 - a10 * a01;
  if (d.real() == 0 && d.imag() == 0) return A;
  arma::cx_mat out(2, 2);
  out(0, 0) = a11 / d;
  out(0, 1) = -a01 / d;
  out(1, 0) = -a10 / d;
  out(1, 1) = a00 / d;
  return out;
}

namespace {

// Refusals of arguments that cannot size the matrices; made before anything
// is allocated or drawn.
void check_counts(double n_real, int n, double thinning) {
  if (!std::isfinite(n_real) || n_real < 1 || n < 1) {
    throw std::invalid_argument(
        "numPoints must be a finite number from 1 to 2147483647");
  }
  if (!std::isfinite(thinning) || !(thinning > 0)) {
    throw std::invalid_argument("thinning must be a finite number greater than 0");
  }
  if (!(n_real / thinning < 2147483648.0)) {
    throw std::invalid_argument(
        "thinning is too small: numPoints / thinning must be below 2^31");
  }
}

// Rank of a real matrix: singular values above
// max(rows, cols) * 2^(floor(log10(s_max) / log10(2)) - 52), or 0 if s_max = 0.
arma::uword rank_of(const arma::mat& A) {
  arma::vec s;
  if (!arma::svd(s, A)) stop_runtime("rank(): failed to converge");
  if (s.is_empty()) return 0;
  const double s_max = s.max();
  double tol = 0.0;
  if (s_max != 0) {
    const double e = std::floor(std::log10(s_max) / 0.3010299956639812) - 52;
    tol = static_cast<double>(std::max(A.n_rows, A.n_cols)) * std::pow(2.0, e);
  }
  arma::uword r = 0;
  for (const double v : s) r += (v > tol) ? 1 : 0;
  return r;
}

// Drift matrix [[theta_1, theta_2], [theta_3, theta_4]] from the first row.
arma::mat drift_matrix(const arma::mat& theta) {
  if (theta.n_rows < 1 || theta.n_cols < 4) stop_bounds("Mat::operator(): index out of bounds");
  arma::mat B(2, 2);
  B(0, 0) = theta(0, 0);
  B(0, 1) = theta(0, 1);
  B(1, 0) = theta(0, 2);
  B(1, 1) = theta(0, 3);
  return B;
}

// Size checks of the Euler step, in the order the step meets them: the drift
// (theta a 1 x p row), then the row of increments times Re(K), then the sum
// (constant diffusion) or the product with diag(s1, s2) (square-root diffusion).
void check_euler_sizes(const arma::mat& theta, Model m, const arma::cx_mat& K, bool cir) {
  check_theta(theta, m);
  if (K.n_rows != 2) stop_size("matrix multiplication", 1, 2, K.n_rows, K.n_cols);
  if (K.n_cols != 2) {
    if (cir) stop_size("matrix multiplication", 1, K.n_cols, 2, 2);
    stop_size("addition", 1, 2, 1, K.n_cols);
  }
}

// Euler steps, rows 1 .. N-1 of X (N x 2, row 0 the start point), each row i
// holding on entry the increment W(i-1, .) into it, already scaled by
// sqrt(dt). Noise of coordinate d is
// W(i-1, 0) Re K(0, d) + W(i-1, 1) Re K(1, d), times sqrt(X(i-1, d)) for the
// square-root diffusion, whose steps follow `scheme` (see positive_step.h).
// `drift(x1, x2, b0, b1)` gives the drift at a point.
template <bool Cir, class Drift>
void euler_steps(arma::mat& X, const arma::cx_mat& K, double dt, Drift drift, Pulse& pulse,
                 PositiveScheme scheme = PositiveScheme::none) {
  const arma::uword n = X.n_rows;
  const double k00 = K(0, 0).real(), k10 = K(1, 0).real();
  const double k01 = K(0, 1).real(), k11 = K(1, 1).real();
  double* x0 = X.colptr(0);
  double* x1 = X.colptr(1);
  for (arma::uword i = 1; i < n; ++i) {
    pulse.beat();
    const double p0 = x0[i - 1], p1 = x1[i - 1];
    double q0 = p0, q1 = p1;
    double s1 = 1.0, s2 = 1.0;
    if (Cir) {
      q0 = coefficient_point(p0, scheme);
      q1 = coefficient_point(p1, scheme);
      s2 = std::sqrt(q1);
      s1 = std::sqrt(q0);
    }
    double b0, b1;
    drift(q0, q1, b0, b1);
    const double e0 = x0[i], e1 = x1[i];
    double n0 = e0 * k00 + e1 * k10;
    double n1 = e0 * k01 + e1 * k11;
    if (Cir) {
      n0 = n0 * s1;
      n1 = n1 * s2;
    }
    x0[i] = (p0 + dt * b0) + n0;
    x1[i] = (p1 + dt * b1) + n1;
    if (Cir && scheme == PositiveScheme::reflected) {
      x0[i] = after_step(x0[i], scheme);
      x1[i] = after_step(x1[i], scheme);
    }
  }
  if (Cir && scheme == PositiveScheme::truncated) {
    for (arma::uword i = 1; i < n; ++i) {
      x0[i] = reported(x0[i], scheme);
      x1[i] = reported(x1[i], scheme);
    }
  }
}

// Exact steps: X(i) = Phi X(i-1) + F + trans(R) z, R the upper Cholesky factor
// of V and z one pair of paired-form deviates per step (what MvrNorm2 draws).
void exact_steps(arma::mat& X, const OuTransition& tr, Pulse& pulse) {
  const arma::uword n = X.n_rows;
  if (n < 2) return;
  const arma::mat R = chol_upper(tr.V);
  const double f00 = tr.Phi(0, 0), f01 = tr.Phi(0, 1), f10 = tr.Phi(1, 0), f11 = tr.Phi(1, 1);
  const double c0 = tr.F(0, 0), c1 = tr.F(1, 0);
  const double r00 = R(0, 0), r01 = R(0, 1), r10 = R(1, 0), r11 = R(1, 1);
  double* x0 = X.colptr(0);
  double* x1 = X.colptr(1);
  double z[2];
  for (arma::uword i = 1; i < n; ++i) {
    pulse.beat();
    const double p0 = x0[i - 1], p1 = x1[i - 1];
    const double m0 = (f00 * p0 + f01 * p1) + c0;
    const double m1 = (f10 * p0 + f11 * p1) + c1;
    normal_fill(z, 2);
    x0[i] = m0 + (r00 * z[0] + r10 * z[1]);
    x1[i] = m1 + (r01 * z[0] + r11 * z[1]);
  }
}

// The increments W ((n - 1) x 2) of every model into rows 1 .. n - 1 of X
// (n x 2), column after column, one deviate per element, scaled by sqrt(dt).
void draw_increments(arma::mat& X, double dt, Pulse& pulse) {
  const arma::uword rows = X.n_rows - 1;
  constexpr arma::uword piece = 1u << 16;
  const double scale = std::sqrt(dt);
  for (arma::uword d = 0; d < 2; ++d) {
    double* w = X.colptr(d) + 1;
    for (arma::uword done = 0; done < rows; done += piece) {
      randn_fill_each(w + done, std::min(piece, rows - done), scale);
      pulse.beat(piece);
    }
  }
}

// The start point into row 0 of the path; checked after the increments are
// drawn, as it always was.
void start_path(arma::mat& X, const arma::mat& startPoint) {
  if (startPoint.n_rows != 1 || startPoint.n_cols != 2) {
    stop_size("copy into submatrix", 1, 2, startPoint.n_rows, startPoint.n_cols);
  }
  X(0, 0) = startPoint(0, 0);
  X(0, 1) = startPoint(0, 1);
}

// The exact transition of "OU" with drift matrix B and intercept (theta_5,
// theta_6).
void exact_path(arma::mat& X, const arma::mat& theta, const arma::mat& B,
                const arma::cx_mat& K, double dt, Pulse& pulse) {
  if (theta.n_cols < 6) stop_bounds("Mat::operator(): index out of bounds");
  arma::mat a(2, 1);
  a(0, 0) = theta(0, 4);
  a(1, 0) = theta(0, 5);
  exact_steps(X, ou_transition(B, a, K, dt), pulse);
}

void euler_path(arma::mat& X, const arma::mat& theta, Model m,
                const arma::cx_mat& K, double dt, Pulse& pulse, PositiveScheme scheme) {
  if (X.n_rows < 2) return;
  const bool cir = (m == Model::CIR);
  check_euler_sizes(theta, m, K, cir);
  const double* th = theta.memptr();
  auto catalogue = [&](double a, double b, double& b0, double& b1) {
    drift_at(m, a, b, th, b0, b1);
  };
  if (cir) {
    euler_steps<true>(X, K, dt, catalogue, pulse, scheme);
  } else {
    euler_steps<false>(X, K, dt, catalogue, pulse);
  }
}

// Euler steps under a user's drift (constant diffusion); sizes checked by the
// caller.
void euler_path(arma::mat& X, const arma::mat& theta, const UserDrift& u,
                const arma::cx_mat& K, double dt, Pulse& pulse) {
  if (X.n_rows < 2) return;
  UserDriftEval eval(u, theta.memptr());
  euler_steps<false>(
      X, K, dt,
      [&](double a, double b, double& b0, double& b1) { eval.drift(a, b, b0, b1); }, pulse);
}

// Every k-th row, k = trunc(thinning), floor(n_real / thinning) of them;
// k = 0 repeats the start point.
arma::mat every_kth(const arma::mat& X, double n_real, double thinning) {
  const arma::uword n_obs = static_cast<arma::uword>(std::floor(n_real / thinning));
  arma::mat Y(n_obs, 2, arma::fill::none);
  if (n_obs > 0) {
    const arma::uword k = static_cast<arma::uword>(std::trunc(thinning));
    for (arma::uword j = 0; j < n_obs; ++j) {
      Y(j, 0) = X(j * k, 0);
      Y(j, 1) = X(j * k, 1);
    }
  }
  return Y;
}

}  // namespace

arma::mat simulate_path(double numPointsReal, int numPoints, const arma::mat& startPoint,
                        double timeStep, const arma::mat& theta,
                        const arma::cx_mat& diffFactor, double thinning,
                        std::string model, Pulse* pulse, PositiveScheme scheme,
                        const PathMemory& memory) {
  Pulse quiet;
  Pulse& beat = pulse ? *pulse : quiet;
  check_counts(numPointsReal, numPoints, thinning);
  require_known_model(model, true);

  const arma::uword n = static_cast<arma::uword>(numPoints);
  const bool whole = std::trunc(thinning) == 1.0;
  const bool into = whole && memory;
  // the caller's memory, used in place (strict: never reallocated)
  arma::mat X = into ? arma::mat(memory(n), n, 2, false, true) : arma::mat(n, 2, arma::fill::none);
  draw_increments(X, timeStep, beat);
  start_path(X, startPoint);

  const arma::mat B = drift_matrix(theta);
  if (model == "OU" && rank_of(B) == 2) {
    exact_path(X, theta, B, diffFactor, timeStep, beat);
    // the exact transition returns the whole path
    if (into) return arma::mat();
    return X;
  }

  const Model m = model_from_name(model == "OUa" ? std::string("OU") : model);
  euler_path(X, theta, m, diffFactor, timeStep, beat, scheme);
  if (into) return arma::mat();
  if (whole) return X;
  return every_kth(X, numPointsReal, thinning);
}

arma::mat simulate_user_path(int numPoints, const arma::mat& startPoint, double timeStep,
                             const arma::mat& theta, const arma::cx_mat& diffFactor,
                             int thinning, const DriftSpec& model, Pulse* pulse) {
  Pulse quiet;
  Pulse& beat = pulse ? *pulse : quiet;
  if (!model.user) throw std::invalid_argument("simulate_user_path: a user's drift is needed");
  if (numPoints < 1) throw std::invalid_argument("numPoints must be at least 1");
  if (thinning < 1) throw std::invalid_argument("thinning must be at least 1");
  if (startPoint.n_rows != 1 || startPoint.n_cols != 2) {
    throw std::invalid_argument("the start point must be 1 x 2");
  }
  if (theta.n_rows != 1 || theta.n_cols != static_cast<arma::uword>(model.user->p)) {
    throw std::invalid_argument("theta must be 1 x " + std::to_string(model.user->p));
  }
  if (diffFactor.n_rows != 2 || diffFactor.n_cols != 2) {
    throw std::invalid_argument("the diffusion factor must be 2 x 2");
  }
  const arma::uword n = static_cast<arma::uword>(numPoints);
  arma::mat X(n, 2, arma::fill::none);
  draw_increments(X, timeStep, beat);
  start_path(X, startPoint);
  euler_path(X, theta, *model.user, diffFactor, timeStep, beat);
  if (thinning == 1) return X;
  return every_kth(X, static_cast<double>(numPoints), static_cast<double>(thinning));
}

}  // namespace kesol
