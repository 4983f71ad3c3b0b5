// The chain of a hidden coordinate h given the other coordinate o on the
// sampler's grid (move_hidden_block.h's move): where it runs, its
// coefficients, and the write-back of a grid path into a series.
#ifndef KESOL_MOVE_HIDDEN_BLOCK_CHAIN_H
#define KESOL_MOVE_HIDDEN_BLOCK_CHAIN_H

#include "engine_state.h"
#include "num_hidden_filter.h"

namespace kesol {

// Once per run: which coordinates the move runs for, h's data per grid row,
// the scratch.
void prepare_hidden_block(SeriesState& st);

// h's chain coefficients in every series at th (o's grid paths in
// st.block.other).
void fill_block_coefficients(SeriesState& st, arma::uword d, const double* th);

// h's chain in series s at sigma and the filled theta.
HiddenChain block_chain(const SeriesState& st, arma::uword s, arma::uword d, const double* sigma);


}  // namespace kesol

#endif
