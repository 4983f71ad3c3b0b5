#include "likelihood.h"
namespace kesol {
arma::mat Radon(arma::mat, arma::mat, double, double, double, std::string) {
  throw std::logic_error("Radon: not implemented yet");
}
double radon_rows(const arma::mat&, arma::uword, arma::uword, const double*, Model, double,
                  double, double) {
  throw std::logic_error("radon_rows: not implemented yet");
}
}  // namespace kesol
