#include "core/rotating_log.hpp"

#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/debug_format.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/rotating_log_names.hpp"

namespace tolm_quarn_service_ipc::core {

using platform::unique_hfile;

struct detail::RotatingLogState {
  std::mutex mutex;  // the writer's internal lock; guards everything below
  std::condition_variable wake;
  RotatingLogSettings settings;
  unique_hfile file;        // empty after a failed re-open; retried at the next write
  std::uint64_t size = 0;   // bytes counted toward the size limit
  std::string buffer;
  // The last rotated name, so that rotations within one second probe no taken names again.
  std::string last_directory;
  std::string last_stamp;
  std::uint32_t last_restart = 0;
  bool cleanup_requested = false;
  bool stopping = false;
};

namespace {

struct OpenFile {
  unique_hfile file;
  std::uint64_t size = 0;
};

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '\\' || directory.back() == '/') {
    return directory + name;
  }
  return directory + "\\" + name;
}

std::string current_path(const RotatingLogSettings& s) {
  return join(s.directory, current_log_name(s.base_name, s.suffix));
}

void report(const Error& error) {
  const std::string line = fmt::format("core log file: {:#}\n", error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

result<OpenFile> open_for_append(const std::string& path) {
  // Every share mode: readers (the log snapshot) open the file while it is written, and a rename
  // by someone else must not fail because of us.
  unique_hfile file(::CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return platform::last_os_error().context(
        fmt::format("failed to open log file {}", debug_quote(path)));
  }
  LARGE_INTEGER size{};
  LARGE_INTEGER zero{};
  if (!::GetFileSizeEx(file.get(), &size) ||
      !::SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) {
    return platform::last_os_error().context(
        fmt::format("failed to open log file {}", debug_quote(path)));
  }
  return OpenFile{std::move(file), static_cast<std::uint64_t>(size.QuadPart)};
}

result<void> write_all(HANDLE file, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) {
      return platform::last_os_error().context(
          fmt::format("failed to write log file {}", debug_quote(path)));
    }
    text.remove_prefix(written);
  }
  return ok();
}

// Renames the current file (closed by the caller) to a rotated name with the local time now;
// deletes it at once when no rotated file is kept. Gives the rotated name.
result<std::string> move_aside(detail::RotatingLogState& s, const RotatingLogSettings& settings,
                               const std::string& current) {
  const LocalTime now = platform::local_time_now();
  const std::string stamp = format_file_time(now);
  std::uint32_t restart = 0;
  if (stamp == s.last_stamp && settings.directory == s.last_directory) restart = s.last_restart + 1;
  const std::wstring from = platform::widen(current);
  for (;; ++restart) {
    const std::string to =
        join(settings.directory, rotated_log_name(settings.base_name, settings.suffix, now, restart));
    if (::MoveFileExW(from.c_str(), platform::widen(to).c_str(), 0)) {
      s.last_directory = settings.directory;
      s.last_stamp = stamp;
      s.last_restart = restart;
      if (settings.max_files == 0 && !::DeleteFileW(platform::widen(to).c_str())) {
        report(platform::last_os_error().context(
            fmt::format("failed to delete rotated log file {}", debug_quote(to))));
      }
      return to;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) || restart >= 999'999) {
      return platform::os_error(error).context(
          fmt::format("failed to rotate log file {} to {}", debug_quote(current), debug_quote(to)));
    }
  }
}

// Opens the current file of `settings`, setting a non-empty one aside first. A file that cannot
// be set aside is appended to (and the failure reported) rather than lost.
result<OpenFile> open_current(detail::RotatingLogState& s, const RotatingLogSettings& settings) {
  const std::string path = current_path(settings);
  ORVI_TRY(OpenFile opened, open_for_append(path));
  if (opened.size == 0) return opened;
  opened.file.reset();
  if (auto moved = move_aside(s, settings, path); !moved) report(moved.error());
  return open_for_append(path);
}

// Writes the buffer to the current file. The text is dropped when it cannot be written.
result<void> write_out(detail::RotatingLogState& s) {
  if (s.buffer.empty()) return ok();
  const std::string path = current_path(s.settings);
  if (!s.file) {
    auto reopened = open_for_append(path);
    if (!reopened) {
      s.buffer.clear();
      return std::move(reopened).error();
    }
    s.file = std::move(reopened->file);
    s.size = reopened->size;
  }
  auto written = write_all(s.file.get(), s.buffer, path);
  if (written) s.size += s.buffer.size();
  s.buffer.clear();
  return written;
}

