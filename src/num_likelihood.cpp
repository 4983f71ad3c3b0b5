// Log likelihood ratio of a standardized path under a model's drift relative
// to driftless unit-diffusion motion: the Ito sum of dY . h(Y) minus half the
// Riemann sum of |h(Y)|^2, with h taken at the left end of every step.
//
// The diffusion factor F = diag(sigma1, sigma2) is diagonal, so solving
// F h = b (or (F F) w = r for "CIR") is one division per coordinate; only a
// zero diagonal makes the solve fail. The per-step arithmetic below is the
// scalar form of those 2 x 2 products and solves, in the same order of
// operations, so that no matrix is created per grid point.
#include "likelihood.h"

#include "user_drift.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kesol {

namespace {

// A diagonal 2 x 2 system has no solution when a diagonal entry is zero:
// F itself for the constant-diffusion models, F F for "CIR".
void check_solvable(Model m, double sigma1, double sigma2) {
  const bool singular = (m == Model::CIR) ? (sigma1 * sigma1 == 0.0 || sigma2 * sigma2 == 0.0)
                                          : (sigma1 == 0.0 || sigma2 == 0.0);
  if (singular) stop_runtime("solve(): solution not found");
}

// The Ito sum along rows 0 .. n - 1 of (y1, y2): the increments against the
// standardized drift at the left end of each step, minus half its energy.
// `drift_h(y1, y2, h1, h2)` gives the standardized drift at a point.
template <class DriftH>
double ito_sum(const double* y1, const double* y2, arma::uword n, double dt,
               DriftH drift_h) {
  double I = 0.0;
  double E = 0.0;
  double a1 = y1[0];
  double a2 = y2[0];
  for (arma::uword j = 1; j < n; ++j) {
    double h1, h2;
    drift_h(a1, a2, h1, h2);
    const double c1 = y1[j];
    const double c2 = y2[j];
    I = I + ((c1 - a1) * h1 + (c2 - a2) * h2);
    E = E + dt * (h1 * h1 + h2 * h2);
    a1 = c1;
    a2 = c2;
  }
  return I - E * 0.5;
}

// Constant diffusion: x = F y, h = F^-1 b(x).
template <Model M>
double radon_constant(const double* y1, const double* y2, arma::uword n, const double* th,
                      double s1, double s2, double dt) {
  return ito_sum(y1, y2, n, dt, [&](double a1, double a2, double& h1, double& h2) {
    double b1, b2;
    drift_at(M, s1 * a1, s2 * a2, th, b1, b2);
    h1 = b1 / s1;
    h2 = b2 / s2;
  });
}

// A user's drift, constant diffusion, a block of N steps at a time: the
// drift at the left ends, then each step's Ito and energy terms, all with the
// arithmetic of ito_sum, and the two sums taken over the first m terms in
// step order. The block reads rows 0 .. N of y; when fewer are there
// (Clamp), the last step's row is repeated.
template <int N, bool Clamp, bool Corr = false>
inline void radon_user_block(UserDriftEval& eval, const double* y1, const double* y2, int m,
                             double s1, double s2, double dt, double& I, double& E,
                             double rho = 0, double c = 1) {
  double* x1 = eval.x1();
  double* x2 = eval.x2();
  for (int i = 0; i < N; ++i) {
    const int j = Clamp ? std::min(i, m - 1) : i;
    x1[i] = s1 * y1[j];
    if constexpr (Corr) {
      x2[i] = s2 * (rho * y1[j] + c * y2[j]);
    } else {
      x2[i] = s2 * y2[j];
    }
  }
  eval.drift_block<N>(m);
  const double* b1 = eval.b0();
  const double* b2 = eval.b1();
  double ti[N], te[N];
  // with Corr, the solve by reciprocals as in radon_constant_corr
  const double inv1 = 1 / s1;
  const double inv2 = 1 / s2;
  const double inv_c = 1 / c;
  for (int i = 0; i < N; ++i) {
    const int j = Clamp ? std::min(i, m - 1) : i;
    double h1, h2;
    if constexpr (Corr) {
      h1 = b1[i] * inv1;
      h2 = (b2[i] * inv2 - rho * h1) * inv_c;
    } else {
      h1 = b1[i] / s1;
      h2 = b2[i] / s2;
    }
    ti[i] = (y1[j + 1] - y1[j]) * h1 + (y2[j + 1] - y2[j]) * h2;
    te[i] = dt * (h1 * h1 + h2 * h2);
  }
  double Ib = I, Eb = E;
  for (int i = 0; i < m; ++i) {
    Ib = Ib + ti[i];
    Eb = Eb + te[i];
  }
  I = Ib;
  E = Eb;
}

// The rest of m < B steps in one block of the next size up.
template <int N, bool Corr = false>
inline void radon_user_rest(UserDriftEval& eval, const double* y1, const double* y2, int m,
                            arma::uword rows, double s1, double s2, double dt, double& I,
                            double& E, double rho = 0, double c = 1) {
  if (rows > static_cast<arma::uword>(N)) {
    radon_user_block<N, false, Corr>(eval, y1, y2, m, s1, s2, dt, I, E, rho, c);
  } else {
    radon_user_block<N, true, Corr>(eval, y1, y2, m, s1, s2, dt, I, E, rho, c);
  }
}

// `rows` rows of y can be read, n of them are the path piece. With Corr, the
// correlated factor (rho, c = sqrt(1 - rho^2)) of radon_constant_corr.
template <bool Corr>
double radon_user_steps(const double* y1, const double* y2, arma::uword n, arma::uword rows,
                        const double* th, const UserDrift& u, double s1, double s2, double dt,
                        double rho, double c) {
  constexpr int B = UserDriftEval::kBlock;
  UserDriftEval eval(u, th);
  double I = 0.0;
  double E = 0.0;
  const arma::uword steps = n - 1;
  arma::uword j0 = 0;
  for (; j0 + B <= steps; j0 += B) {
    radon_user_block<B, false, Corr>(eval, y1 + j0, y2 + j0, B, s1, s2, dt, I, E, rho, c);
  }
  const int m = static_cast<int>(steps - j0);
  const double* a1 = y1 + j0;
  const double* a2 = y2 + j0;
  const arma::uword left = rows - j0;
  if (m > 16) {
    radon_user_rest<B, Corr>(eval, a1, a2, m, left, s1, s2, dt, I, E, rho, c);
  } else if (m > 8) {
    radon_user_rest<16, Corr>(eval, a1, a2, m, left, s1, s2, dt, I, E, rho, c);
  } else if (m > 4) {
    radon_user_rest<8, Corr>(eval, a1, a2, m, left, s1, s2, dt, I, E, rho, c);
  } else if (m > 0) {
    radon_user_rest<4, Corr>(eval, a1, a2, m, left, s1, s2, dt, I, E, rho, c);
  }
  return I - E * 0.5;
}

KESOL_VECTOR_CLONES
double radon_user(const double* y1, const double* y2, arma::uword n, arma::uword rows,
                  const double* th, const UserDrift& u, double s1, double s2, double dt) {
  return radon_user_steps<false>(y1, y2, n, rows, th, u, s1, s2, dt, 0.0, 1.0);
}

KESOL_VECTOR_CLONES
double radon_user_corr(const double* y1, const double* y2, arma::uword n, arma::uword rows,
                       const double* th, const UserDrift& u, double s1, double s2, double rho,
                       double dt) {
  return radon_user_steps<true>(y1, y2, n, rows, th, u, s1, s2, dt, rho, std::sqrt(1 - rho * rho));
}

// Square-root diffusion in the coordinates y_k = 2 sqrt(x_k) / s_k:
// x_k = (s_k y_k)^2 / 4 and h_k = 0.5 (1 / y_k) (4 b_k(x) - s_k^2) / s_k^2.
double radon_cir(const double* y1, const double* y2, arma::uword n, const double* th, double s1,
                 double s2, double dt) {
  const double q1 = s1 * s1;
  const double q2 = s2 * s2;
  return ito_sum(y1, y2, n, dt, [&](double a1, double a2, double& h1, double& h2) {
    const double u1 = s1 * a1;
    const double u2 = s2 * a2;
    double b1, b2;
    drift_at(Model::CIR, (u1 * u1) * 0.25, (u2 * u2) * 0.25, th, b1, b2);
    h1 = 0.5 * ((1.0 / a1) * ((b1 * 4.0 - q1) / q1));
    h2 = 0.5 * ((1.0 / a2) * ((b2 * 4.0 - q2) / q2));
  });
}

// Correlated Brownian motions, F = [s1, 0; s2 rho, s2 c], c = sqrt(1 - rho^2):
// x = F y, and h = F^-1 b solves s1 h1 = b1, s2 (rho h1 + c h2) = b2. The
// solve multiplies by the reciprocals of s1, s2 and c, taken once: three
// divisions per step were most of this loop's cost.
template <Model M>
double radon_constant_corr(const double* y1, const double* y2, arma::uword n, const double* th,
                           double s1, double s2, double rho, double dt) {
  const double c = std::sqrt(1 - rho * rho);
  const double inv1 = 1 / s1;
  const double inv2 = 1 / s2;
  const double inv_c = 1 / c;
  return ito_sum(y1, y2, n, dt, [&](double a1, double a2, double& h1, double& h2) {
    double b1, b2;
    drift_at(M, s1 * a1, s2 * (rho * a1 + c * a2), th, b1, b2);
    h1 = b1 * inv1;
    h2 = (b2 * inv2 - rho * h1) * inv_c;
  });
}

}  // namespace

