// The block move of a hidden coordinate: its whole grid path drawn from its
// exact conditional given the other coordinate's grid path, after moves of
// sigma with it integrated out.
#ifndef KESOL_MOVE_HIDDEN_BLOCK_H
#define KESOL_MOVE_HIDDEN_BLOCK_H

#include "engine_state.h"

namespace kesol {

// For every coordinate h hidden at every time of some series whose drift
// (both components) is linear in h given the other coordinate, the drift
// free and drawn by "conjugate" or "flat": random walks of log sigma_h, log
// sigma_o, both together and against each other with h integrated out (the
// other coordinate's grid path held on the original scale), then h's grid
// path in every series from its conditional. Does nothing for "CIR" or a
// drift not linear in h. Run after the path moves, before the hidden
// coordinate's transforms and the drift update.
void update_hidden_block(SeriesState& st);

}  // namespace kesol

#endif
