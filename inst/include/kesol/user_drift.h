// A user's drift, linear in its parameters, as the small program the R
// interface compiles it into, and its evaluation at states.
//
// Every entry (slot k, coordinate d) of the basis is a sum of terms
// coef * feature, in the order the user wrote them; slot 0 is the
// parameter-free part, slot k multiplies theta_k. A feature is the monomial
// x1^a x2^b (powers taken as x * x * ... from the left), optionally times a
// function of the state given as stack code. The drift of coordinate d is
// accumulated over its entries in slot order,
//   b_d = sum_k theta_k B(k, d)   (theta_0 = 1),
// so a drift written as a catalogue model writes it gives the catalogue's
// numbers bit for bit.
//
// For speed the terms are turned into straight-line operations on registers
// of a block of states (one array per register). Multiplications by 1 and -1
// are left out, which changes no result, so one state alone or in a block,
// as a basis or as a drift, gets the same numbers.
#ifndef KESOL_USER_DRIFT_H
#define KESOL_USER_DRIFT_H

#include "drift_models.h"
#include "kesol_arma.h"

#include <cmath>
#include <memory>
#include <vector>

// A function whose block loops profit from wider vectors: compiled also for
// AVX2, chosen at load time where the processor has it (x86-64 Linux with
// GCC), with every callee inlined into each version. Both versions do the
// same IEEE operations in the same order, so they give the same numbers.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define KESOL_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define KESOL_VECTOR_CLONES
#endif

namespace kesol {

// Operations of the stack code. `constant` pushes its value; `ipow` raises
// the top to the whole power in its value by repeated multiplication; the
// other unary ones replace the top, the binary ones the two top values
// (left below right).
enum class Op : int {
  x1 = 1, x2, constant, add, sub, mul, div, neg, pow, exp, log, sqrt, sin, cos, tanh, abs, ipow
};

// One operation on registers R (arrays over the block). A multiplier a is
// theta of `slot` when slot >= 0 (theta_0 = 1), the literal `lit` otherwise;
// likewise k = (theta of slot2, or lit2) * c2.
struct RegOp {
  enum Kind {
    mul,      // R[dst] = R[l] * R[r]
    func,     // R[dst] = function r
    set_k,    // R[dst] = k
    add_k,    // R[dst] = R[dst] + k
    combine   // R[dst] = L comb g(R[r]) (+ k when plus_k)
  };
  // comb: set (g), neg (-g), add (L + g), sub (L - g), rsub (g - L), with
  // L = R[l];
  // form of g: r, a * r, a * (c * r).
  enum Comb { set, neg, add, sub, rsub };
  enum Form { plain, times_a, times_ac };
  Kind kind;
  int dst, l, r;
  Comb comb;
  Form form;
  bool plus_k;
  int slot;
  double lit, c;
  int slot2;
  double lit2, c2;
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

  // Registers: the state, a function value, the two drift components, then
  // powers, features and sums of several terms.
  static constexpr int kX1 = 0, kX2 = 1, kFn = 2, kB0 = 3, kB1 = 4, kFirstFree = 5;

  int p = 0;
  int max_depth = 0;  // deepest stack of any function
  std::vector<Instr> code;
  std::vector<int> fn_start;  // function f is code[fn_start[f] .. fn_start[f + 1])
  std::vector<Feature> features;
  std::vector<Term> terms;
  std::vector<Entry> entries;  // by coordinate, then by slot

  int n_regs = kFirstFree;
  std::vector<int> feature_reg;        // register of each feature, -1 for the constant 1
  std::vector<RegOp> feature_ops;      // fill the feature registers
  std::vector<RegOp> drift_ops;        // then the drift into kB0, kB1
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

// Evaluates one program for one parameter row, at one state or at a block of
// up to kBlock states. Its registers are made once, on the stack for
// programs of ordinary size, so no evaluation allocates.
class UserDriftEval {
 public:
  static constexpr int kBlock = 32;

  explicit UserDriftEval(const UserDrift& u, const double* theta = nullptr) : u_(u) {
    const std::size_t need =
        static_cast<std::size_t>(u.n_regs + u.max_depth) * kBlock + static_cast<std::size_t>(u.p) + 1;
    double* base = small_;
    if (need > kSmall) {
      large_.resize(need);
      base = large_.data();
    }
    reg_ = base;
    stack_ = reg_ + static_cast<std::size_t>(u.n_regs) * kBlock;
    th_ = stack_ + static_cast<std::size_t>(u.max_depth) * kBlock;
    th_[0] = 1.0;
    if (theta != nullptr) set_theta(theta);
  }
  UserDriftEval(const UserDriftEval&) = delete;
  UserDriftEval& operator=(const UserDriftEval&) = delete;

  void set_theta(const double* theta) {
    for (int k = 0; k < u_.p; ++k) th_[k + 1] = theta[k];
  }

  // The state registers of a block, to be filled before drift_block.
  double* x1() { return reg_ + UserDrift::kX1 * kBlock; }
  double* x2() { return reg_ + UserDrift::kX2 * kBlock; }

