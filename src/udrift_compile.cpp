// A user's drift program: its checks and its assembly from the flat vectors
// the R interface sends.
#include "udrift_program.h"
#include "udrift_registers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kesol {

namespace {

// Every rejection below goes through here, so all messages share one prefix; being noreturn, it
// lets the checks after a call rely on the condition having held.
[[noreturn]] void refuse(const std::string& msg) {
  throw std::invalid_argument("drift program: " + msg);
}

// Stack depth reached by one function; refuses code that underflows, ends
// with other than one value or goes deeper than kMaxDepth.
int checked_depth(const std::vector<UserDrift::Instr>& code, int from, int to, int fn) {
  // Simulates only the stack height, not the values. For x1, constant, mul the depth runs 1, 2, 1,
  // so the function is accepted with a deepest level of 2.
  int depth = 0, deepest = 0;
  const std::string where = "function " + std::to_string(fn + 1) + ": ";
  for (int i = from; i < to; ++i) {
    const int op = static_cast<int>(code[i].op);
    // The codes were cast from plain integers without a check, so the range is tested here; this
    // relies on x1 being the first and ipow the last enumerator of Op.
    if (op < static_cast<int>(Op::x1) || op > static_cast<int>(Op::ipow)) {
      refuse(where + "unknown operation " + std::to_string(op));
    }
    const Op o = code[i].op;
    int needs = 0, change = 0;
    // Loads push one value and two-operand operations replace two values by one; everything else,
    // ipow included, replaces the top value and leaves the depth alone.
    if (o == Op::x1 || o == Op::x2 || o == Op::constant) {
      change = 1;
    } else if (o == Op::add || o == Op::sub || o == Op::mul || o == Op::div || o == Op::pow) {
      needs = 2;
      change = -1;
    } else {
      needs = 1;
    }
    if (depth < needs) refuse(where + "an operation lacks its operands");
    // The test is written as a negated acceptance so that NaN, for which every comparison is
    // false, is refused too. -3 passes, 2.5 and 1025 do not.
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

}  // namespace

// Builds the program in stages, each checked against the ones before it: functions, then the
// features that name them, then the terms that name features. The register code is derived last,
// and the caller gets the result as const.
std::shared_ptr<const UserDrift> make_user_drift(const UserDriftInput& in) {
  auto u = std::make_shared<UserDrift>();
  if (in.p < 1) refuse("at least one parameter is needed");
  u->p = in.p;

  // Functions of the state.
  if (in.code_op.size() != in.code_value.size()) refuse("operations and values differ in length");
  for (std::size_t i = 0; i < in.code_op.size(); ++i) {
    u->code.push_back({static_cast<Op>(in.code_op[i]), in.code_value[i]});
  }
  // Holds one offset more than there are functions, so function f occupies the range from
  // fn_start[f] up to but excluding fn_start[f + 1]. Lengths 3 and 2 give 0, 3, 5.
  u->fn_start.push_back(0);
  for (int len : in.fn_length) {
    if (len < 1) refuse("a function has no code");
    u->fn_start.push_back(u->fn_start.back() + len);
  }
  // This has to hold before checked_depth runs, since that indexes the code by these offsets
  // without a bounds check.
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
    // -1 marks a feature that is a bare monomial with no function factor.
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
    // Fetched anew for each term, because push_back may move the entries and leave an older
    // pointer dangling.
    UserDrift::Entry* last = u->entries.empty() ? nullptr : &u->entries.back();
    // A term with the same coordinate and slot as its predecessor extends that entry's half-open
    // range. Terms at (0,1), (0,1), (0,3), (1,0) give the ranges [0,2), [2,3) and [3,4).
    if (last != nullptr && last->eq == eq && last->slot == slot) {
      last->last = t + 1;
    } else {
      // Strict ordering also keeps each coordinate and slot pair to one entry: (0,1), (0,2), (0,1)
      // is refused rather than opening a second entry for (0,1).
      if (last != nullptr && (eq < last->eq || (eq == last->eq && slot <= last->slot))) {
        refuse("terms must come by coordinate, then by slot");
      }
      u->entries.push_back({eq, slot, t, t + 1});
    }
    u->terms.push_back({in.term_coef[i], f});
  }
  // Indexed by slot, hence p + 1 places. Slot 0 carries the fixed factor 1 instead of a parameter,
  // so the loop below starts at 1.
  std::vector<bool> used(static_cast<std::size_t>(in.p) + 1, false);
  for (const UserDrift::Entry& e : u->entries) used[e.slot] = true;
  for (int k = 1; k <= in.p; ++k) {
    if (!used[k]) refuse("parameter " + std::to_string(k) + " appears in no term");
  }
  // Must come after all the checks, as it uses the feature and term indices directly to look up
  // registers.
  build_registers(*u);
  return u;
}

// A user program takes precedence over the built-in id; the inner call is the overload for that
// id, not a recursion.
int param_count(const DriftSpec& d) { return d.user ? d.user->p : param_count(d.id); }

}  // namespace kesol
