// Joint translation of a hidden coordinate: every value of coordinate d not
// observed goes to x + c, in every series; the grid points follow through
// the line between the observation rows, the noise held fixed. On the
// group of translations the generalised Gibbs step (Liu and Sabatti 2000)
// draws c from pi_c(x + c) |J| dc with |J| = 1 and dc the group's invariant
// measure: that one-dimensional conditional is sampled exactly by a slice
// step from c = 0, which leaves the collapsed target pi_c invariant. With
// correlated Brownian motions the grid path in x = F y is the line between
// the observation rows plus F times the noise, so it moves the same way.
#include "move_hidden.h"

namespace kesol {

// The family is prepared at the current state (update_hidden_coordinate).
double move_hidden_shift(SeriesState& st, arma::uword d, double& f_cur) {
  auto f = [&](double c) { return family_log_target(st, d, true, c); };
  const double w = st.hidden.shift_width * st.sigma[d];  // sigma_d: unchanged by the move
  double f_new = f_cur;
  const double c = slice_step(f, 0.0, f_cur, w, st.hidden.steps, f_new);
  if (c == 0.0) return 0.0;
  transform_hidden_rows(st, HiddenTransform{d, 1, c});
  f_cur = f_new;
  return c;
}

}  // namespace kesol
