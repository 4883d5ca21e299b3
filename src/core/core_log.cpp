/*
 * Keeps a bounded, process-wide deque of log lines behind one mutex; each function holds that lock
 * for a single append, clear or copy.
 */
#include "core/core_log.hpp"

#include <deque>
#include <mutex>

namespace tolm_quarn_service_ipc::core {

namespace {

struct CoreLogBuffer {
  std::mutex mutex;  // held only to append, clear or copy
  std::deque<std::string> lines;
};

CoreLogBuffer& core_log_buffer() {
  static CoreLogBuffer buffer;
  return buffer;
}

}  // namespace

void push_core_log_line(std::string line) {
  auto& b = core_log_buffer();
  std::lock_guard lock(b.mutex);
  // When 100 lines are held, the oldest goes before the new one is added, so the size never
  // exceeds the capacity.
  if (b.lines.size() >= core_log_capacity) b.lines.pop_front();
  b.lines.push_back(std::move(line));
}

void clear_core_log() {
  auto& b = core_log_buffer();
  std::lock_guard lock(b.mutex);
  b.lines.clear();
}

std::vector<std::string> core_log_lines() {
  auto& b = core_log_buffer();
  std::lock_guard lock(b.mutex);
  return {b.lines.begin(), b.lines.end()};
}

}  // namespace tolm_quarn_service_ipc::core
