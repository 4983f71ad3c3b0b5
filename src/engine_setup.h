// Set-up of an engine run: the problem checked and turned into the starting
// state. Engine units only.
#ifndef KESOL_ENGINE_SETUP_H
#define KESOL_ENGINE_SETUP_H

#include "engine_state.h"

namespace kesol {

// Checks the problem and fills the state but the bridge noise; draws nothing.
// Under Estfun's rules only what Estfun refuses itself has been checked
// (by its caller), and nothing more is refused here.
void set_up(SeriesState& st, const SeriesProblem& pb);

}  // namespace kesol

#endif
