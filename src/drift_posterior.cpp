#include "drift_posterior.h"
namespace kesol {
arma::mat PostDistDrift(arma::mat, double, double, double, int, std::string) {
  throw std::logic_error("PostDistDrift: not implemented yet");
}
}  // namespace kesol
