// Moves of a hidden coordinate along the directions its data cannot see: a
// joint translation x -> x + c and a joint scaling x -> a x (with its sigma
// scaled by |a|; a = -1 is the sign flip) of all its values not observed,
// in every series, the imputed grid points following through the bridge
// noise held fixed. Each move targets the collapsed posterior, with the
// drift parameters integrated out of their Gaussian conditional; the drift
// update that follows draws them from that conditional.
#ifndef KESOL_MOVE_HIDDEN_H
#define KESOL_MOVE_HIDDEN_H

#include "engine_state.h"

namespace kesol {

// The latent values of coordinate d go to a x + c, sigma_d to |a| sigma_d,
// and for a < 0 the bridge noise of coordinate d changes sign.
struct HiddenTransform {
  arma::uword d = 1;
  double a = 1, c = 0;
};

// Log collapsed target at the transformed state, up to terms the moves do
// not change (-inf where the drift precision is not positive definite).
double collapsed_log_target(SeriesState& st, const HiddenTransform& tr);

// Applies the transform to the state and rebuilds every series' path.
void apply_hidden_transform(SeriesState& st, const HiddenTransform& tr);
// The same on the rows, sigma, the noise's sign and the standardized rows
// only: the grid paths are left for refresh_hidden_paths() to rebuild.
void transform_hidden_rows(SeriesState& st, const HiddenTransform& tr);
// Every series' standardized rows and grid path under the current state.
void refresh_hidden_paths(SeriesState& st);

// One stepping-out and shrinkage slice step (Neal 2003) of the density
// exp(f) from x0, f(x0) = f0, width w, at most `steps` steps out each way.
// Returns the new point and its f in f_new. Draws: one uniform for the
// level, one for the interval's position, one for the split of the steps,
// then one per point tried.
template <class F>
double slice_step(F&& f, double x0, double f0, double w, int steps, double& f_new);

// The family of translations (shift) or scalings of coordinate d from the
// current state: prepare_family() computes what its points need (the
// coefficients of its statistics in one pass over the path), then
// family_log_target() is the collapsed target at x_d + t (shift) or at
// t x_d with sigma_d |t| (t may be negative: the flip composed with the
// scaling), equal to collapsed_log_target() of that transform up to rounding.
void prepare_family(SeriesState& st, arma::uword d, bool shift);
// from_current: the same point reached as that transform of the current
// state (after the family's state has moved along it): its rows and sigma
// are then taken from the current state, its statistics from the family.
double family_log_target(SeriesState& st, arma::uword d, bool shift, double t,
                         const HiddenTransform* from_current = nullptr);

// The moves; f_cur is the collapsed target at the current state, kept up to
// date; they leave the grid paths to be rebuilt (transform_hidden_rows).
// The scaling returns its factor a; the flip then proposes -a from the
// family's state before the scaling, that is the flip of the scaled state.
double move_hidden_shift(SeriesState& st, arma::uword d, double& f_cur);  // returns c
double move_hidden_scale(SeriesState& st, arma::uword d, double& f_cur);
bool move_hidden_flip(SeriesState& st, arma::uword d, double a, double& f_cur);  // accepted?

// The moves of one iteration, for every coordinate hidden at every time of
// some series; run after the path moves and before the drift update.
void update_hidden_coordinate(SeriesState& st);

}  // namespace kesol

#include "move_hidden_slice.h"

#endif
