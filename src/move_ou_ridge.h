// The ridge move of the "OU" model with a coordinate not observed.
#ifndef KESOL_MOVE_OU_RIDGE_H
#define KESOL_MOVE_OU_RIDGE_H

#include "engine_state.h"

namespace kesol {

// For "OU" (drift b = c - Theta x, c = (theta5, theta6), Theta = (theta1,
// theta2; theta3, theta4)) with the drift free and a conjugate drift
// update: moves the drift along the ridge its data leave flat when a
// coordinate is hidden, with the path integrated out (exact marginal by a
// Kalman filter), and the hidden coordinate's scaling and the mean, then
// draws the whole path from its exact conditional. Does nothing for other
// models and settings. Run after the path moves (or in their place, see
// ou_ridge_runs()) and before the hidden-coordinate moves (which need not
// run where it drew the path) and the drift update (kernel "collapse").
// Returns whether it drew the path of every series.
bool update_ou_ridge(SeriesState& st);

// Whether update_ou_ridge() runs for this state's model and data: it then
// neither reads the path nor keeps it, so path moves made just before it
// are lost unless it draws no path (its marginal not finite).
bool ou_ridge_runs(SeriesState& st);

}  // namespace kesol

#endif
