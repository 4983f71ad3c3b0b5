// Evaluation of a user's drift: the drift at one state or at a block of
// states, and its basis (the derivative of the drift in its parameters).
#ifndef KESOL_UDRIFT_EVAL_H
#define KESOL_UDRIFT_EVAL_H

#include "udrift_ops.h"
#include "udrift_program.h"
#include "udrift_stack.h"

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

// Evaluates one program for one parameter row, at one state or at a block of
// up to kBlock states. Its registers are made once, on the stack for
// programs of ordinary size, so no evaluation allocates.
class UserDriftEval {
 public:
  static constexpr int kBlock = udrift::kBlock;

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
  // The drift is linear in theta, so this is its derivative in (1, theta).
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
        case RegOp::func:
          udrift::stack_function<N>(u_, op.r, R(UserDrift::kX1), R(UserDrift::kX2), stack_, active_, d);
          break;
        case RegOp::set_k: for (int i = 0; i < N; ++i) d[i] = k; break;
        case RegOp::add_k: for (int i = 0; i < N; ++i) d[i] = d[i] + k; break;
        case RegOp::combine: {
          const double a = op.slot >= 0 ? th_[op.slot] : op.lit;
          const int code = ((static_cast<int>(op.comb) * 3 + static_cast<int>(op.form)) * 2 +
                            (op.plus_k ? 1 : 0)) * 2 + (op.l == op.dst ? 1 : 0);
          udrift::combine<N>(code, d, R(op.l), R(op.r), a, op.c, k);
          break;
        }
      }
    }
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
