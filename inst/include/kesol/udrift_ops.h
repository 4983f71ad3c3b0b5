// The loops of the register operations of a user's drift over a block of
// states, one plain loop per kind of combination.
#ifndef KESOL_UDRIFT_OPS_H
#define KESOL_UDRIFT_OPS_H

#include "udrift_program.h"

namespace kesol {
namespace udrift {

// One loop per kind of combination, so that each is a plain loop over the
// block. In place (l == dst), the left operand is read through d.
template <int N, int Code>
inline void combine_loop(double* __restrict d, const double* __restrict l,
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
inline void combine(int code, double* d, const double* l, const double* r, double a, double c,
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

}  // namespace udrift
}  // namespace kesol

#endif
