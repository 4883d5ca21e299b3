// The service program run from a console, as a user starts it: orvi-service-test in standalone
// mode, its output read line by line as it comes, and Ctrl+C delivered as Wine delivers it, by
// SIGINT to the program's Unix process (GenerateConsoleCtrlEvent needs a console the test does
// not have). The program ignores its arguments; each run carries a marker argument by which the
// signal finds its process among the other Wine processes of the machine.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "support/child_process.hpp"
#include "support/processes.hpp"

namespace tolm_quarn_service_ipc::test_support {

// Removes the ANSI escape sequences of a log line.
inline std::string without_escapes(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

// Sends SIGINT to the Unix process of the Wine process whose command line holds `marker`,
// through a shell that Wine runs as a Unix program; false when none could be started.
inline bool send_sigint_to_marked(const std::string& marker) {
  // The shell's own command line holds the marker as well: it skips itself. Only built-ins
  // look at the marker, so no other helper process can match.
  const std::string script = fmt::format(
      "m='{}'; for p in /proc/[0-9]*; do n=${{p#/proc/}}; [ \"$n\" = \"$$\" ] && continue; "
      "c=$(tr '\\000' ' ' 2>/dev/null < $p/cmdline) || continue; "
      "case \"$c\" in *.exe*\"$m\"*) kill -INT $n ;; esac; done",
      marker);
  std::wstring command_line = L"Z:\\bin\\sh -c \"" + core::platform::widen(script) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

class ServiceProgram {
 public:
  // Starts `program` (orvi-service-test.exe beside the test by default).
  explicit ServiceProgram(std::filesystem::path program = test_program_directory() /
                                                          L"orvi-service-test.exe")
      : state_(std::make_shared<State>()) {
    static std::atomic<int> counter{0};
    marker_ = fmt::format("run-marker-{}-{}", ::GetCurrentProcessId(), counter.fetch_add(1));
    started_ = state_->child.start(program.wstring(), {core::platform::widen(marker_)});
    if (!started_) {
      // Wine has refused a process now and then (seen once in many runs, the error unknown):
      // one more attempt, with the first error kept for the test's message.
      first_start_error_ = state_->child.start_error();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      started_ = state_->child.start(program.wstring(), {core::platform::widen(marker_)});
    }
    if (!started_) return;
    // Detached: a core that inherited the output pipe may keep it open past the program's end.
    std::thread([state = state_] {
      std::string line;
      while (state->child.next_line(line)) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
        state->changed.notify_all();
      }
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->changed.notify_all();
    }).detach();
  }
  ~ServiceProgram() {
    if (started_ && ::WaitForSingleObject(handle(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(handle(), 1);
      ::WaitForSingleObject(handle(), 10'000);
    }
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  bool started() const { return started_; }
  // Why the program did not start (or needed a second attempt): the Win32 errors, else empty.
  std::string start_errors() const {
    std::string text;
    if (first_start_error_ != 0) text = fmt::format("first attempt: error {}", first_start_error_);
    if (!started_) text += fmt::format("; second attempt: error {}", state_->child.start_error());
    return text;
  }
  DWORD pid() const { return state_->child.pid(); }
  HANDLE handle() const { return state_->child.handle(); }

  // Ctrl+C, as a user presses it in the program's console.
  bool ctrl_c() const { return send_sigint_to_marked(marker_); }

  // Waits for a line that contains `text` (escapes removed); false after `wait` or at the end
  // of the output without one.
  bool wait_for_line(std::string_view text,
                     std::chrono::milliseconds wait = std::chrono::seconds(40)) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, wait, [&] { return has_line_locked(text) || state_->ended; });
    return has_line_locked(text);
  }

  // The exit code once the program has ended within `ms`, else STILL_ACTIVE. Waits a little
  // for the rest of its output.
  DWORD exit_code(DWORD ms = 40'000) {
    const DWORD code = state_->child.wait(ms);
    if (code != STILL_ACTIVE) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->ended; });
    }
    return code;
  }

  // Every line so far, as written.
  std::vector<std::string> raw_lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Every line so far without escapes, time and level: "target: message" (other lines, such as
  // those on standard error, as they are).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& raw : raw_lines()) {
      const std::string line = without_escapes(raw);
      // "<time>Z LEVEL target: message"; the level is five characters wide.
      const auto z = line.find("Z ");
      if (z == 26 && line.size() > z + 8) {
        out.push_back(line.substr(z + 8));
      } else {
        out.push_back(line);
      }
    }
    return out;
  }
  // The index of the first message that contains `text`, if any.
  std::optional<std::size_t> index_of(std::string_view text) const {
    const auto all = messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return i;
    }
    return std::nullopt;
  }
  std::string transcript() const {
    std::string out;
    for (const auto& line : messages()) out += line + "\n";
    return out;
  }

 private:
  struct State {
    ChildProcess child;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;
  };

  bool has_line_locked(std::string_view text) const {
    for (const auto& line : state_->lines) {
      if (without_escapes(line).find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<State> state_;
  std::string marker_;
  bool started_ = false;
  DWORD first_start_error_ = 0;
};

}  // namespace tolm_quarn_service_ipc::test_support