double radon_rows_corr(const arma::mat& path, arma::uword first, arma::uword n,
                       const double* theta, const DriftSpec& model, double sigma1,
                       double sigma2, double rho, double timeSpan) {
  if (n <= 1) return 0.0;
  check_solvable(model.id, sigma1, sigma2);
  if (!(rho > -1 && rho < 1)) stop_runtime("solve(): solution not found");
  const double dt = timeSpan / static_cast<double>(static_cast<long long>(n) - 1);
  const double* y1 = path.colptr(0) + first;
  const double* y2 = path.colptr(1) + first;
  if (model.user) {
    return radon_user_corr(y1, y2, n, path.n_rows - first, theta, *model.user, sigma1, sigma2, rho,
                           dt);
  }
  switch (model.id) {
    case Model::OU:
      return radon_constant_corr<Model::OU>(y1, y2, n, theta, sigma1, sigma2, rho, dt);
    case Model::FHN:
      return radon_constant_corr<Model::FHN>(y1, y2, n, theta, sigma1, sigma2, rho, dt);
    case Model::FHN5:
      return radon_constant_corr<Model::FHN5>(y1, y2, n, theta, sigma1, sigma2, rho, dt);
    default:
      break;
  }
  throw std::logic_error("radon_rows_corr: a model of constant diffusion is needed");
}

