// The samplers' pulse: polls for a user interrupt and reports progress.
#ifndef KESOL_HEARTBEAT_H
#define KESOL_HEARTBEAT_H

#include "frame.h"
#include "sampler.h"

#include <chrono>

namespace kesol {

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
