#include "core/core_log_file.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/local_time.hpp"
#include "core/manager.hpp"
#include "core/platform/local_time.hpp"
#include "core/rotating_log.hpp"

namespace tolm_quarn_service_ipc::core {

namespace {

// Lock order: the writer cell first, then either the timestamp cache or the writer's own lock;
// those two are never held together.
struct CoreLogWriter {
  std::shared_mutex mutex;  // shared: line writers and flushes; exclusive: configuration
  std::unique_ptr<RotatingLog> writer;
};

CoreLogWriter& core_log_writer() {
  static CoreLogWriter cell;
  return cell;
}

struct TimestampCache {
  std::mutex mutex;
  std::int64_t millisecond = 0;  // whole milliseconds since 1970 of `text`
  std::string text;              // "[<time>] "
};

TimestampCache& timestamp_cache() {
  static TimestampCache cache;
  return cache;
}

RotatingLogSettings settings_for(const WriterConfig& config) {
  const std::uint64_t size = std::clamp(config.max_log_size, CORE_LOG_MIN_SIZE, CORE_LOG_MAX_SIZE);
  const std::uint64_t files =
      std::clamp(config.max_log_files, CORE_LOG_MIN_FILES, CORE_LOG_MAX_FILES);
  if (size != config.max_log_size || files != config.max_log_files) {
    log::warn(manager_log_target,
              "Core log limits out of bounds: requested max_log_size {} and max_log_files {}, "
              "applying max_log_size {} and max_log_files {}",
              config.max_log_size, config.max_log_files, size, files);
  }
  return RotatingLogSettings{config.directory, "service", "log", size, files};
}

}  // namespace

void format_core_log_line(std::string& out, std::chrono::system_clock::time_point time,
                          std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // Times before 1970 share one key.
  const std::int64_t key = since_epoch < system_clock::duration::zero()
                               ? std::numeric_limits<std::int64_t>::min()
                               : duration_cast<milliseconds>(since_epoch).count();
  auto& cache = timestamp_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.millisecond != key || cache.text.empty()) {
    cache.text = "[" + format_log_time(platform::to_local_time(time)) + "] ";
    cache.millisecond = key;
  }
  out += cache.text;
  out += message;
}

result<void> configure_core_log_writer(const WriterConfig& config) {
  RotatingLogSettings settings = settings_for(config);
  auto& cell = core_log_writer();
  std::unique_lock lock(cell.mutex);
  if (!cell.writer) {
    ORVI_TRY(cell.writer, RotatingLog::open(std::move(settings)));
    return ok();
  }
  // The lines so far belong to the old file.
  ORVI_CHECK(cell.writer->flush());
  return cell.writer->reset(std::move(settings));
}

void write_core_log_line(log::Level, std::string_view line) {
  auto& cell = core_log_writer();
  std::shared_lock lock(cell.mutex);
  if (!cell.writer) return;
  // Formatted outside the writer's lock, so that the two readers of a core format in parallel.
  thread_local std::string text;
  text.clear();
  format_core_log_line(text, platform::precise_system_time(), line);
  text += '\n';
  cell.writer->append(text);
}

result<void> flush_core_log_writer() {
  auto& cell = core_log_writer();
  std::shared_lock lock(cell.mutex);
  if (!cell.writer) return ok();
  return cell.writer->flush();
}

}  // namespace tolm_quarn_service_ipc::core
