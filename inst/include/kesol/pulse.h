// The pulse of a long computation outside the samplers: work is counted as it
// is done, and about every 10 ms of it a check runs (the entry points poll R
// for an interrupt or a time limit there, and the check throws to stop).
#ifndef KESOL_PULSE_H
#define KESOL_PULSE_H

#include <chrono>
#include <functional>
#include <utility>

namespace kesol {

class Pulse {
 public:
  Pulse() = default;
  explicit Pulse(std::function<void()> check)
      : check_(std::move(check)), last_(clock::now()) {}

  // `work` units done since the last call (elements drawn, multiplications);
  // the clock is read once per 2^16 units, so a beat costs an addition.
  void beat(double work = 1) {
    if (!check_) return;
    work_ += work;
    if (work_ < 65536.0) return;
    work_ = 0;
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(10)) return;
    last_ = now;
    check_();
  }

 private:
  using clock = std::chrono::steady_clock;
  std::function<void()> check_;
  clock::time_point last_{};
  double work_ = 0;
};

}  // namespace kesol

#endif
