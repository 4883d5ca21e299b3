// A log file that rotates by size: lines go to "<base>_latest.<suffix>" in a directory; when the
// next text would take that file past the size limit it is renamed to a name with the local time
// of the rotation (see core/rotating_log_names.hpp) and a new current file is begun. A background
// thread writes the buffered text out every 500 ms and deletes the oldest rotated files beyond the
// kept count.
//
// Choices this writer makes:
// - A text that would take a non-empty current file past the limit begins the next file, so a
//   file exceeds the limit only by a single text larger than the limit. max_size 0: no size
//   rotation.
// - max_files rotated files are kept (the current one is not counted); with 0 a file is deleted
//   right after it was rotated aside.
// - A non-empty current file found when the writer is opened or reset is rotated aside like any
//   other, never truncated or appended to; an empty one is reused.
// - The current file is opened with every share mode, so others can read it (and even rename it)
//   while it is written.
// - Failures of the background writing and of rotation are reported on standard error; the text
//   concerned is dropped, and the writer keeps going (it re-opens a lost current file at the next
//   write).
//
// Thread-safe: append, flush and reset serialise on the writer's internal lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core {

namespace detail {
struct RotatingLogState;
}

struct RotatingLogSettings {
  std::string directory;  // must exist
  std::string base_name;
  std::string suffix;
  std::uint64_t max_size = 0;   // bytes; 0: no size rotation
  std::uint64_t max_files = 0;  // rotated files kept
};

inline constexpr std::size_t rotating_log_buffer_size = 65536;
inline constexpr std::chrono::milliseconds rotating_log_flush_interval{500};

class RotatingLog {
 public:
  // Opens (or creates) the current file, setting a non-empty one aside first, and starts the
  // background thread.
  static result<std::unique_ptr<RotatingLog>> open(RotatingLogSettings settings);
  // Writes out what is buffered, stops the background thread and closes the file.
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Adds text (whole lines with their line ends) to the buffer; may write to the file and rotate.
  // Failures are reported on standard error.
  void append(std::string_view text);
  // Writes the buffered text to the file now.
  result<void> flush();
  // Writes out what is buffered, then continues with new settings (directory, limits, kept
  // count), opening the current file there as open() does. On failure the writer keeps its old
  // settings and file.
  result<void> reset(RotatingLogSettings settings);

 private:
  using State = detail::RotatingLogState;
  explicit RotatingLog(std::unique_ptr<State> state);
  static void background(State& state);

  std::unique_ptr<State> state_;
  std::thread background_;
};

}  // namespace tolm_quarn_service_ipc::core
