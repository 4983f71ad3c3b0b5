// The worker threads of one sampler run: a small pool that runs units of
// work by their index, the calling thread taking part. Units are what the
// scheduler makes them (a stretch of times of a series, a piece of a sum);
// which thread runs a unit, and when, changes nothing in its result, since
// each unit draws from its own stream (stream.h) and writes only its own
// part of the state. Workers never call R: the units' exceptions are caught
// there and the first unit's (by index) is thrown again on the calling
// thread.
//
// The caller never waits for a worker that has not started: a worker joins
// a batch of units only while the batch is open, and the caller closes it
// once every unit has been taken, then waits for the workers that joined.
// On a loaded machine, where a woken worker may get its core late, the
// caller then runs the units itself instead of waiting for it.
#ifndef KESOL_ENGINE_THREADS_H
#define KESOL_ENGINE_THREADS_H

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kesol {

// 0 on the calling thread, 1 .. threads - 1 on the workers: the index of
// the thread's scratch.
inline thread_local unsigned worker_index = 0;

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return threads_; }

  // body(u) for every u in 0 .. n - 1; returns when all have run.
  void run(std::size_t n, const std::function<void(std::size_t)>& body);

 private:
  void serve(unsigned worker);
  void take_units();

  // The batch's state in one word: its number (the high 31 bits), whether
  // workers may still join it (bit 32) and how many joined and have not
  // finished (the low 32 bits).
  static constexpr std::uint64_t kOpen = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kActive = kOpen - 1;
  static std::uint64_t batch_of(std::uint64_t s) { return s >> 33; }

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t n_ = 0;
  std::uint64_t batch_ = 0;  // the caller's count of batches
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> quit_{false};
  std::exception_ptr error_;
  std::size_t error_unit_ = 0;
};

}  // namespace kesol

#endif
