// P-square quantile estimates and Welford's running moments.
//
// Each estimator keeps five markers: heights q_0..q_4 at positions n_0..n_4
// among the values seen so far, the desired positions being
// 1 + (N - 1) * (0, p/2, p, (1+p)/2, 1) after N values. A new value moves the
// positions of the markers above it by one; a middle marker whose position is
// a unit or more from where it should be moves one step toward it, and its
// height follows the piecewise-parabolic fit through it and its neighbours
// (linear when the parabola would leave the neighbours' range).
#include "num_quantile_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesol {

namespace {

constexpr int kMarkers = 5;
constexpr int kState = 2 * kMarkers;

// The p-quantile of sorted values v[0..m-1], interpolating between order
// statistics at position (m - 1) p.
double sorted_quantile(const double* v, int m, double p) {
  const double h = (m - 1) * p;
  const int lo = static_cast<int>(std::floor(h));
  const int hi = std::min(lo + 1, m - 1);
  return v[lo] + (h - lo) * (v[hi] - v[lo]);
}

double desired_share(int i, double p) {
  switch (i) {
    case 0: return 0.0;
    case 1: return p / 2;
    case 2: return p;
    case 3: return (1 + p) / 2;
    default: return 1.0;
  }
}

}  // namespace

QuantileSketch::QuantileSketch(arma::uword k, std::vector<double> probs)
    : k_(k), probs_(std::move(probs)), mean_(k, arma::fill::zeros), m2_(k, arma::fill::zeros),
      state_(k * probs_.size() * kState, 0.0), first_(k * kMarkers, 0.0) {}

void QuantileSketch::add(const double* x) {
  ++count_;
  const double n = static_cast<double>(count_);
  for (arma::uword j = 0; j < k_; ++j) {
    const double d = x[j] - mean_[j];
    mean_[j] += d / n;
    m2_[j] += d * (x[j] - mean_[j]);
  }
  if (probs_.empty()) return;
  if (count_ <= kMarkers) {
    for (arma::uword j = 0; j < k_; ++j) first_[j * kMarkers + count_ - 1] = x[j];
    if (count_ < kMarkers) return;
    // Five values: the markers start at them, sorted, at positions 1..5.
    for (arma::uword j = 0; j < k_; ++j) {
      double* v = &first_[j * kMarkers];
      std::sort(v, v + kMarkers);
      for (std::size_t c = 0; c < probs_.size(); ++c) {
        double* s = &state_[(j * probs_.size() + c) * kState];
        for (int i = 0; i < kMarkers; ++i) {
          s[i] = v[i];
          s[kMarkers + i] = i + 1;
        }
      }
    }
    first_.clear();
    first_.shrink_to_fit();
    return;
  }
  for (arma::uword j = 0; j < k_; ++j) {
    for (std::size_t c = 0; c < probs_.size(); ++c) {
      double* s = &state_[(j * probs_.size() + c) * kState];
      const double p = probs_[c];
      add_to_marker(s, s + kMarkers, p / 2, p, (1 + p) / 2, x[j]);
    }
  }
}

void QuantileSketch::add_to_marker(double* q, double* n, double dp1, double dp2, double dp3,
                                   double x) const {
  int k;
  if (x < q[0]) {
    q[0] = x;
    k = 0;
  } else if (x >= q[4]) {
    q[4] = x;
    k = 3;
  } else {
    k = 0;
    while (k < 3 && x >= q[k + 1]) ++k;
  }
  for (int i = k + 1; i < kMarkers; ++i) n[i] += 1;
  const double last = static_cast<double>(count_) - 1;
  const double want[3] = {1 + last * dp1, 1 + last * dp2, 1 + last * dp3};
  for (int i = 1; i <= 3; ++i) {
    const double d = want[i - 1] - n[i];
    if ((d >= 1 && n[i + 1] - n[i] > 1) || (d <= -1 && n[i - 1] - n[i] < -1)) {
      const double s = d > 0 ? 1.0 : -1.0;
      const double parabolic =
          q[i] + s / (n[i + 1] - n[i - 1]) *
                     ((n[i] - n[i - 1] + s) * (q[i + 1] - q[i]) / (n[i + 1] - n[i]) +
                      (n[i + 1] - n[i] - s) * (q[i] - q[i - 1]) / (n[i] - n[i - 1]));
      if (q[i - 1] < parabolic && parabolic < q[i + 1]) {
        q[i] = parabolic;
      } else {
        const int o = i + static_cast<int>(s);
        q[i] = q[i] + s * (q[o] - q[i]) / (n[o] - n[i]);
      }
      n[i] += s;
    }
  }
}

arma::vec QuantileSketch::sd() const {
  arma::vec out(k_);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (arma::uword j = 0; j < k_; ++j) {
    out[j] = count_ >= 2 ? std::sqrt(m2_[j] / static_cast<double>(count_ - 1)) : nan;
  }
  return out;
}

arma::mat QuantileSketch::markers() const {
  const arma::uword np = probs_.size();
  arma::mat out(k_, kMarkers * np);
  if (count_ < kMarkers) {
    out.fill(std::numeric_limits<double>::quiet_NaN());
    if (count_ == 0) return out;
    const int m = static_cast<int>(count_);
    for (arma::uword j = 0; j < k_; ++j) {
      double v[kMarkers];
      std::copy(&first_[j * kMarkers], &first_[j * kMarkers] + m, v);
      std::sort(v, v + m);
      for (arma::uword c = 0; c < np; ++c) {
        for (int i = 0; i < kMarkers; ++i) {
          out(j, c * kMarkers + i) = sorted_quantile(v, m, desired_share(i, probs_[c]));
        }
      }
    }
    return out;
  }
  for (arma::uword j = 0; j < k_; ++j) {
    for (arma::uword c = 0; c < np; ++c) {
      const double* s = &state_[(j * np + c) * kState];
      for (int i = 0; i < kMarkers; ++i) out(j, c * kMarkers + i) = s[i];
    }
  }
  return out;
}

}  // namespace kesol
