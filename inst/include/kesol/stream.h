// Random streams of the sampler's units of work: a xoshiro256++ generator
// per unit, its state made by splitmix64 from a key (the chain's seed, the
// iteration, the unit), so that a unit's draws depend on nothing but its
// key: not on the number of threads, nor on which thread runs it, nor when.
#ifndef KESOL_STREAM_H
#define KESOL_STREAM_H

#include <atomic>
#include <cstdint>
#include <vector>

namespace kesol {

// A record of the streams made while a log is open (for the tests: that no
// two units of work draw from the same stream): the key, and the first word
// of the state made from it. Closed, it costs a stream one relaxed load.
struct StreamLogEntry {
  std::uint64_t seed, iter, unit, word;
};
extern std::atomic<bool> stream_log_open;
void stream_log_note(const StreamLogEntry& e);
// Opens an empty log; closing it returns what it noted, in no set order.
void stream_log_start();
std::vector<StreamLogEntry> stream_log_stop();

// splitmix64's output function: a bijective mix of 64 bits.
inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class RandomStream {
 public:
  // The stream of unit `unit` in iteration `iter` of the chain seeded `seed`.
  RandomStream(std::uint64_t seed, std::uint64_t iter, std::uint64_t unit) {
    std::uint64_t z = mix64(seed + 0x9e3779b97f4a7c15ULL);
    z = mix64(z ^ mix64(iter + 0x632be59bd9b4e019ULL));
    z = mix64(z ^ mix64(unit + 0x8cb92ba72f3d8dd7ULL));
    // splitmix64 from z fills the state (never all zero: splitmix64's
    // outputs of four successive counters are not all zero).
    for (std::uint64_t& w : s_) {
      z += 0x9e3779b97f4a7c15ULL;
      w = mix64(z);
    }
    if (stream_log_open.load(std::memory_order_relaxed)) {
      stream_log_note(StreamLogEntry{seed, iter, unit, s_[0]});
    }
  }

  std::uint64_t next() {
    const std::uint64_t out = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }

  // A uniform on the open interval (0, 1): the 53 high bits, centred in
  // their cell of width 2^-53.
  double next01() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// The stream the draws of the running thread come from; null: R's generator
// (Estfun, the simulations and bridges, the sampler run on R's stream).
inline thread_local RandomStream* current_stream = nullptr;
// True on the sampler's worker threads, which must never reach R's generator.
inline thread_local bool on_worker_thread = false;

// Draws from `s` on this thread while it lives, then from what was before.
class StreamScope {
 public:
  explicit StreamScope(RandomStream* s) : saved_(current_stream) { current_stream = s; }
  ~StreamScope() { current_stream = saved_; }
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  RandomStream* saved_;
};

}  // namespace kesol

#endif