  // Drift at the N <= kBlock states in x1(), x2(); read it from b0(), b1().
  // Only the first m states are needed: the library's functions (exp, sin,
  // ...) are called for those, their value repeated into the others.
  template <int N>
  void drift_block(int m = N) {
    active_ = m;
    run<N>(u_.feature_ops);
    run<N>(u_.drift_ops);
  }
  const double* b0() const { return reg_ + UserDrift::kB0 * kBlock; }
  const double* b1() const { return reg_ + UserDrift::kB1 * kBlock; }

  void drift(double x1_, double x2_, double& b0_, double& b1_) {
    x1()[0] = x1_;
    x2()[0] = x2_;
    drift_block<1>();
    b0_ = b0()[0];
    b1_ = b1()[0];
  }

  // Basis at (x1, x2) into B, (p + 1) x 2 column-major; absent entries are 0.
  void basis(double x1_, double x2_, double* B) {
    x1()[0] = x1_;
    x2()[0] = x2_;
    run<1>(u_.feature_ops);
    const int K = u_.p + 1;
    for (int i = 0; i < 2 * K; ++i) B[i] = 0.0;
    const UserDrift::Term* t = u_.terms.data();
    for (const UserDrift::Entry& e : u_.entries) {
      double v = term_value(t[e.first]);
      for (int j = e.first + 1; j < e.last; ++j) v = v + term_value(t[j]);
      B[e.slot + e.eq * K] = v;
    }
  }

 private:
  static constexpr std::size_t kSmall = 512;

  double term_value(const UserDrift::Term& t) const {
    const int r = u_.feature_reg[t.feature];
    return r < 0 ? t.coef : t.coef * reg_[r * kBlock];
  }

  double* R(int r) { return reg_ + static_cast<std::size_t>(r) * kBlock; }

  template <int N>
  void run(const std::vector<RegOp>& ops) {
    for (const RegOp& op : ops) {
      double* d = R(op.dst);
      const double k = (op.slot2 >= 0 ? th_[op.slot2] : op.lit2) * op.c2;
      switch (op.kind) {
        case RegOp::mul: {
          const double* l = R(op.l);
          const double* r = R(op.r);
          for (int i = 0; i < N; ++i) d[i] = l[i] * r[i];
          break;
        }
        case RegOp::func: function<N>(op.r, d); break;
        case RegOp::set_k: for (int i = 0; i < N; ++i) d[i] = k; break;
        case RegOp::add_k: for (int i = 0; i < N; ++i) d[i] = d[i] + k; break;
        case RegOp::combine: {
          const double a = op.slot >= 0 ? th_[op.slot] : op.lit;
          const int code = ((static_cast<int>(op.comb) * 3 + static_cast<int>(op.form)) * 2 +
                            (op.plus_k ? 1 : 0)) * 2 + (op.l == op.dst ? 1 : 0);
          combine<N>(code, d, R(op.l), R(op.r), a, op.c, k);
          break;
        }
      }
    }
  }

  // One loop per kind of combination, so that each is a plain loop over the
  // block. In place (l == dst), the left operand is read through d.
  template <int N, int Code>
  static void combine_loop(double* __restrict d, const double* __restrict l,
                           const double* __restrict r, double a, double c, double k) {
    constexpr bool in_place = Code % 2 == 1;
    constexpr bool plus_k = (Code / 2) % 2 == 1;
    constexpr int form = (Code / 4) % 3;
    constexpr int comb = Code / 12;
    for (int i = 0; i < N; ++i) {
      const double x = r[i];
      const double g = form == RegOp::plain ? x : form == RegOp::times_a ? a * x : a * (c * x);
      double v;
      if (comb == RegOp::set) {
        v = g;
      } else if (comb == RegOp::neg) {
        v = -g;
      } else {
        const double left = in_place ? d[i] : l[i];
        v = comb == RegOp::add ? left + g : comb == RegOp::sub ? left - g : g - left;
      }
      d[i] = plus_k ? v + k : v;
    }
  }

