// The worker pool of a sampler run.
#include "engine_threads.h"

#include "stream.h"

namespace kesol {

namespace {

// A short spin before sleeping: the units of one iteration follow each
// other within microseconds, and a sleeping worker takes longer to wake.
constexpr int kSpins = 4000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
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
  unsigned seen = 0;
  for (;;) {
    int spins = 0;
    while (generation_.load(std::memory_order_acquire) == seen && !quit_.load()) {
      if (++spins < kSpins) {
        relax();
        continue;
      }
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return generation_.load() != seen || quit_.load(); });
    }
    if (quit_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    take_units();
    // fetch_sub returns the count before the decrement, so 1 marks the last worker to finish.
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mu_);
      done_.notify_one();
    }
  }
}

void WorkerPool::run(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  error_ = nullptr;
  // Run inline, a throwing unit ends the loop at once and later units are skipped.
  if (threads_ == 1 || n == 1) {
    for (std::size_t u = 0; u < n; ++u) body(u);
    return;
  }
  job_ = &body;
  n_ = n;
  next_.store(0, std::memory_order_relaxed);
  // Every worker must check out, even one that got no unit, so job_ and n_ stay unchanged while
  // any worker may read them.
  active_.store(threads_ - 1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The release increment publishes the job fields written above to workers that load the new
    // generation with acquire.
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  take_units();
  int spins = 0;
  while (active_.load(std::memory_order_acquire) != 0) {
    if (++spins < kSpins) {
      relax();
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return active_.load() == 0; });
  }
  job_ = nullptr;
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace kesol
