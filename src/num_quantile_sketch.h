// Running summaries of many values in fixed memory: the mean and standard
// deviation (Welford's updates) and quantile estimates by the P-square
// algorithm (Jain and Chlamtac, 1985), five markers per probability.
#ifndef KESOL_QUANTILE_SKETCH_H
#define KESOL_QUANTILE_SKETCH_H

#include "kesol_arma.h"

#include <vector>

namespace kesol {

// Summaries of `k` quantities seen together (one value of each per call of
// add()), for the probabilities `probs`.
class QuantileSketch {
 public:
  QuantileSketch(arma::uword k, std::vector<double> probs);

  // One value of each quantity: x[0], ..., x[k - 1].
  void add(const double* x);

  arma::uword count() const { return count_; }
  // Means and standard deviations (divisor count - 1; NaN below 2 values).
  arma::vec mean() const { return mean_; }
  arma::vec sd() const;
  // The markers of every quantity, k x (5 * probs): for probability p the
  // heights at the probabilities 0, p / 2, p, (1 + p) / 2 and 1, the third
  // being the estimate of the p-quantile. Below five values they are the
  // exact quantiles (linear interpolation between order statistics).
  arma::mat markers() const;

 private:
  void add_to_marker(double* q, double* n, double dp_half_low, double p, double dp_half_high,
                     double x) const;

  arma::uword k_;
  std::vector<double> probs_;
  arma::uword count_ = 0;
  arma::vec mean_, m2_;
  // Per quantity and probability: 5 heights, then 5 positions (1-based).
  std::vector<double> state_;
  std::vector<double> first_;  // the first values, k x 5, until there are five
};

}  // namespace kesol

#endif