  // Jumps to the loop of one combination code (60 of them).
  template <int N>
  static void combine(int code, double* d, const double* l, const double* r, double a, double c,
                      double k) {
#define KESOL_COMBINE(I) \
  case I:                \
    combine_loop<N, I>(d, l, r, a, c, k); \
    break;
    switch (code) {
      KESOL_COMBINE(0)
      KESOL_COMBINE(1)
      KESOL_COMBINE(2)
      KESOL_COMBINE(3)
      KESOL_COMBINE(4)
      KESOL_COMBINE(5)
      KESOL_COMBINE(6)
      KESOL_COMBINE(7)
      KESOL_COMBINE(8)
      KESOL_COMBINE(9)
      KESOL_COMBINE(10)
      KESOL_COMBINE(11)
      KESOL_COMBINE(12)
      KESOL_COMBINE(13)
      KESOL_COMBINE(14)
      KESOL_COMBINE(15)
      KESOL_COMBINE(16)
      KESOL_COMBINE(17)
      KESOL_COMBINE(18)
      KESOL_COMBINE(19)
      KESOL_COMBINE(20)
      KESOL_COMBINE(21)
      KESOL_COMBINE(22)
      KESOL_COMBINE(23)
      KESOL_COMBINE(24)
      KESOL_COMBINE(25)
      KESOL_COMBINE(26)
      KESOL_COMBINE(27)
      KESOL_COMBINE(28)
      KESOL_COMBINE(29)
      KESOL_COMBINE(30)
      KESOL_COMBINE(31)
      KESOL_COMBINE(32)
      KESOL_COMBINE(33)
      KESOL_COMBINE(34)
      KESOL_COMBINE(35)
      KESOL_COMBINE(36)
      KESOL_COMBINE(37)
      KESOL_COMBINE(38)
      KESOL_COMBINE(39)
      KESOL_COMBINE(40)
      KESOL_COMBINE(41)
      KESOL_COMBINE(42)
      KESOL_COMBINE(43)
      KESOL_COMBINE(44)
      KESOL_COMBINE(45)
      KESOL_COMBINE(46)
      KESOL_COMBINE(47)
      KESOL_COMBINE(48)
      KESOL_COMBINE(49)
      KESOL_COMBINE(50)
      KESOL_COMBINE(51)
      KESOL_COMBINE(52)
      KESOL_COMBINE(53)
      KESOL_COMBINE(54)
      KESOL_COMBINE(55)
      KESOL_COMBINE(56)
      KESOL_COMBINE(57)
      KESOL_COMBINE(58)
      KESOL_COMBINE(59)
      default:
        break;
    }
#undef KESOL_COMBINE
  }

  // Function fn of the state registers into out, one stack block per value.
  template <int N>
  void function(int fn, double* out) {
    const UserDrift::Instr* c = u_.code.data();
    const int n = active_ < N ? active_ : N;
    const double* x1v = R(UserDrift::kX1);
    const double* x2v = R(UserDrift::kX2);
    double* top = stack_ - kBlock;
    for (int k = u_.fn_start[fn]; k < u_.fn_start[fn + 1]; ++k) {
      const double v = c[k].value;
      switch (c[k].op) {
        case Op::x1: top += kBlock; for (int i = 0; i < N; ++i) top[i] = x1v[i]; break;
        case Op::x2: top += kBlock; for (int i = 0; i < N; ++i) top[i] = x2v[i]; break;
        case Op::constant: top += kBlock; for (int i = 0; i < N; ++i) top[i] = v; break;
        case Op::add: top = binary<N>(top, [](double l, double r) { return l + r; }); break;
        case Op::sub: top = binary<N>(top, [](double l, double r) { return l - r; }); break;
        case Op::mul: top = binary<N>(top, [](double l, double r) { return l * r; }); break;
        case Op::div: top = binary<N>(top, [](double l, double r) { return l / r; }); break;
        case Op::pow: {
          top -= kBlock;
          for (int i = 0; i < n; ++i) top[i] = std::pow(top[i], top[i + kBlock]);
          repeat_last<N>(top, n);
          break;
        }
        case Op::neg: unary<N>(top, [](double x) { return -x; }); break;
        case Op::exp: costly<N>(top, n, [](double x) { return std::exp(x); }); break;
        case Op::log: costly<N>(top, n, [](double x) { return std::log(x); }); break;
        case Op::sqrt: unary<N>(top, [](double x) { return std::sqrt(x); }); break;
        case Op::sin: costly<N>(top, n, [](double x) { return std::sin(x); }); break;
        case Op::cos: costly<N>(top, n, [](double x) { return std::cos(x); }); break;
        case Op::tanh: costly<N>(top, n, [](double x) { return std::tanh(x); }); break;
        case Op::abs: unary<N>(top, [](double x) { return std::fabs(x); }); break;
        case Op::ipow: {
          const int k = static_cast<int>(v);
          const int m = k < 0 ? -k : k;
          for (int i = 0; i < N; ++i) {
            double r = top[i];
            for (int j = 1; j < m; ++j) r = r * top[i];
            top[i] = m == 0 ? 1.0 : (k < 0 ? 1.0 / r : r);
          }
          break;
        }
      }
    }
    for (int i = 0; i < N; ++i) out[i] = stack_[i];
  }

  template <int N, class F>
  static void unary(double* top, F f) {
    for (int i = 0; i < N; ++i) top[i] = f(top[i]);
  }

  // A library function on the n states needed.
  template <int N, class F>
  static void costly(double* top, int n, F f) {
    for (int i = 0; i < n; ++i) top[i] = f(top[i]);
    repeat_last<N>(top, n);
  }

  template <int N>
  static void repeat_last(double* top, int n) {
    for (int i = n; i < N; ++i) top[i] = top[n - 1];
  }

  template <int N, class F>
  static double* binary(double* top, F f) {
    double* left = top - kBlock;
    for (int i = 0; i < N; ++i) left[i] = f(left[i], top[i]);
    return left;
  }

  const UserDrift& u_;
  int active_ = kBlock;  // states of the block that are needed
  double small_[kSmall];
  std::vector<double> large_;
  double* reg_ = nullptr;    // n_regs blocks
  double* stack_ = nullptr;  // max_depth blocks
  double* th_ = nullptr;     // (1, theta_1, ..., theta_p)
};

}  // namespace kesol

#endif
