// Drift catalogue: basis matrices and drift evaluation by model name.
#include "drift_models.h"

namespace kesol {

// Turns a model name into a Model tag, and the tag into a parameter count p and a (p + 1) x 2
// basis matrix. Row 0 of a basis is the parameter-free part, row k multiplies theta_k, and column
// d belongs to coordinate d. OU and CIR share one basis, so nothing here tells their drifts apart.
// An unknown name gives Model::none rather than an error, so driftfun relies on
// require_known_model to refuse it before the tag is used.
Model model_from_name(const std::string& name) {
  if (name == "OU") return Model::OU;
  if (name == "CIR") return Model::CIR;
  if (name == "FHN") return Model::FHN;
  if (name == "FHN5") return Model::FHN5;
  return Model::none;
}

// Must stay one less than the row count of the model's basis, as 6 against the 7 rows of ou_basis.
int param_count(Model m) {
  switch (m) {
    case Model::OU:
    case Model::CIR:
      return 6;
    case Model::FHN:
      return 4;
    case Model::FHN5:
      return 5;
    case Model::none:
      break;
  }
  return 0;
}

// With allow_oua, "OUa" passes although its tag is still Model::none, for which param_count is 0
// and drift_basis is empty.
void require_known_model(const std::string& name, bool allow_oua) {
  if (model_from_name(name) != Model::none) return;
  if (allow_oua && name == "OUa") return;
  const std::string accepted =
      allow_oua ? "\"OU\", \"OUa\", \"CIR\", \"FHN\" or \"FHN5\"" : "\"OU\", \"CIR\", \"FHN\" or \"FHN5\"";
  const std::string msg = "unknown model \"" + name + "\": expected " + accepted;
  throw std::invalid_argument(msg);
}

namespace {

arma::mat ou_basis(double x1, double x2) {
  arma::mat B(7, 2, arma::fill::zeros);
  B(1, 0) = -x1;
  B(2, 0) = -x2;
  B(3, 1) = -x1;
  B(4, 1) = -x2;
  B(5, 0) = 1.0;
  B(6, 1) = 1.0;
  return B;
}

arma::mat fhn_basis(double x1, double x2) {
  // Multiplication commutes exactly, so this has the same bits as x1 * x1 * x1 taken from the
  // left.
  const double c = x1 * (x1 * x1);
  arma::mat B(5, 2, arma::fill::zeros);
  B(0, 1) = -x2;
  B(1, 0) = (x1 - c) - x2;
  B(2, 0) = 1.0;
  B(3, 1) = x1;
  B(4, 1) = 1.0;
  return B;
}

// Splits row 1 of fhn_basis in two: at x1 = 2, x2 = 1 that row holds -7, here -8 and 1.
arma::mat fhn5_basis(double x1, double x2) {
  const double c = x1 * (x1 * x1);
  arma::mat B(6, 2, arma::fill::zeros);
  B(0, 1) = -x2;
  B(1, 0) = -c;
  B(2, 0) = x1 - x2;
  B(3, 0) = 1.0;
  B(4, 1) = x1;
  B(5, 1) = 1.0;
  return B;
}

}  // namespace

arma::mat drift_basis(Model m, double x1, double x2) {
  switch (m) {
    case Model::OU:
    case Model::CIR:
      return ou_basis(x1, x2);
    case Model::FHN:
      return fhn_basis(x1, x2);
    case Model::FHN5:
      return fhn5_basis(x1, x2);
    case Model::none:
      break;
  }
  return arma::mat();
}

arma::mat OUdrift(double x1, double x2) { return ou_basis(x1, x2); }
arma::mat CIRdrift(double x1, double x2) { return ou_basis(x1, x2); }
arma::mat FHNdrift(double x1, double x2) { return fhn_basis(x1, x2); }
arma::mat FHN5drift(double x1, double x2) { return fhn5_basis(x1, x2); }
arma::mat OUdrift2(double x1, double x2) { return ou_basis(x1, x2); }
arma::mat CIRdrift2(double x1, double x2) { return ou_basis(x1, x2); }
arma::mat FHNdrift2(double x1, double x2) { return fhn_basis(x1, x2); }
arma::mat FHN5drift2(double x1, double x2) { return fhn5_basis(x1, x2); }

void check_theta(const arma::mat& theta, Model m) {
  // Joining (1) with theta accepts a 1 x k row and also the 0 x 0 matrix,
  // which contributes nothing (giving the 1 x 1 row (1)); every other shape
  // has a row count that cannot be joined.
  const bool empty = theta.n_rows == 0 && theta.n_cols == 0;
  if (theta.n_rows != 1 && !empty) {
    stop_logic("join_rows() / join_horiz(): number of rows must be the same");
  }
  const arma::uword cols = empty ? 0 : theta.n_cols;
  const arma::uword p = static_cast<arma::uword>(param_count(m));
  // The added 1 is the leading theta_0: an OU theta of 5 columns is reported as 1 x 6 times 7 x 2.
  if (cols != p) stop_size("matrix multiplication", 1, cols + 1, p + 1, 2);
}

arma::mat driftfun(double x1, double x2, arma::mat theta, std::string model) {
  const Model m = model_from_name(model);
  require_known_model(model, false);
  check_theta(theta, m);
  arma::mat out(2, 1);
  // drift_at receives a bare pointer without a length, so check_theta has to run first.
  drift_at(m, x1, x2, theta.memptr(), out(0, 0), out(1, 0));
  return out;
}

arma::mat driftfun2(double x1, double x2, arma::mat theta, std::string model) {
  return driftfun(x1, x2, std::move(theta), std::move(model));
}

}  // namespace kesol
