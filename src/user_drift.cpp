// A user's drift program: its checks and its assembly from flat vectors.
#include "user_drift.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kesol {

namespace {

[[noreturn]] void refuse(const std::string& msg) {
  throw std::invalid_argument("drift program: " + msg);
}

// Stack depth reached by one function; refuses code that underflows, ends
// with other than one value or goes deeper than kMaxDepth.
int checked_depth(const std::vector<UserDrift::Instr>& code, int from, int to, int fn) {
  int depth = 0, deepest = 0;
  const std::string where = "function " + std::to_string(fn + 1) + ": ";
  for (int i = from; i < to; ++i) {
    const int op = static_cast<int>(code[i].op);
    if (op < static_cast<int>(Op::x1) || op > static_cast<int>(Op::ipow)) {
      refuse(where + "unknown operation " + std::to_string(op));
    }
    const Op o = code[i].op;
    int needs = 0, change = 0;
    if (o == Op::x1 || o == Op::x2 || o == Op::constant) {
      change = 1;
    } else if (o == Op::add || o == Op::sub || o == Op::mul || o == Op::div || o == Op::pow) {
      needs = 2;
      change = -1;
    } else {
      needs = 1;
    }
    if (depth < needs) refuse(where + "an operation lacks its operands");
    if (o == Op::ipow && !(std::fabs(code[i].value) <= 1024 && code[i].value == std::floor(code[i].value))) {
      refuse(where + "a whole power must be a whole number up to 1024 in size");
    }
    depth += change;
    deepest = std::max(deepest, depth);
  }
  if (depth != 1) refuse(where + "the code must leave exactly one value");
  if (deepest > kMaxDepth) refuse(where + "nested too deeply");
  return deepest;
}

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

// The register operations: powers and features first, then per coordinate
// the entries in slot order. Every form used gives the numbers of
// b_d = sum_k theta_k (sum_t coef_t F_t) taken literally, since x * 1 = x,
// x * (-1) = -x and b + (-x) = b - x hold exactly.
void build_registers(UserDrift& u) {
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

std::shared_ptr<const UserDrift> make_user_drift(const UserDriftInput& in) {
  auto u = std::make_shared<UserDrift>();
  if (in.p < 1) refuse("at least one parameter is needed");
  u->p = in.p;

  // Functions of the state.
  if (in.code_op.size() != in.code_value.size()) refuse("operations and values differ in length");
  for (std::size_t i = 0; i < in.code_op.size(); ++i) {
    u->code.push_back({static_cast<Op>(in.code_op[i]), in.code_value[i]});
  }
  u->fn_start.push_back(0);
  for (int len : in.fn_length) {
    if (len < 1) refuse("a function has no code");
    u->fn_start.push_back(u->fn_start.back() + len);
  }
  if (static_cast<std::size_t>(u->fn_start.back()) != u->code.size()) {
    refuse("function lengths do not add up to the code");
  }
  const int n_fn = static_cast<int>(in.fn_length.size());
  for (int f = 0; f < n_fn; ++f) {
    u->max_depth = std::max(u->max_depth, checked_depth(u->code, u->fn_start[f], u->fn_start[f + 1], f));
  }

  // Features.
  const std::size_t nf = in.feature_pow1.size();
  if (in.feature_pow2.size() != nf || in.feature_fn.size() != nf) {
    refuse("feature vectors differ in length");
  }
  for (std::size_t f = 0; f < nf; ++f) {
    const int a = in.feature_pow1[f], b = in.feature_pow2[f], fn = in.feature_fn[f];
    if (a < 0 || b < 0 || a > kMaxPower || b > kMaxPower) {
      refuse("a power of a coordinate must lie in 0 .. " + std::to_string(kMaxPower));
    }
    if (fn < -1 || fn >= n_fn) refuse("a feature names no function");
    u->features.push_back({a, b, fn});
  }

  // Terms, grouped into basis entries; the order is coordinate, then slot.
  const std::size_t nt = in.term_eq.size();
  if (in.term_slot.size() != nt || in.term_feature.size() != nt || in.term_coef.size() != nt) {
    refuse("term vectors differ in length");
  }
  for (std::size_t i = 0; i < nt; ++i) {
    const int eq = in.term_eq[i], slot = in.term_slot[i], f = in.term_feature[i];
    if (eq < 0 || eq > 1) refuse("a term's coordinate must be 0 or 1");
    if (slot < 0 || slot > in.p) refuse("a term's slot must lie in 0 .. p");
    if (f < 0 || static_cast<std::size_t>(f) >= nf) refuse("a term names no feature");
    if (!std::isfinite(in.term_coef[i])) refuse("a coefficient is not finite");
    const int t = static_cast<int>(i);
    UserDrift::Entry* last = u->entries.empty() ? nullptr : &u->entries.back();
    if (last != nullptr && last->eq == eq && last->slot == slot) {
      last->last = t + 1;
    } else {
      if (last != nullptr && (eq < last->eq || (eq == last->eq && slot <= last->slot))) {
        refuse("terms must come by coordinate, then by slot");
      }
      u->entries.push_back({eq, slot, t, t + 1});
    }
    u->terms.push_back({in.term_coef[i], f});
  }
  std::vector<bool> used(static_cast<std::size_t>(in.p) + 1, false);
  for (const UserDrift::Entry& e : u->entries) used[e.slot] = true;
  for (int k = 1; k <= in.p; ++k) {
    if (!used[k]) refuse("parameter " + std::to_string(k) + " appears in no term");
  }
  build_registers(*u);
  return u;
}

int param_count(const DriftSpec& d) { return d.user ? d.user->p : param_count(d.id); }

}  // namespace kesol
