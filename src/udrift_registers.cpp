// The register operations of a user's drift program: the straight-line code
// that evaluates its features and its drift over a block of states.
#include "udrift_registers.h"

#include <algorithm>
#include <vector>

namespace kesol {

namespace {

// One summand of a register's sum: a constant k = a * c, or g(R[reg]) with a
// sign, g one of the forms of RegOp.
struct Summand {
  bool constant;
  int reg;
  bool minus;
  RegOp::Form form;
  int slot;  // of a, or -1 for the literal
  double lit, c;
};

// Operations that leave sum_j s_j, added from the left, in register dst.
// A constant after a register summand is folded into its operation, and a
// plain first summand becomes the left operand of the second.
void emit_sum(std::vector<RegOp>& ops, int dst, const std::vector<Summand>& sum) {
  auto k_of = [](const Summand& x, RegOp& op) {
    op.slot2 = x.slot;
    op.lit2 = x.lit;
    op.c2 = x.c;
  };
  auto blank = [dst]() {
    return RegOp{RegOp::combine, dst, dst, dst, RegOp::set, RegOp::plain, false, -1, 0, 0, -1, 0, 0};
  };
  if (sum.empty()) {
    RegOp op = blank();
    op.kind = RegOp::set_k;  // k = 0 * 0
    ops.push_back(op);
    return;
  }
  std::size_t j = 0;
  bool open = false;  // the last operation may still take a constant
  while (j < sum.size()) {
    const Summand& x = sum[j];
    const bool first = j == 0;
    RegOp op = blank();
    if (x.constant) {
      if (open) {
        ops.back().plus_k = true;
        k_of(x, ops.back());
        open = false;
      } else {
        op.kind = first ? RegOp::set_k : RegOp::add_k;
        k_of(x, op);
        ops.push_back(op);
      }
      ++j;
      continue;
    }
    op.r = x.reg;
    op.form = x.form;
    op.slot = x.slot;
    op.lit = x.lit;
    op.c = x.c;
    if (first) {
      // A plain first summand, +-R1, is the left operand of the second:
      // R1 + g, R1 - g, and (-R1) + g taken as g - R1, which is the same
      // number.
      const bool plain = x.form == RegOp::plain;
      const bool next = j + 1 < sum.size() && !sum[j + 1].constant;
      if (plain && next && !(x.minus && sum[j + 1].minus)) {
        const Summand& y = sum[j + 1];
        op.l = x.reg;
        op.r = y.reg;
        op.form = y.form;
        op.slot = y.slot;
        op.lit = y.lit;
        op.c = y.c;
        op.comb = x.minus ? RegOp::rsub : y.minus ? RegOp::sub : RegOp::add;
        ++j;
      } else {
        op.comb = x.minus ? RegOp::neg : RegOp::set;
      }
    } else {
      op.comb = x.minus ? RegOp::sub : RegOp::add;
    }
    ops.push_back(op);
    open = true;
    ++j;
  }
}

// The feature registers: the powers of each coordinate once, then each
// feature's monomial times its function.
void build_features(UserDrift& u) {
  auto mul = [](int dst, int l, int r) {
    return RegOp{RegOp::mul, dst, l, r, RegOp::set, RegOp::plain, false, -1, 0, 0, -1, 0, 0};
  };
  auto func = [](int dst, int fn) {
    return RegOp{RegOp::func, dst, dst, fn, RegOp::set, RegOp::plain, false, -1, 0, 0, -1, 0, 0};
  };
  int max1 = 0, max2 = 0;
  for (const UserDrift::Feature& f : u.features) {
    max1 = std::max(max1, f.pow1);
    max2 = std::max(max2, f.pow2);
  }
  std::vector<int> pow_reg[2];
  pow_reg[0].assign(static_cast<std::size_t>(max1) + 1, -1);
  pow_reg[1].assign(static_cast<std::size_t>(max2) + 1, -1);
  for (int d = 0; d < 2; ++d) {
    const int top = d == 0 ? max1 : max2;
    const int base = d == 0 ? UserDrift::kX1 : UserDrift::kX2;
    if (top >= 1) pow_reg[d][1] = base;
    for (int k = 2; k <= top; ++k) {
      const int r = u.n_regs++;
      u.feature_ops.push_back(mul(r, pow_reg[d][k - 1], base));
      pow_reg[d][k] = r;
    }
  }
  for (const UserDrift::Feature& f : u.features) {
    int mono = -1;  // -1: the monomial is 1
    if (f.pow1 > 0 && f.pow2 > 0) {
      mono = u.n_regs++;
      u.feature_ops.push_back(mul(mono, pow_reg[0][f.pow1], pow_reg[1][f.pow2]));
    } else if (f.pow1 > 0) {
      mono = pow_reg[0][f.pow1];
    } else if (f.pow2 > 0) {
      mono = pow_reg[1][f.pow2];
    }
    if (f.fn < 0) {
      u.feature_reg.push_back(mono);
      continue;
    }
    const int r = u.n_regs++;
    if (mono < 0) {
      u.feature_ops.push_back(func(r, f.fn));
    } else {
      u.feature_ops.push_back(func(UserDrift::kFn, f.fn));
      u.feature_ops.push_back(mul(r, mono, UserDrift::kFn));
    }
    u.feature_reg.push_back(r);
  }
}

// The drift registers: per coordinate the entries in slot order, each theta_s
// times its sum of terms.
void build_drift(UserDrift& u) {
  const UserDrift::Term* t = u.terms.data();
  // A term coef * F as a summand of an entry's sum.
  auto term_summand = [&](const UserDrift::Term& x) {
    const int r = u.feature_reg[x.feature];
    if (r < 0) return Summand{true, -1, false, RegOp::plain, -1, 1.0, x.coef};
    if (x.coef == 1.0 || x.coef == -1.0) {
      return Summand{false, r, x.coef < 0, RegOp::plain, -1, 0, 0};
    }
    return Summand{false, r, false, RegOp::times_a, -1, x.coef, 0};
  };
  for (int d = 0; d < 2; ++d) {
    std::vector<Summand> sum;
    for (const UserDrift::Entry& e : u.entries) {
      if (e.eq != d) continue;
      const int s = e.slot;
      Summand v{};
      if (e.last - e.first == 1) {
        v = term_summand(t[e.first]);
      } else {
        // A sum of several terms gets a register of its own.
        const int r = u.n_regs++;
        std::vector<Summand> inner;
        for (int j = e.first; j < e.last; ++j) inner.push_back(term_summand(t[j]));
        emit_sum(u.drift_ops, r, inner);
        v = Summand{false, r, false, RegOp::plain, -1, 0, 0};
      }
      // theta_s times the entry's value (theta_0 = 1).
      if (v.constant) {
        v.slot = s;
      } else if (s > 0 && v.form == RegOp::times_a) {  // theta_s * (coef * F)
        v.form = RegOp::times_ac;
        v.c = v.lit;
        v.slot = s;
      } else if (s > 0) {  // theta_s * (+-F)
        v.form = RegOp::times_a;
        v.slot = s;
      }
      sum.push_back(v);
    }
    emit_sum(u.drift_ops, d == 0 ? UserDrift::kB0 : UserDrift::kB1, sum);
  }
}

}  // namespace

// The register operations: powers and features first, then per coordinate
// the entries in slot order. Every form used gives the numbers of
// b_d = sum_k theta_k (sum_t coef_t F_t) taken literally, since x * 1 = x,
// x * (-1) = -x and b + (-x) = b - x hold exactly.
void build_registers(UserDrift& u) {
  build_features(u);
  build_drift(u);
}

}  // namespace kesol
