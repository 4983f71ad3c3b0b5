// The log of the streams made (stream.h), for the tests. Streams are made
// on the workers too, so the log is guarded by a mutex; it is open only
// while a test asks for it.
#include "kesol_arma.h"
#include "stream.h"

#include <mutex>

namespace kesol {

std::atomic<bool> stream_log_open{false};

namespace {

std::mutex log_mutex;
std::vector<StreamLogEntry> log_entries;

}  // namespace

void stream_log_note(const StreamLogEntry& e) {
  const std::lock_guard<std::mutex> lock(log_mutex);
  if (stream_log_open.load(std::memory_order_relaxed)) log_entries.push_back(e);
}

void stream_log_start() {
  const std::lock_guard<std::mutex> lock(log_mutex);
  log_entries.clear();
  stream_log_open.store(true);
}

std::vector<StreamLogEntry> stream_log_stop() {
  const std::lock_guard<std::mutex> lock(log_mutex);
  stream_log_open.store(false);
  std::vector<StreamLogEntry> out;
  out.swap(log_entries);
  return out;
}

}  // namespace kesol
