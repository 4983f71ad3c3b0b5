// The register operations of a user's drift program (udrift_registers.cpp).
#ifndef KESOL_UDRIFT_REGISTERS_H
#define KESOL_UDRIFT_REGISTERS_H

#include "udrift_program.h"

namespace kesol {

// Fills the registers and operations of a checked program.
void build_registers(UserDrift& u);

}  // namespace kesol

#endif