void rotate(detail::RotatingLogState& s) {
  const std::string path = current_path(s.settings);
  s.file.reset();
  if (auto moved = move_aside(s, s.settings, path); !moved) report(moved.error());
  // A file that could not be renamed is continued; the next attempt comes after another
  // max_size bytes.
  s.size = 0;
  if (auto reopened = open_for_append(path)) {
    s.file = std::move(reopened->file);
  } else {
    report(reopened.error());
  }
  s.cleanup_requested = true;
  s.wake.notify_one();
}

void clean_up(const RotatingLogSettings& settings) {
  const std::string pattern = join(settings.directory, settings.base_name + "_*." + settings.suffix);
  WIN32_FIND_DATAW data;
  platform::unique_hfind find(::FindFirstFileW(platform::widen(pattern).c_str(), &data));
  if (!find) return;  // nothing there (or the directory is gone: the next write reports it)
  std::vector<LogDirectoryEntry> files;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      files.push_back(LogDirectoryEntry{
          platform::narrow(data.cFileName),
          (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
              data.ftLastWriteTime.dwLowDateTime});
    }
  } while (::FindNextFileW(find.get(), &data));
  for (const auto& name :
       rotated_logs_to_remove(settings.base_name, settings.suffix, files, settings.max_files)) {
    const std::string path = join(settings.directory, name);
    if (!::DeleteFileW(platform::widen(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      report(platform::last_os_error().context(
          fmt::format("failed to delete old log file {}", debug_quote(path))));
    }
  }
}

}  // namespace

RotatingLog::RotatingLog(std::unique_ptr<State> state) : state_(std::move(state)) {
  background_ = std::thread(background, std::ref(*state_));
}

result<std::unique_ptr<RotatingLog>> RotatingLog::open(RotatingLogSettings settings) {
  auto state = std::make_unique<State>();
  ORVI_TRY(OpenFile opened, open_current(*state, settings));
  state->file = std::move(opened.file);
  state->size = opened.size;
  state->settings = std::move(settings);
  state->buffer.reserve(rotating_log_buffer_size);
  state->cleanup_requested = true;  // the kept count applies to files of earlier runs too
  return std::unique_ptr<RotatingLog>(new RotatingLog(std::move(state)));
}

RotatingLog::~RotatingLog() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  background_.join();
}

void RotatingLog::append(std::string_view text) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::uint64_t pending = s.size + s.buffer.size();
  if (s.settings.max_size > 0 && pending > 0 && pending + text.size() > s.settings.max_size) {
    if (auto r = write_out(s); !r) report(r.error());
    rotate(s);
  }
  if (s.buffer.size() + text.size() > rotating_log_buffer_size) {
    if (auto r = write_out(s); !r) report(r.error());
  }
  s.buffer.append(text);
  // A text larger than the whole buffer goes straight out.
  if (s.buffer.size() >= rotating_log_buffer_size) {
    if (auto r = write_out(s); !r) report(r.error());
  }
}

result<void> RotatingLog::flush() {
  std::lock_guard lock(state_->mutex);
  return write_out(*state_);
}

result<void> RotatingLog::reset(RotatingLogSettings settings) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  ORVI_CHECK(write_out(s));
  // The same current file: ours must be closed before it can be set aside.
  const bool same_file = current_path(settings) == current_path(s.settings);
  if (same_file) s.file.reset();
  auto opened = open_current(s, settings);
  if (!opened) {
    if (same_file) {
      if (auto back = open_for_append(current_path(s.settings))) {
        s.file = std::move(back->file);
        s.size = back->size;
      }
    }
    return std::move(opened).error();
  }
  s.file = std::move(opened->file);
  s.size = opened->size;
  s.settings = std::move(settings);
  s.cleanup_requested = true;
  s.wake.notify_one();
  return ok();
}

void RotatingLog::background(State& s) {
  std::unique_lock lock(s.mutex);
  auto next_flush = std::chrono::steady_clock::now() + rotating_log_flush_interval;
  for (;;) {
    s.wake.wait_until(lock, next_flush, [&] { return s.stopping || s.cleanup_requested; });
    if (s.stopping) break;
    if (std::chrono::steady_clock::now() >= next_flush) {
      if (auto r = write_out(s); !r) report(r.error());
      next_flush = std::chrono::steady_clock::now() + rotating_log_flush_interval;
    }
    if (s.cleanup_requested) {
      s.cleanup_requested = false;
      const RotatingLogSettings settings = s.settings;
      lock.unlock();
      clean_up(settings);
      lock.lock();
    }
  }
  if (auto r = write_out(s); !r) report(r.error());
}

}  // namespace tolm_quarn_service_ipc::core
