// Gaussian draws from R's uniform generator or the thread's stream.
#include "gaussian.h"

#include <cmath>
#include <stdexcept>

namespace kesol {

namespace {
// Standard normals come from the polar method: a uniform point in the square is kept if it falls
// inside the unit circle, then rescaled. randn_val keeps one normal of each accepted pair while
// normal_fill keeps both, so swapping one for the other changes how the uniform stream is used.
// The multivariate draws take an upper factor R with R'R = Sigma from chol_upper and return mu +
// R'z.
constexpr double kInv32767 = 1.0 / 32767.0;
}

void draw_outside_stream() {
  throw std::logic_error("a worker thread drew outside its unit's stream");
}

namespace {

// The two sources of uniforms on (0, 1) that unif01() chooses between, so
// that a loop of many deviates looks up the thread's stream once, not per
// uniform: the lookup is a call through the thread-local storage of a
// shared library, which cost more than a third of the simulator's time.
// Both give exactly the uniforms unif01() gives.
struct StreamUniform {
  RandomStream& s;
  double operator()() const { return s.next01(); }
};

struct RUniform {
  double operator()() const {
    double u;
    do {
      u = unif_rand();
    } while (u <= 0 || u >= 1);
    return u;
  }
};

// f(source) with the source unif01() would draw from on this thread.
template <class F>
auto with_uniforms(F&& f) {
  if (RandomStream* s = current_stream) return f(StreamUniform{*s});
  if (on_worker_thread) draw_outside_stream();
  return f(RUniform{});
}

template <class U>
double polar_one(const U& unif) {
  for (;;) {
    const double u1 = unif();
    const double u2 = unif();
    const double t1 = (u1 + u1) - 1;
    const double t2 = (u2 + u2) - 1;
    const double w = t1 * t1 + t2 * t2;
    // w == 0 would give 0/0; draw again as for w >= 1.
    if (w >= 1 || w == 0) continue;
    return t1 * std::sqrt((std::log(w) * -2) / w);
  }
}

// Pairs from uniforms on (0, 32767) (as unif32767() makes them); an odd last
// element from polar_one.
template <class U>
void polar_pairs(double* mem, arma::uword n, const U& unif) {
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    for (;;) {
      const double u1 = 0.0 + 32767.0 * unif();
      const double u2 = 0.0 + 32767.0 * unif();
      const double t1 = (u1 + u1) * kInv32767 - 1;
      const double t2 = (u2 + u2) * kInv32767 - 1;
      const double w = t1 * t1 + t2 * t2;
      if (w >= 1 || w == 0) continue;
      const double k = std::sqrt((std::log(w) * -2) / w);
      mem[i] = t1 * k;
      mem[i + 1] = t2 * k;
      break;
    }
  }
  if (i < n) mem[i] = polar_one(unif);
}

}  // namespace

double randn_val() {
  return with_uniforms([](const auto& unif) { return polar_one(unif); });
}

void normal_fill(double* mem, arma::uword n) {
  with_uniforms([&](const auto& unif) {
    polar_pairs(mem, n, unif);
    return 0;
  });
}

void normal_fill(double* mem, arma::uword n, Pulse& pulse) {
  // Pieces of even length keep the pairs where one call would make them.
  constexpr arma::uword piece = 1u << 16;
  arma::uword done = 0;
  // The strict test leaves the last piece, even a full one, to the call after the loop, which
  // sends no beat: n = 150000 gives two beats and a rest of 18928.
  while (n - done > piece) {
    normal_fill(mem + done, piece);
    done += piece;
    pulse.beat(piece);
  }
  normal_fill(mem + done, n - done);
}

arma::mat normal_matrix(arma::uword n_rows, arma::uword n_cols) {
  arma::mat z(n_rows, n_cols);
  normal_fill(z.memptr(), z.n_elem);
  return z;
}

void randn_fill_each(double* mem, arma::uword n, double scale) {
  with_uniforms([&](const auto& unif) {
    for (arma::uword e = 0; e < n; ++e) mem[e] = polar_one(unif) * scale + 0.0;
    return 0;
  });
}

arma::mat chol_upper(const arma::mat& Sigma) {
  if (!Sigma.is_square()) stop_logic("chol(): given matrix is not square");
  const arma::uword n = Sigma.n_rows;
  // Sizes 1 and 2 in closed form, with the arithmetic of LAPACK's potrf
  // (sqrt, division, then the Schur complement); larger sizes through it.
  if (n == 1) {
    const double a = Sigma(0, 0);
    if (!(a > 0)) stop_runtime("chol(): failed to converge");
    arma::mat R(1, 1);
    R(0, 0) = std::sqrt(a);
    return R;
  }
  if (n == 2) {
    const double a00 = Sigma(0, 0);
    if (!(a00 > 0)) stop_runtime("chol(): failed to converge");
    const double r00 = std::sqrt(a00);
    // Sigma = (4 2; 2 5) gives r00 = 2, r01 = 1, s = 4 and R(1, 1) = 2. Sigma(1, 0) is not read,
    // just as symmatu below copies the upper triangle.
    const double r01 = Sigma(0, 1) / r00;
    const double s = Sigma(1, 1) - r01 * r01;
    if (!(s > 0)) stop_runtime("chol(): failed to converge");
    arma::mat R(2, 2);
    R(0, 0) = r00;
    R(0, 1) = r01;
    R(1, 0) = 0.0;
    R(1, 1) = std::sqrt(s);
    return R;
  }
  arma::mat R;
  if (!arma::chol(R, arma::symmatu(Sigma))) stop_runtime("chol(): failed to converge");
  return R;
}

arma::mat mvrnorm_factor(const arma::mat& mu, const arma::mat& R) {
  const arma::uword n = R.n_cols;
  arma::mat z(n, 1);
  normal_fill(z.memptr(), n);
  // The noise is already drawn here, so a size mismatch still advances the random stream.
  if (mu.n_rows != n || mu.n_cols != 1) stop_size("addition", mu.n_rows, mu.n_cols, n, 1);
  return mu + R.t() * z;
}

arma::mat MvrNorm(arma::mat mu, arma::mat Sigma) {
  const arma::mat R = chol_upper(Sigma);
  return mvrnorm_factor(mu, R);
}

arma::mat MvrNorm2(arma::mat mu, arma::mat Sigma) { return MvrNorm(std::move(mu), std::move(Sigma)); }

double mvrnorm_1(double mu, double var) {
  // Written as a negation so that NaN fails too.
  if (!(var > 0)) stop_runtime("chol(): failed to converge");
  const double r = std::sqrt(var);
  const double z = randn_val();
  return mu + r * z;
}

}  // namespace kesol
