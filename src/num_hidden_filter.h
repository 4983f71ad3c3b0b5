// Forward filtering and backward sampling of one coordinate h of a diffusion
// on the sampler's grid, given the other coordinate's whole grid path, where
// the drift is linear in h.
#ifndef KESOL_NUM_HIDDEN_FILTER_H
#define KESOL_NUM_HIDDEN_FILTER_H

#include "kesol_arma.h"

namespace kesol {

// The Euler chain of h on L grid rows given the other coordinate o:
//   y_r = H_r h_r + N(0, dt_r so2)                (r < L - 1; o's increment)
//   h_(r+1) = F_r h_r + c_r + N(0, dt_r sh2)      (r < L - 1)
// and data of h at some rows: kind 1 an exact value, kind 2 a measurement
// value = h_r + N(0, meas_var), kind 0 none. Row 0 has the prior N(start_mean,
// start_var) unless it is observed exactly.
struct HiddenChain {
  arma::uword L = 0;
  const double *y = nullptr, *H = nullptr, *F = nullptr, *c = nullptr, *dt = nullptr;
  double so2 = 1, sh2 = 1;
  const int* kind = nullptr;
  const double* value = nullptr;
  double meas_var = 0;
  double start_mean = 0, start_var = 1;
};

// Log density of the y's and of h's data with h integrated out (-inf where a
// variance is not positive); m, P (L each) get the law of h_r given the
// y's and data up to row r.
double hidden_filter(const HiddenChain& g, double* m, double* P);

// Draws h (L values) from its law given all y's and data, from the filter's
// m, P: h_(L-1) ~ N(m, P), then h_r | h_(r+1) backwards. Exact values are
// reproduced (P = 0 there). Draws one deviate per row, the last row first.
void hidden_draw(const HiddenChain& g, const double* m, const double* P, double* h);

}  // namespace kesol

#endif