double radon_rows(const arma::mat& path, arma::uword first, arma::uword n, const double* theta,
                  const DriftSpec& model, double sigma1, double sigma2, double timeSpan) {
  // With fewer than two rows there is no step: I and E stay 0.
  if (n <= 1) return 0.0;
  check_solvable(model.id, sigma1, sigma2);
  const double dt = timeSpan / static_cast<double>(static_cast<long long>(n) - 1);
  const double* y1 = path.colptr(0) + first;
  const double* y2 = path.colptr(1) + first;
  if (model.user) {
    return radon_user(y1, y2, n, path.n_rows - first, theta, *model.user, sigma1, sigma2, dt);
  }
  switch (model.id) {
    case Model::OU:
      return radon_constant<Model::OU>(y1, y2, n, theta, sigma1, sigma2, dt);
    case Model::FHN:
      return radon_constant<Model::FHN>(y1, y2, n, theta, sigma1, sigma2, dt);
    case Model::FHN5:
      return radon_constant<Model::FHN5>(y1, y2, n, theta, sigma1, sigma2, dt);
    case Model::CIR:
      return radon_cir(y1, y2, n, theta, sigma1, sigma2, dt);
    case Model::none:
      break;
  }
  throw std::logic_error("radon_rows: the model must be known");
}

arma::mat Radon(arma::mat path, arma::mat theta, double sigma1, double sigma2, double timeSpan,
                std::string model) {
  require_known_model(model, false);
  const Model m = model_from_name(model);
  const arma::uword N = path.n_rows;
  if (N >= 2) {
    // The checks come in the order in which the first step would meet them:
    // reading y, evaluating the drift, solving for h, then the increment
    // product dY h.
    if (path.n_cols < 2) stop_bounds("Mat::operator(): index out of bounds");
    check_theta(theta, m);
    check_solvable(m, sigma1, sigma2);
    if (path.n_cols > 2) stop_size("matrix multiplication", 1, path.n_cols, 2, 1);
  }
  arma::mat out(1, 1);
  out(0, 0) = radon_rows(path, 0, N, theta.memptr(), m, sigma1, sigma2, timeSpan);
  return out;
}

}  // namespace kesol
