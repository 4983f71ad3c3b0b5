// A user's drift as the small program the R interface compiles it into:
// stack code for the functions of the state, features and terms of the basis,
// and the straight-line register operations they are turned into
// (src/udrift_compile.cpp, src/udrift_registers.cpp).
#ifndef KESOL_UDRIFT_PROGRAM_H
#define KESOL_UDRIFT_PROGRAM_H

#include "drift_models.h"
#include "kesol_arma.h"

#include <memory>
#include <vector>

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

}  // namespace kesol

#endif
