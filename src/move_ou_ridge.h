// The ridge move of the "OU" model with a coordinate not observed.
#ifndef KESOL_MOVE_OU_RIDGE_H
#define KESOL_MOVE_OU_RIDGE_H

#include "engine_state.h"

namespace kesol {

// For "OU" (drift b = c - Theta x, c = (theta5, theta6), Theta = (theta1,
// theta2; theta3, theta4)) with the drift free and a conjugate drift
// update: moves the drift along the ridge its data leave flat when a
// coordinate is hidden, with the path integrated out (exact marginal by a
// Kalman filter), then draws the whole path from its exact conditional.
// Does nothing for other models and settings. Run after the path moves and
// before the hidden-coordinate moves and the drift update (kernel
// "collapse").
void update_ou_ridge(SeriesState& st);

}  // namespace kesol

#endif
