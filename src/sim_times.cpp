// Simulation at given observation times: each interval has its own length,
// stepped exactly ("OU") or by its own number of Euler steps.
#include "sim_times.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "drift_models.h"
#include "sim_exact_ou.h"
#include "gaussian.h"
#include "user_drift.h"

namespace kesol {

namespace {

// Runs before anything is allocated or drawn. Afterwards there is one step count per interval, and
// the path functions can divide by the counts and take square roots of the lengths. A single time
// with empty steps passes; the path loops then do nothing and the result is just the start row.
void check_input(const arma::vec& times, const arma::uvec& steps, const arma::mat& start,
                 const arma::mat& diffFactor) {
  if (times.n_elem < 1) throw std::invalid_argument("times must hold at least one time");
  if (steps.n_elem + 1 != times.n_elem) {
    throw std::invalid_argument("steps must hold one count per interval between times");
  }
  for (arma::uword i = 1; i < times.n_elem; ++i) {
    // The negated comparison also refuses NaN, since every comparison with NaN is false.
    if (!(times(i) > times(i - 1)) || !std::isfinite(times(i))) {
      throw std::invalid_argument("times must be finite and strictly increasing");
    }
    // The counts are unsigned, so this refuses exactly zero, which would make the Euler step
    // length a division by zero.
    if (steps(i - 1) < 1) throw std::invalid_argument("steps must be at least 1");
  }
  if (start.n_rows != 1 || start.n_cols != 2) {
    throw std::invalid_argument("start must be a 1 x 2 matrix");
  }
  if (diffFactor.n_rows != 2 || diffFactor.n_cols != 2) {
    throw std::invalid_argument("diffFactor must be a 2 x 2 matrix");
  }
}

// Each interval by its exact transition. The eigendecomposition is made once;
// the transition is recomputed when an interval's length differs from the
// previous one.
void exact_path(arma::mat& X, const arma::vec& times, const arma::mat& theta,
                const arma::mat& K, Pulse& pulse) {
  arma::mat B(2, 2);
  B(0, 0) = theta(0, 0);
  B(0, 1) = theta(0, 1);
  B(1, 0) = theta(0, 2);
  B(1, 1) = theta(0, 3);
  arma::mat a(2, 1);
  a(0, 0) = theta(0, 4);
  a(1, 0) = theta(0, 5);
  // ou_spectrum takes a complex factor, so the real K is widened with zero imaginary parts.
  const arma::cx_mat Kc = arma::conv_to<arma::cx_mat>::from(K);
  const OuSpectrum spectrum = ou_spectrum(B, Kc);
  // No interval can have this length because the times strictly increase, so the first pass always
  // fills tr and R.
  double last_dt = -1.0;
  OuTransition tr;
  arma::mat R;
  double z[2];
  for (arma::uword i = 1; i < X.n_rows; ++i) {
    pulse.beat();
    const double dt = times(i) - times(i - 1);
    // Times 0, 1, 2, 4 compute the transition for the first interval, reuse it for the second and
    // recompute it for the third. The test is exact: lengths differing only by rounding cost a
    // recomputation but do not change the law. R belongs to tr.V, so both must be refreshed
    // together.
    if (dt != last_dt) {
      tr = ou_transition(spectrum, a, dt);
      R = chol_upper(tr.V);
      last_dt = dt;
    }
    const double p0 = X(i - 1, 0), p1 = X(i - 1, 1);
    const double m0 = (tr.Phi(0, 0) * p0 + tr.Phi(0, 1) * p1) + tr.F(0, 0);
    const double m1 = (tr.Phi(1, 0) * p0 + tr.Phi(1, 1) * p1) + tr.F(1, 0);
    // One pair per interval, whatever its length; the step counts play no part in the exact
    // transition.
    normal_fill(z, 2);
    // The noise is trans(R) z, hence the column-wise indices: with V = trans(R) R its covariance
    // is V. Using R z instead would give a different covariance.
    X(i, 0) = m0 + (R(0, 0) * z[0] + R(1, 0) * z[1]);
    X(i, 1) = m1 + (R(0, 1) * z[0] + R(1, 1) * z[1]);
  }
}

// Euler steps of length h = interval / steps[i] within each interval. The
// noise of coordinate d is sqrt(h) (e0 K(0, d) + e1 K(1, d)), times
// sqrt(x_d) for the square-root diffusion, whose steps follow `scheme`.
// `drift(x1, x2, b0, b1)` gives the drift at a point.
template <bool Cir, class Drift>
void euler_path(arma::mat& X, const arma::vec& times, const arma::uvec& steps,
                const arma::mat& K, Drift drift, Pulse& pulse,
                PositiveScheme scheme = PositiveScheme::none) {
  const double k00 = K(0, 0), k10 = K(1, 0), k01 = K(0, 1), k11 = K(1, 1);
  for (arma::uword i = 1; i < X.n_rows; ++i) {
    const arma::uword k = steps(i - 1);
    // An interval of 0.5 with 4 steps gives h = 0.125, so substeps land on the next observation
    // time up to rounding.
    const double h = (times(i) - times(i - 1)) / static_cast<double>(k);
    const double sh = std::sqrt(h);
    double p0 = X(i - 1, 0), p1 = X(i - 1, 1);
    for (arma::uword j = 0; j < k; ++j) {
      pulse.beat();
      // Separate statements fix the draw order, e0 before e1. Swapping them, or drawing in blocks
      // as simulate_path does, changes the path obtained from a given generator state.
      const double e0 = randn_val() * sh;
      const double e1 = randn_val() * sh;
      // Drift and noise are evaluated at q0, q1, while the step below still starts from p0, p1,
      // which the scheme may keep at a different value.
      const double q0 = Cir ? coefficient_point(p0, scheme) : p0;
      const double q1 = Cir ? coefficient_point(p1, scheme) : p1;
      double b0, b1;
      drift(q0, q1, b0, b1);
      double n0 = e0 * k00 + e1 * k10;
      double n1 = e0 * k01 + e1 * k11;
      if (Cir) {
        n0 = n0 * std::sqrt(q0);
        n1 = n1 * std::sqrt(q1);
      }
      p0 = (p0 + h * b0) + n0;
      p1 = (p1 + h * b1) + n1;
      // Applied after every substep, so the next one starts from the adjusted state.
      if (Cir) {
        p0 = after_step(p0, scheme);
        p1 = after_step(p1, scheme);
      }
    }
    // Only the state at the observation time is stored; the next interval resumes from this row.
    X(i, 0) = p0;
    X(i, 1) = p1;
  }
}

}  // namespace

arma::mat simulate_at_times(const arma::vec& times, const arma::uvec& steps,
                            const arma::mat& start, const arma::mat& theta,
                            const arma::mat& diffFactor, std::string model, Pulse* pulse,
                            PositiveScheme scheme) {
  Pulse quiet;
  Pulse& beat = pulse ? *pulse : quiet;
  check_input(times, steps, start, diffFactor);
  // Decided before "OUa" is renamed; afterwards the two names could not be told apart and "OUa"
  // would take the exact route instead of Euler steps.
  const bool exact = (model == "OU");
  if (model == "OUa") model = "OU";
  require_known_model(model, false);
  const Model m = model_from_name(model);
  check_theta(theta, m);

  // The matrix starts uninitialised: row 0 is set here, and the path functions build each later
  // row from the one before.
  arma::mat X(times.n_elem, 2, arma::fill::none);
  X(0, 0) = start(0, 0);
  X(0, 1) = start(0, 1);
  if (exact) {
    exact_path(X, times, theta, diffFactor, beat);
  } else {
    const double* th = theta.memptr();
    auto catalogue = [&](double a, double b, double& b0, double& b1) {
      drift_at(m, a, b, th, b0, b1);
    };
    if (m == Model::CIR) {
      euler_path<true>(X, times, steps, diffFactor, catalogue, beat, scheme);
      // Done only once the whole path exists, because each interval continues from the stored row
      // and must see the unconverted state. Row 0 is converted too.
      for (arma::uword k = 0; k < X.n_elem; ++k) X(k) = reported(X(k), scheme);
    } else {
      euler_path<false>(X, times, steps, diffFactor, catalogue, beat);
    }
  }
  return X;
}

// A user's drift has no exact transition here, so it always takes Euler steps with constant
// diffusion, and neither a positivity scheme nor a final conversion applies.
arma::mat simulate_at_times(const arma::vec& times, const arma::uvec& steps,
                            const arma::mat& start, const arma::mat& theta,
                            const arma::mat& diffFactor, const DriftSpec& model,
                            Pulse* pulse) {
  Pulse quiet;
  Pulse& beat = pulse ? *pulse : quiet;
  if (!model.user) throw std::invalid_argument("simulate_at_times: a user's drift is needed");
  check_input(times, steps, start, diffFactor);
  // The evaluator receives theta as a bare pointer without a length, so the size is settled here.
  if (theta.n_rows != 1 || theta.n_cols != static_cast<arma::uword>(model.user->p)) {
    throw std::invalid_argument("theta must be 1 x " + std::to_string(model.user->p));
  }
  arma::mat X(times.n_elem, 2, arma::fill::none);
  X(0, 0) = start(0, 0);
  X(0, 1) = start(0, 1);
  UserDriftEval eval(*model.user, theta.memptr());
  euler_path<false>(
      X, times, steps, diffFactor,
      [&](double a, double b, double& b0, double& b1) { eval.drift(a, b, b0, b1); }, beat);
  return X;
}

}  // namespace kesol
