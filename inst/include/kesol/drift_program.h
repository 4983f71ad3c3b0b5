// A user's drift program as the R interface sends it: a named list.
#ifndef KESOL_DRIFT_PROGRAM_H
#define KESOL_DRIFT_PROGRAM_H

#include "kesol_arma.h"
#include "user_drift.h"

#include <memory>

namespace kesol {

// The program in `drift`, a named list with p, feature_pow1, feature_pow2,
// feature_fn, term_eq, term_slot, term_feature, term_coef, code_op,
// code_value and fn_length (indices from 0; feature_fn -1 for none).
std::shared_ptr<const UserDrift> read_user_drift(SEXP drift);

}  // namespace kesol

#endif
