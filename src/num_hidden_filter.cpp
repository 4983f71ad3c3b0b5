// Scalar Kalman filter and backward sampling of a coordinate given the other
// (num_hidden_filter.h).
//
// With h_r | (y, data up to row r - 1) ~ N(m, P): an exact value v at row r
// adds log N(v; m, P) and sets (m, P) = (v, 0); a measurement v adds log N(v;
// m, P + s) and conditions by the gain K = P / (P + s); y_r adds log N(y_r;
// H m, H^2 P + R) and conditions by K = P H / (H^2 P + R), leaving P R / (H^2 P
// + R). The prediction is N(F m + c, F^2 P + q). Backwards, h_r | h_(r+1), data
// up to r ~ N(m + G (h_(r+1) - F m - c), P q / (F^2 P + q)), G = P F / (F^2 P +
// q): data after row r add nothing given h_(r+1) (a Markov chain whose y_r
// depends on h_r only).
#include "num_hidden_filter.h"

#include "gaussian.h"

#include <cmath>
#include <limits>

namespace kesol {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

// The coefficients of row r.
struct RowCoef {
  double y, H, F, c, R, q;
};

inline RowCoef row_coef(const HiddenChain& g, arma::uword r) {
  return RowCoef{g.y[r], g.H[r], g.F[r], g.c[r], g.dt[r] * g.so2, g.dt[r] * g.sh2};
}

double log_normal(double e, double var) { return -0.5 * (kLog2Pi + std::log(var) + (e * e) / var); }

// Conditions (m, P) on the data of row r; returns its log density.
double condition_row(const HiddenChain& g, arma::uword r, double& m, double& P) {
  if (g.kind[r] == 1) {
    const double out = r == 0 ? 0.0 : (P > 0 ? log_normal(g.value[r] - m, P)
                                              : -std::numeric_limits<double>::infinity());
    m = g.value[r];
    P = 0;
    return out;
  }
  if (g.kind[r] == 2) {
    const double var = P + g.meas_var;
    if (!(var > 0)) return -std::numeric_limits<double>::infinity();
    const double e = g.value[r] - m, k = P / var;
    m += k * e;
    P = P * (g.meas_var / var);
    return log_normal(e, var);
  }
  return 0.0;
}

}  // namespace

double hidden_filter(const HiddenChain& g, double* mo, double* Po) {
  double m = g.start_mean, P = g.start_var;
  double ll = condition_row(g, 0, m, P);
  // The y's log densities: their quadratic terms summed, their variances
  // multiplied (a log taken only when the product leaves [1e-150, 1e150]).
  double quad = 0, prod = 1;
  for (arma::uword r = 0;; ++r) {
    if (r > 0) ll += condition_row(g, r, m, P);
    if (!std::isfinite(ll)) return -std::numeric_limits<double>::infinity();
    if (r + 1 == g.L) {
      mo[r] = m;
      Po[r] = P;
      const double n = static_cast<double>(g.L - 1);
      return ll - 0.5 * (quad + n * kLog2Pi + std::log(prod));
    }
    const RowCoef k = row_coef(g, r);
    const double H = k.H, S = (H * H) * P + k.R;
    if (!(S > 0)) return -std::numeric_limits<double>::infinity();
    const double e = k.y - H * m, inv = 1 / S;
    quad += (e * e) * inv;
    prod *= S;
    if (!(prod > 1e-150 && prod < 1e150)) {
      ll -= 0.5 * std::log(prod);
      prod = 1;
    }
    m += (P * H * inv) * e;
    P = P * (k.R * inv);
    mo[r] = m;
    Po[r] = P;
    m = k.F * m + k.c;
    P = (k.F * k.F) * P + k.q;
  }
}

void hidden_draw(const HiddenChain& g, const double* m, const double* P, double* h) {
  arma::uword r = g.L - 1;
  h[r] = m[r] + std::sqrt(std::max(P[r], 0.0)) * randn_val();
  while (r-- > 0) {
    const RowCoef k = row_coef(g, r);
    const double F = k.F, S = (F * F) * P[r] + k.q;
    const double G = P[r] * F / S;
    const double mean = m[r] + G * (h[r + 1] - (F * m[r] + k.c));
    const double var = std::max(P[r] * (k.q / S), 0.0);
    const double z = randn_val();
    h[r] = g.kind[r] == 1 ? g.value[r] : mean + std::sqrt(var) * z;
  }
}

}  // namespace kesol
