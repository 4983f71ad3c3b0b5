// How a sampler run reports and stops: what the caller asks of it
// (RunControl) and the pulse that polls for an interrupt and ticks progress.
#ifndef KESOL_ENGINE_CONTROL_H
#define KESOL_ENGINE_CONTROL_H

#include "frame.h"

#include <chrono>
#include <functional>

namespace kesol {

// What a run keeps and how it reports. Estfun's standard policy
// (keep_step == 0) is: everything when numIter <= 10000, otherwise every 10th
// entry and at most 9999 of them. A positive keep_step keeps every
// keep_step-th state and iteration record (indices 0, k, 2k, ...) without a
// cap. `tick`, when set, is called now and then with the number of
// iterations done so far.
struct RunControl {
  int keep_step = 0;
  std::function<void(int)> tick;
};

// Stops promptly on a user interrupt and reports progress, looking at the
// clock only; the cost per iteration is one clock read.
class Heartbeat {
 public:
  explicit Heartbeat(const RunControl& c) : control_(c), last_(clock::now()) {}
  void beat(int done) {
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(5)) return;
    last_ = now;
    check_interrupt();
    if (control_.tick) control_.tick(done);
  }
  void finish(int done) const {
    if (control_.tick) control_.tick(done);
  }

 private:
  using clock = std::chrono::steady_clock;
  const RunControl& control_;
  clock::time_point last_;
};

}  // namespace kesol

#endif
