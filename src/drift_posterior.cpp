// Gaussian conditional of the drift parameters given a path: the Euler log
// likelihood is theta' g - theta' P theta / 2 with
//   A(k, j) = dt sum_i sum_d phi_k,d(x_i) w_i,d phi_j,d(x_i),
//   Bv(k)   =    sum_i sum_d phi_k,d(x_i) w_i,d D(i, d),
//   g(k-1)  = Bv(k) - A(k, 0),   P = A(1..p, 1..p),
// where phi_k is basis row k, D the increments and w the inverse variances
// per unit time (1 / sigma_d^2, or 1 / (sigma_d^2 x_d) for "CIR").
//
// Layout: basis row k along the path is slice k of an (n-1) x 2 x (p+1) cube.
// Each sum is the matrix library's accu of an element-wise product of whole
// slices, which creates no temporary. It is called rather than written out
// because its order of summation depends on the operands: a product of two
// stored matrices ("OU", "FHN", "FHN5": F_k S_inv times F_j or D) is summed
// as a dot product (two interleaved accumulators up to 32 elements, the BLAS
// dot above), a three-factor product ("CIR") with two interleaved
// accumulators. The storage, O(n p), is made once per call.
#include "drift_posterior.h"

#include "drift_models.h"
#include "user_drift.h"

#include <memory>
#include <sstream>

