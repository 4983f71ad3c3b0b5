#include "sampler.h"
namespace kesol {
KESOL maincode(arma::mat, double, arma::mat, int, int, arma::mat, arma::mat, arma::mat,
               arma::mat, arma::mat, std::string, arma::mat, arma::mat, arma::mat, int,
               double, double, double, double, const RunControl&) {
  throw std::logic_error("Estfun: not implemented yet");
}
}  // namespace kesol
