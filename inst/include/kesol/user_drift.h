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

#include "udrift_eval.h"     // evaluation of the drift and its basis
#include "udrift_program.h"  // the compiled program

#endif
