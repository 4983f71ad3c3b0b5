// The drift catalogue: the four models whose drift is linear in p parameters,
// as basis matrices B(x) with b(x) = B(x)^T (1, theta_1, ..., theta_p)^T.
#ifndef KESOL_DRIFT_MODELS_H
#define KESOL_DRIFT_MODELS_H

#include "kesol_arma.h"

#include <memory>
#include <string>

namespace kesol {

enum class Model { OU, CIR, FHN, FHN5, none };

struct UserDrift;

// The drift a kernel evaluates: a catalogue model, or a user's compiled drift
// (id none) with constant diagonal diffusion. A Model converts to it, so code
// that names a catalogue model needs no change.
struct DriftSpec {
  Model id = Model::none;
  std::shared_ptr<const UserDrift> user;

  DriftSpec(Model m = Model::none) : id(m) {}  // NOLINT: implicit on purpose
  explicit DriftSpec(std::shared_ptr<const UserDrift> u) : user(std::move(u)) {}
  bool is_user() const { return user != nullptr; }
};

// A user's drift equals no catalogue model.
inline bool operator==(const DriftSpec& d, Model m) { return !d.user && d.id == m; }
inline bool operator!=(const DriftSpec& d, Model m) { return !(d == m); }

// Exact, case-sensitive lookup of "OU", "CIR", "FHN", "FHN5"; none otherwise.
Model model_from_name(const std::string& name);

// Number of drift parameters p (rows of the basis minus one); 0 for none.
int param_count(Model m);
int param_count(const DriftSpec& d);

// Refuses a name outside the catalogue (and "OUa" when `allow_oua`) with an
// error naming the bad value and the accepted ones.
void require_known_model(const std::string& name, bool allow_oua);

// Basis matrices, (p + 1) x 2, estimation side and simulation side.
arma::mat OUdrift(double x1, double x2);
arma::mat CIRdrift(double x1, double x2);
arma::mat FHNdrift(double x1, double x2);
arma::mat FHN5drift(double x1, double x2);
arma::mat OUdrift2(double x1, double x2);
arma::mat CIRdrift2(double x1, double x2);
arma::mat FHNdrift2(double x1, double x2);
arma::mat FHN5drift2(double x1, double x2);

// Basis of a model by id (size (p + 1) x 2).
arma::mat drift_basis(Model m, double x1, double x2);

// The same basis written into B ((p + 1) x 2, column-major), without a
// temporary: entries equal drift_basis()'s.
inline void drift_basis_fill(Model m, double x1, double x2, double* B) {
  switch (m) {
    case Model::OU:
    case Model::CIR:
      for (int k = 0; k < 14; ++k) B[k] = 0.0;
      B[1] = -x1;
      B[2] = -x2;
      B[5] = 1.0;
      B[7 + 3] = -x1;
      B[7 + 4] = -x2;
      B[7 + 6] = 1.0;
      return;
    case Model::FHN:
      for (int k = 0; k < 10; ++k) B[k] = 0.0;
      B[1] = (x1 - x1 * (x1 * x1)) - x2;
      B[2] = 1.0;
      B[5 + 0] = -x2;
      B[5 + 3] = x1;
      B[5 + 4] = 1.0;
      return;
    case Model::FHN5:
      for (int k = 0; k < 12; ++k) B[k] = 0.0;
      B[1] = -(x1 * (x1 * x1));
      B[2] = x1 - x2;
      B[3] = 1.0;
      B[6 + 0] = -x2;
      B[6 + 4] = x1;
      B[6 + 5] = 1.0;
      return;
    case Model::none:
      break;
  }
}

// Drift b(x) of the named model as a 2 x 1 column. `theta` must be 1 x p.
arma::mat driftfun(double x1, double x2, arma::mat theta, std::string model);
arma::mat driftfun2(double x1, double x2, arma::mat theta, std::string model);

// Checks that theta is a 1 x p row for the model, with the matrix library's
// messages for a wrong shape (what the basis product would raise).
void check_theta(const arma::mat& theta, Model m);

// Drift at (x1, x2) without temporaries; `th` points at theta_1..theta_p.
// Each component is the sum (1, theta) . B(., d) accumulated over the basis
// rows in order, so it equals the basis product for finite inputs.
inline void drift_at(Model m, double x1, double x2, const double* th, double& b0,
                     double& b1) {
  switch (m) {
    case Model::OU:
    case Model::CIR:
      b0 = ((-x1) * th[0] + (-x2) * th[1]) + th[4];
      b1 = ((-x1) * th[2] + (-x2) * th[3]) + th[5];
      return;
    case Model::FHN: {
      const double c = x1 * (x1 * x1);
      b0 = (((x1 - c) - x2) * th[0]) + th[1];
      b1 = ((-x2) + x1 * th[2]) + th[3];
      return;
    }
    case Model::FHN5: {
      const double c = x1 * (x1 * x1);
      b0 = ((-c) * th[0] + (x1 - x2) * th[1]) + th[2];
      b1 = ((-x2) + x1 * th[3]) + th[4];
      return;
    }
    case Model::none:
      break;
  }
  b0 = b1 = 0.0;
}

}  // namespace kesol

#endif
