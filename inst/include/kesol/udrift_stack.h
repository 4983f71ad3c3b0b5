// The stack code of a user's drift: the functions of the state, evaluated
// over a block of states, one stack block per stack entry.
#ifndef KESOL_UDRIFT_STACK_H
#define KESOL_UDRIFT_STACK_H

#include "udrift_program.h"

#include <cmath>

namespace kesol {
namespace udrift {

// States in one block of an evaluation.
constexpr int kBlock = 32;

template <int N, class F>
inline void unary(double* top, F f) {
  for (int i = 0; i < N; ++i) top[i] = f(top[i]);
}

// The last needed value into the rest of the block.
template <int N>
inline void repeat_last(double* top, int n) {
  for (int i = n; i < N; ++i) top[i] = top[n - 1];
}

// A library function on the n states needed.
template <int N, class F>
inline void costly(double* top, int n, F f) {
  for (int i = 0; i < n; ++i) top[i] = f(top[i]);
  repeat_last<N>(top, n);
}

template <int N, class F>
inline double* binary(double* top, F f) {
  double* left = top - kBlock;
  for (int i = 0; i < N; ++i) left[i] = f(left[i], top[i]);
  return left;
}

// Function fn of the state registers x1v, x2v into out: the stack code run
// on one stack block (kBlock values) per stack entry. Only the first
// `active` states are needed: the library's functions (exp, sin, ...) are
// called for those, their value repeated into the others.
template <int N>
void stack_function(const UserDrift& u, int fn, const double* x1v, const double* x2v,
                    double* stack, int active, double* out) {
  const UserDrift::Instr* c = u.code.data();
  const int n = active < N ? active : N;
  double* top = stack - kBlock;
  for (int k = u.fn_start[fn]; k < u.fn_start[fn + 1]; ++k) {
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
  for (int i = 0; i < N; ++i) out[i] = stack[i];
}

}  // namespace udrift
}  // namespace kesol

#endif
