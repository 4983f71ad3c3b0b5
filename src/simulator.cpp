/*
 * Defines simulate_path, which throws std::logic_error on every call, and invComp, which returns
 * its argument unchanged.
 */
#include "simulator.h"
namespace kesol {
arma::mat simulate_path(double, int, const arma::mat&, double, const arma::mat&,
                        const arma::cx_mat&, double, std::string) {
  throw std::logic_error("DiffSim: not implemented yet");
}
arma::cx_mat invComp(arma::cx_mat A) { return A; }
}  // namespace kesol
