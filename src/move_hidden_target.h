// What the collapsed target of the hidden-coordinate moves (move_hidden.h)
// shares with the statistics of their families: the drift basis at a
// state, the target's terms at a transform, and the transform of a point of
// a family.
#ifndef KESOL_MOVE_HIDDEN_TARGET_H
#define KESOL_MOVE_HIDDEN_TARGET_H

#include "engine_scale.h"
#include "move_hidden.h"
#include "user_drift.h"

#include <optional>

namespace kesol {

// The basis of the model at (a, b) into B, (p + 1) x 2 column-major: one
// evaluator made per pass over the path, no allocation per point.
class BasisAt {
 public:
  explicit BasisAt(const SeriesState& st) : id_(st.model.id) {
    if (st.model.user) user_.emplace(*st.model.user);
  }
  void operator()(double a, double b, double* B) {
    if (user_) {
      user_->basis(a, b, B);
    } else {
      drift_basis_fill(id_, a, b, B);
    }
  }

 private:
  Model id_;
  std::optional<UserDriftEval> user_;
};

// The statistics come in channels, each with unit weight: coordinate 1,
// coordinate 2, and with correlated Brownian motions (`cross`) their cross
// terms, channel 2, which the off-diagonal weight of Sigma^-1 multiplies
// (move_hidden_target.cpp). Arrays of channels have kChannels entries.
constexpr int kChannels = 3;
inline int channels(const SeriesState& st) { return st.correlated ? 3 : 2; }

// P, g and R0 of the steps between rows first .. first + rows - 1 of x,
// each of length dt, per channel with unit weight (channel 2 with `cross`).
void accumulate(const arma::mat& x, arma::uword first, arma::uword rows, double dt,
                BasisAt& basis_at, double* B, arma::mat* P, arma::vec* g, double* r0,
                bool cross);

// The statistics of one series' transformed path (diffusion s: sigma1,
// sigma2, rho; rows y in st.hidden.y) added to P, g, r0 over its sum units on the run's
// threads; false, adding nothing, for a series of one unit.
bool transformed_statistics_scheduled(SeriesState& st, const SeriesPath& sp,
                                      const HiddenTransform& tr, const double* s, arma::mat* P,
                                      arma::vec* g, double* r0);

// Row terms of every series at the transform (transition, Jacobian count,
// start prior of coordinate d, the sigma prior, and rho's prior where rho
// is free), and with `P`, `g`, `r0` non-null the unit-weight statistics of
// the transformed path.
double transformed_terms(SeriesState& st, const HiddenTransform& tr, arma::mat* P, arma::vec* g,
                         double* r0);

// The diffusion (sigma1, sigma2, rho) at the transform: sigma_d times |a|,
// and with correlated Brownian motions rho times sign(a).
void transformed_sigma(const SeriesState& st, const HiddenTransform& tr, double* s);

// Correlated Brownian motions: rows of intervals i0 .. i1 - 1 of the
// transformed grid path in x = F y under s, y the noise (coordinate d's
// times `sign`, -1 for a < 0) plus the line between the transformed rows y
// (both coordinates). With `own`, each interval's rows but its last (the
// next one's first), except at the series' end.
void transformed_path_corr(const SeriesPath& sp, arma::uword d, double sign, const arma::mat& y,
                           const double* s, arma::mat& x, arma::uword i0, arma::uword i1,
                           bool own);

// The point t of the family of translations (x_d + t) or scalings (t x_d).
inline HiddenTransform family_transform(arma::uword d, bool shift, double t) {
  return shift ? HiddenTransform{d, 1, t} : HiddenTransform{d, t, 0};
}

}  // namespace kesol

#endif
