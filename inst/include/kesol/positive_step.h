// Euler steps of a square-root diffusion that keep its coordinates from
// going below 0, where the square root would not be defined.
//  - none: plain Euler steps (a coordinate may go below 0 and the next step
//    is then not a number).
//  - truncated (full truncation): the drift and the square root are taken at
//    the positive part max(x, 0) of the state; the state itself goes on from
//    where the step took it, and the path reported is its positive part.
//  - reflected: the state after each step is |x|, the drift and the square
//    root are taken at the state.
#ifndef KESOL_POSITIVE_STEP_H
#define KESOL_POSITIVE_STEP_H

#include <algorithm>
#include <cmath>

namespace kesol {

enum class PositiveScheme { none, truncated, reflected };

// The point where a step's drift and diffusion are evaluated.
inline double coefficient_point(double x, PositiveScheme s) {
  return s == PositiveScheme::truncated ? std::max(x, 0.0) : x;
}

// The state after a step that arrives at `x`.
inline double after_step(double x, PositiveScheme s) {
  return s == PositiveScheme::reflected ? std::fabs(x) : x;
}

// The value reported for a state `x`.
inline double reported(double x, PositiveScheme s) {
  return s == PositiveScheme::truncated ? std::max(x, 0.0) : x;
}

}  // namespace kesol

#endif