namespace kesol {

namespace {

// Writing the transposed (pm + 1)-row basis into a 1 x 2 x (p + 1) tube of
// the cube fails when p is not the model's count pm.
[[noreturn]] void stop_tube_size(int pm, int p) {
  std::ostringstream s;
  s << "copy into subcube: interpreting matrix as cube with dimensions: " << 2 << 'x'
    << (pm + 1) << 'x' << 1 << " or " << 2 << 'x' << 1 << 'x' << (pm + 1) << " or " << 1
    << 'x' << 2 << 'x' << (pm + 1) << " is incompatible with cube dimensions: " << 1 << 'x'
    << 2 << 'x' << (p + 1);
  const std::string msg = s.str();
  stop_logic(msg.c_str());
}

// Failures in the order the computation meets them: the first read of a path
// row, the first basis written into the cube, the first slice of an empty
// cube, the first product with the increments, then the parameter block of A.
// p <= 0 is reported as that empty block, not as a basis that does not fit
// the cube.
void check_path_and_count(const arma::mat& path, int p, int pm) {
  const arma::uword n = path.n_rows;
  if (n >= 2 && path.n_cols < 2) stop_bounds("Mat::operator(): index out of bounds");
  if (n >= 2 && p > 0 && p != pm) stop_tube_size(pm, p);
  if (n < 2) stop_bounds("Cube::slice(): index out of bounds");
  if (p > 0 && path.n_cols > 2) stop_size("element-wise multiplication", n - 1, 2, n - 1, path.n_cols);
  if (p <= 0) stop_bounds("Mat::submat(): indices out of bounds or incorrectly used");
}

// Basis rows along the path: slice k of F holds basis row k at the left end
// of every step; for "CIR" also the point weights W = 1 / (sigma_d^2 x_d).
void basis_along_path(const DriftSpec& m, const arma::mat& path, arma::cube& F, arma::mat& W,
                      double v1, double v2) {
  const arma::uword L = path.n_rows - 1, K = F.n_slices;
  const bool cir = (m == Model::CIR);
  if (cir) W.zeros(L, 2);
  const double* x1 = path.colptr(0);
  const double* x2 = path.colptr(1);
  std::unique_ptr<UserDriftEval> user;
  arma::vec Bu;
  if (m.user) {
    user = std::make_unique<UserDriftEval>(*m.user);
    Bu.set_size(2 * K);
  }
  for (arma::uword i = 0; i < L; ++i) {
    arma::mat B;
    const double* b;
    if (user) {
      user->basis(x1[i], x2[i], Bu.memptr());
      b = Bu.memptr();
    } else {
      B = drift_basis(m.id, x1[i], x2[i]);  // small: kept inside the object
      b = B.memptr();
    }
    for (arma::uword k = 0; k < K; ++k) {
      F.at(i, 0, k) = b[k];
      F.at(i, 1, k) = b[K + k];
    }
    if (cir) {
      W.at(i, 0) = 1.0 / (v1 * x1[i]);
      W.at(i, 1) = 1.0 / (v2 * x2[i]);
    }
  }
}

// The lower triangle of A and the score g from the basis slices F, the
// weights (W for "CIR", S_inv = diag(1 / v1, 1 / v2) otherwise) and the
// increments D.
void information_sums(const arma::cube& F, const arma::mat& W, const arma::mat& D, double dt,
                      bool cir, double v1, double v2, arma::mat& A, arma::vec& g) {
  const arma::uword K = F.n_slices;
  arma::vec Bv(K, arma::fill::zeros);
  if (cir) {
    for (arma::uword k = 0; k < K; ++k) {
      const arma::mat& Fk = F.slice(k);
      for (arma::uword j = 0; j <= k; ++j) A(k, j) = dt * arma::accu((Fk % W) % F.slice(j));
      if (k > 0) {
        Bv(k) = arma::accu((Fk % W) % D);
        g(k - 1) = Bv(k) - A(k, 0);
      }
    }
    return;
  }
  arma::mat S_inv(2, 2, arma::fill::zeros);
  S_inv(0, 0) = 1.0 / v1;
  S_inv(1, 1) = 1.0 / v2;
  // Row k of A and Bv(k) need only F_k S_inv, formed once per k into one
  // reused buffer.
  arma::mat Gk(F.n_rows, 2);
  for (arma::uword k = 0; k < K; ++k) {
    Gk = F.slice(k) * S_inv;
    for (arma::uword j = 0; j <= k; ++j) A(k, j) = dt * arma::accu(Gk % F.slice(j));
    if (k > 0) {
      Bv(k) = arma::accu(Gk % D);
      g(k - 1) = Bv(k) - A(k, 0);
    }
  }
}

// The Gaussian of a path already checked: the basis along it, the sums, and
// the mean and covariance.
arma::mat drift_gaussian(const DriftSpec& m, const arma::mat& path, double dt, double sigma1,
                         double sigma2, arma::uword np) {
  const arma::uword K = np + 1;
  const arma::uword L = path.n_rows - 1;
  const double v1 = sigma1 * sigma1;
  const double v2 = sigma2 * sigma2;
  arma::cube F(L, 2, K);
  arma::mat W;
  basis_along_path(m, path, F, W, v1, v2);
  const arma::mat D = path.rows(1, L) - path.rows(0, L - 1);

  arma::mat A(K, K, arma::fill::zeros);  // lower triangle only
  arma::vec g(np, arma::fill::zeros);
  information_sums(F, W, D, dt, m == Model::CIR, v1, v2, A, g);

  const arma::mat P = arma::symmatl(A.submat(1, 1, np, np));
  arma::mat V;
  if (!arma::inv(V, P)) stop_runtime("inv(): matrix appears to be singular");

  arma::mat out(np, K);
  out.col(0) = V * g;
  out.cols(1, np) = V;
  return out;
}

}  // namespace

arma::mat PostDistDrift(arma::mat path, double dt, double sigma1, double sigma2, int p,
                        std::string model) {
  require_known_model(model, false);
  const Model m = model_from_name(model);
  check_path_and_count(path, p, param_count(m));
  return drift_gaussian(m, path, dt, sigma1, sigma2, static_cast<arma::uword>(p));
}

arma::mat post_dist_drift(const arma::mat& path, double dt, double sigma1, double sigma2,
                          const DriftSpec& model) {
  const int p = param_count(model);
  check_path_and_count(path, p, p);
  if (path.n_cols != 2) stop_bounds("Mat::operator(): index out of bounds");
  return drift_gaussian(model, path, dt, sigma1, sigma2, static_cast<arma::uword>(p));
}

}  // namespace kesol
