// The worker pool of a sampler run.
#include "engine_threads.h"

#include "stream.h"

namespace kesol {

namespace {

// A short spin before sleeping: the units of one iteration follow each
// other within microseconds, and a sleeping worker takes longer to wake.
// After the first few turns a spinning thread yields its core, so that on a
// loaded machine it does not take the time of the thread it waits for.
constexpr int kSpins = 4000;
constexpr int kPauses = 64;

inline void relax(int spins) {
#if defined(__x86_64__) || defined(__i386__)
  if (spins < kPauses) {
    __builtin_ia32_pause();
    return;
  }
#endif
  std::this_thread::yield();
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) : threads_(threads < 1 ? 1 : threads) {
  // The calling thread counts as one of the threads, so threads = 4 starts three workers, numbered
  // 1 to 3, and 0 or 1 starts none.
  workers_.reserve(threads_ - 1);
  for (unsigned w = 1; w < threads_; ++w) workers_.emplace_back([this, w] { serve(w); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that a worker between testing its wait condition and falling asleep
    // cannot miss the wake-up.
    quit_.store(true);
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void WorkerPool::take_units() {
  const std::function<void(std::size_t)>& body = *job_;
  for (;;) {
    // Each index is handed out once. The counter runs past n_: 3 units on 2 threads leave it at 5.
    const std::size_t u = next_.fetch_add(1, std::memory_order_relaxed);
    if (u >= n_) return;
    try {
      body(u);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      // The lowest index wins whatever the timing: if unit 7 throws and then unit 2, unit 2's
      // exception is kept. The remaining units still run.
      if (!error_ || u < error_unit_) {
        error_ = std::current_exception();
        error_unit_ = u;
      }
    }
  }
}

void WorkerPool::serve(unsigned worker) {
  worker_index = worker;
  on_worker_thread = true;
  std::uint64_t seen = 0;
  for (;;) {
    int spins = 0;
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while (batch_of(s) == seen && !quit_.load()) {
      if (++spins < kSpins) {
        relax(spins);
      } else {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return batch_of(state_.load()) != seen || quit_.load(); });
      }
      s = state_.load(std::memory_order_acquire);
    }
    if (quit_.load()) return;
    seen = batch_of(s);
    // Join while the batch is open; a closed batch has no unit left to take.
    bool joined = false;
    while (batch_of(s) == seen && (s & kOpen)) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        joined = true;
        break;
      }
    }
    if (!joined) continue;
    take_units();
    const std::uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
    if (!(before & kOpen) && (before & kActive) == 1) {
      std::lock_guard<std::mutex> lock(mu_);
      done_.notify_one();
    }
  }
}

void WorkerPool::run(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  error_ = nullptr;
  if (threads_ == 1 || n == 1) {
    for (std::size_t u = 0; u < n; ++u) body(u);
    return;
  }
  job_ = &body;
  n_ = n;
  next_.store(0, std::memory_order_relaxed);
  {
    // under the lock, so that a worker about to sleep sees the new batch
    std::lock_guard<std::mutex> lock(mu_);
    ++batch_;
    state_.store((batch_ << 33) | kOpen, std::memory_order_release);
  }
  wake_.notify_all();
  take_units();
  // Every unit is taken: close the batch, then wait for the workers in it.
  std::uint64_t s = state_.fetch_and(~kOpen, std::memory_order_acq_rel);
  int spins = 0;
  while ((s & kActive) != 0) {
    if (++spins < kSpins) {
      relax(spins);
    } else {
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [&] { return (state_.load() & kActive) == 0; });
    }
    s = state_.load(std::memory_order_acquire);
  }
  job_ = nullptr;
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace kesol
