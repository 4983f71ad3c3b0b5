// A user's drift, linear in its parameters, as the small program the R
// interface compiles it into, and its evaluation at a state.
//
// Every entry (slot k, coordinate d) of the basis is a sum of terms
// coef * feature, in the order the user wrote them; slot 0 is the
// parameter-free part, slot k multiplies theta_k. A feature is the monomial
// x1^a x2^b, optionally times a function of the state given as stack code
// (exp, log, sqrt, sin, cos, tanh, abs, powers and arithmetic). The drift of
// coordinate d is accumulated over its entries in slot order,
//   b_d = sum_k theta_k B(k, d)   (theta_0 = 1),
// so a drift written as a catalogue model writes it gives the catalogue's
// numbers bit for bit.
#ifndef KESOL_USER_DRIFT_H
#define KESOL_USER_DRIFT_H

#include "drift_models.h"
#include "kesol_arma.h"

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace kesol {

// Operations of the stack code. `constant` pushes its value; the unary ones
// replace the top, the binary ones the two top values (left below right).
enum class Op : int {
  x1 = 1, x2, constant, add, sub, mul, div, neg, pow, exp, log, sqrt, sin, cos, tanh, abs
};

struct UserDrift {
  struct Instr {
    Op op;
    double value;
  };
  struct Feature {
    int pow1, pow2;  // exponents of x1 and x2
    int fn;          // function index, or -1 for the monomial alone
  };
  struct Term {
    double coef;
    int feature;
  };
  struct Entry {
    int eq, slot;     // coordinate 0 or 1; 0 .. p
    int first, last;  // its terms
  };

  int p = 0;
  int max_pow[2] = {0, 0};
  std::vector<Instr> code;
  std::vector<int> fn_start;  // function f is code[fn_start[f] .. fn_start[f + 1])
  std::vector<Feature> features;
  std::vector<Term> terms;
  std::vector<Entry> entries;  // by coordinate, then by slot
  int eq_end[2] = {0, 0};      // entries of coordinate 0: [0, eq_end[0]), of 1: up to eq_end[1]
};

// Highest power of a coordinate in a monomial, and deepest stack of a function.
constexpr int kMaxPower = 32;
constexpr int kMaxDepth = 64;

// The program as the R interface sends it, in flat vectors.
struct UserDriftInput {
  int p = 0;
  std::vector<int> feature_pow1, feature_pow2, feature_fn;  // fn 0-based, -1 none
  std::vector<int> term_eq, term_slot, term_feature;        // in order of summation
  std::vector<double> term_coef;
  std::vector<int> code_op;  // one function after another
  std::vector<double> code_value;
  std::vector<int> fn_length;  // instructions per function
};

// Checks the program (indices, exponents, stack use, order of the terms) and
// builds it; a malformed program is refused with std::invalid_argument.
std::shared_ptr<const UserDrift> make_user_drift(const UserDriftInput& in);

// Evaluates one program at states, for one parameter row. It keeps the
// feature values of the last state in a buffer made once, so no call
// allocates after construction.
class UserDriftEval {
 public:
  explicit UserDriftEval(const UserDrift& u, const double* theta = nullptr) : u_(u) {
    const std::size_t nf = u.features.size();
    const std::size_t nt = static_cast<std::size_t>(u.p) + 1;
    if (nf + nt > small_.size()) large_.resize(nf + nt);
    fv_ = large_.empty() ? small_.data() : large_.data();
    th_ = fv_ + nf;
    th_[0] = 1.0;
    if (theta != nullptr) set_theta(theta);
  }
  UserDriftEval(const UserDriftEval&) = delete;
  UserDriftEval& operator=(const UserDriftEval&) = delete;

  void set_theta(const double* theta) {
    for (int k = 0; k < u_.p; ++k) th_[k + 1] = theta[k];
  }

  // Drift (b0, b1) at (x1, x2) under the parameter row set last.
  void drift(double x1, double x2, double& b0, double& b1) {
    features_at(x1, x2);
    b0 = coordinate(0, u_.eq_end[0]);
    b1 = coordinate(u_.eq_end[0], u_.eq_end[1]);
  }

  // Basis at (x1, x2) into B, (p + 1) x 2 column-major; absent entries are 0.
  void basis(double x1, double x2, double* B) {
    features_at(x1, x2);
    const int K = u_.p + 1;
    for (int i = 0; i < 2 * K; ++i) B[i] = 0.0;
    for (const UserDrift::Entry& e : u_.entries) B[e.slot + e.eq * K] = entry_value(e);
  }

 private:
  void features_at(double x1, double x2) {
    double p1[kMaxPower + 1], p2[kMaxPower + 1];
    p1[0] = 1.0;
    p2[0] = 1.0;
    for (int i = 1; i <= u_.max_pow[0]; ++i) p1[i] = i == 1 ? x1 : p1[i - 1] * x1;
    for (int i = 1; i <= u_.max_pow[1]; ++i) p2[i] = i == 1 ? x2 : p2[i - 1] * x2;
    const std::size_t nf = u_.features.size();
    for (std::size_t f = 0; f < nf; ++f) {
      const UserDrift::Feature& ft = u_.features[f];
      double v = ft.pow2 == 0 ? p1[ft.pow1] : (ft.pow1 == 0 ? p2[ft.pow2] : p1[ft.pow1] * p2[ft.pow2]);
      if (ft.fn >= 0) v = ft.pow1 == 0 && ft.pow2 == 0 ? run(ft.fn, x1, x2) : v * run(ft.fn, x1, x2);
      fv_[f] = v;
    }
  }

  double entry_value(const UserDrift::Entry& e) const {
    const UserDrift::Term* t = u_.terms.data();
    double v = t[e.first].coef * fv_[t[e.first].feature];
    for (int i = e.first + 1; i < e.last; ++i) v = v + t[i].coef * fv_[t[i].feature];
    return v;
  }

  double coordinate(int from, int to) const {
    if (from == to) return 0.0;
    const UserDrift::Entry* e = u_.entries.data();
    double b = th_[e[from].slot] * entry_value(e[from]);
    for (int i = from + 1; i < to; ++i) b = b + th_[e[i].slot] * entry_value(e[i]);
    return b;
  }

  double run(int fn, double x1, double x2) const {
    double s[kMaxDepth];
    int top = -1;
    const UserDrift::Instr* c = u_.code.data();
    for (int i = u_.fn_start[fn]; i < u_.fn_start[fn + 1]; ++i) {
      switch (c[i].op) {
        case Op::x1: s[++top] = x1; break;
        case Op::x2: s[++top] = x2; break;
        case Op::constant: s[++top] = c[i].value; break;
        case Op::add: --top; s[top] = s[top] + s[top + 1]; break;
        case Op::sub: --top; s[top] = s[top] - s[top + 1]; break;
        case Op::mul: --top; s[top] = s[top] * s[top + 1]; break;
        case Op::div: --top; s[top] = s[top] / s[top + 1]; break;
        case Op::pow: --top; s[top] = std::pow(s[top], s[top + 1]); break;
        case Op::neg: s[top] = -s[top]; break;
        case Op::exp: s[top] = std::exp(s[top]); break;
        case Op::log: s[top] = std::log(s[top]); break;
        case Op::sqrt: s[top] = std::sqrt(s[top]); break;
        case Op::sin: s[top] = std::sin(s[top]); break;
        case Op::cos: s[top] = std::cos(s[top]); break;
        case Op::tanh: s[top] = std::tanh(s[top]); break;
        case Op::abs: s[top] = std::fabs(s[top]); break;
      }
    }
    return s[0];
  }

  const UserDrift& u_;
  std::array<double, 64> small_;
  std::vector<double> large_;
  double* fv_ = nullptr;  // feature values
  double* th_ = nullptr;  // (1, theta_1, ..., theta_p)
};

}  // namespace kesol

#endif
