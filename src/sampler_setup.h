// Set-up of a sampler run: settings checked and turned into the starting
// state, then the first path.
#ifndef KESOL_SAMPLER_SETUP_H
#define KESOL_SAMPLER_SETUP_H

#include "sampler.h"
#include "sampler_state.h"

namespace kesol {

// Checks the settings and fills everything but the path; draws nothing.
void set_up(SamplerState& st, SamplerSettings s);

// The first standardization and fresh bridge noise on every interval.
void start_path(SamplerState& st);

}  // namespace kesol

#endif
