// The slice step declared in move_hidden.h.
#ifndef KESOL_MOVE_HIDDEN_SLICE_H
#define KESOL_MOVE_HIDDEN_SLICE_H

#include "gaussian.h"

#include <cmath>

namespace kesol {

// The slice {x : f(x) > z}, z = f0 + log U, is found by stepping out from a
// randomly placed interval of width w and sampled uniformly by shrinkage;
// the resulting move leaves exp(f) invariant (Neal 2003, sections 4 and 5).
template <class F>
double slice_step(F&& f, double x0, double f0, double w, int steps, double& f_new) {
  const double z = f0 + std::log(unif01());
  double lo = x0 - w * unif01();
  double hi = lo + w;
  int j = static_cast<int>(std::floor(steps * unif01()));
  int k = (steps - 1) - j;
  while (j > 0 && f(lo) > z) {
    lo -= w;
    --j;
  }
  while (k > 0 && f(hi) > z) {
    hi += w;
    --k;
  }
  for (int tries = 0; tries < 200; ++tries) {
    const double x1 = lo + unif01() * (hi - lo);
    const double f1 = f(x1);
    if (f1 > z) {
      f_new = f1;
      return x1;
    }
    if (x1 < x0) {
      lo = x1;
    } else {
      hi = x1;
    }
  }
  f_new = f0;  // the interval has shrunk onto x0
  return x0;
}

}  // namespace kesol

#endif
