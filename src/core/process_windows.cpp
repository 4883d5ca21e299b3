// The Windows half of core/process.hpp: liveness, identity and termination of processes.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/exit_status.hpp"
#include "core/log.hpp"
#include "core/platform/async_child.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/process.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
using platform::last_os_error;
using platform::unique_handle;
using platform::unique_hfile;

constexpr DWORD image_name_capacity = 32'768;  // UTF-16 units; the longest path Windows allows
constexpr int exit_checks = 20;
constexpr auto exit_check_interval = std::chrono::milliseconds(100);

bool has_lone_surrogate(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// The final path of an existing file, links followed, in the `\\?\` form.
result<std::wstring> canonical_path(const std::wstring& path) {
  // The image name is fully qualified; the extended form lifts the MAX_PATH limit on opening it.
  std::wstring open_path = path;
  const bool drive_absolute = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  const bool unc = path.rfind(L"\\\\", 0) == 0 && path.rfind(L"\\\\?\\", 0) != 0 &&
                   path.rfind(L"\\\\.\\", 0) != 0;
  if (drive_absolute) {
    open_path = L"\\\\?\\" + path;
  } else if (unc) {
    open_path = L"\\\\?\\UNC\\" + path.substr(2);
  }
  unique_hfile file(::CreateFileW(open_path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return last_os_error();
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                static_cast<DWORD>(final_path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_os_error();
    if (n < final_path.size()) {
      final_path.resize(n);
      return final_path;
    }
    final_path.resize(n);  // too small: n is the size needed, NUL included
  }
}

// The creation time as one FILETIME number.
result<std::uint64_t> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return last_os_error();
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// True once the process has exited.
result<bool> has_exited(HANDLE process) {
  switch (::WaitForSingleObject(process, 0)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return last_os_error();
  }
}

// Runs taskkill on the process tree and applies its exit status: success when it reports success
// or when the process is gone anyway. Its exit is awaited on the loop, never by blocking it.
asio::awaitable<result<void>> run_taskkill(std::uint32_t pid, HANDLE process) {
  // By full path: the program search would look in the application and current directories
  // first, and this runs with the service's rights.
  ORVI_CO_TRY(auto program, platform::system_program_path(L"taskkill.exe"));
  std::vector<std::wstring> arguments = {L"/PID", std::to_wstring(pid), L"/T", L"/F"};
  ORVI_CO_TRY(const std::uint32_t code,
              co_await platform::run_program_async(std::move(program), std::move(arguments)));
  if (code == 0) co_return ok();
  ORVI_CO_TRY(const bool gone, has_exited(process));
  if (gone) co_return ok();
  co_return Error::msg(
      fmt::format("taskkill failed for process {} with status {}", pid, exit_status_text(code)));
}

}  // namespace

bool process_is_alive(std::uint32_t pid) {
  unique_handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
  // A failed wait tells nothing about the process: keep it as alive.
  return ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
}

result<std::optional<ProcessIdentity>> process_identity(std::uint32_t pid) {
  unique_handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return std::optional<ProcessIdentity>{};
    return Error::os(code);
  }
  ORVI_TRY(const bool gone, has_exited(process.get()));
  if (gone) return std::optional<ProcessIdentity>{};
  ORVI_TRY(auto identity, read_process_identity(process.get()));
  return std::optional<ProcessIdentity>(std::move(identity));
}

result<RecordedProcess> check_recorded_process(std::uint32_t pid,
                                               const ProcessIdentity& recorded) {
  unique_handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return RecordedProcess{};
    return Error::os(code);
  }
  ORVI_TRY(const bool gone, has_exited(process.get()));
  if (gone) return RecordedProcess{};

  ORVI_TRY(const std::uint64_t started_at, creation_time(process.get()));
  if (started_at != recorded.started_at) {
    // Another process for certain; its image path only makes the report clearer.
    auto current = read_process_identity(process.get());
    if (!current) current = ProcessIdentity{.executable = {}, .started_at = started_at};
    return RecordedProcess{.state = RecordedProcess::State::replaced,
                           .current = std::move(*current)};
  }
  ORVI_TRY(auto current, read_process_identity(process.get()));
  if (current.executable != recorded.executable) {
    return RecordedProcess{.state = RecordedProcess::State::replaced,
                           .current = std::move(current)};
  }
  return RecordedProcess{.state = RecordedProcess::State::running, .current = {}};
}

result<ProcessIdentity> read_process_identity(HANDLE process) {
  std::wstring image(image_name_capacity, L'\0');
  DWORD length = image_name_capacity;
  if (!::QueryFullProcessImageNameW(process, 0, image.data(), &length)) return last_os_error();
  image.resize(length);
  if (has_lone_surrogate(image)) return Error::msg("invalid utf-16: lone surrogate found");
  ORVI_TRY(const auto canonical, canonical_path(image));

  ORVI_TRY(const std::uint64_t started_at, creation_time(process));
  return ProcessIdentity{.executable = platform::narrow(canonical), .started_at = started_at};
}

asio::awaitable<result<void>> terminate_process_tree(std::uint32_t pid,
                                                     std::optional<ProcessIdentity> expected) {
  // A cancelled pause ends the operation with an error value, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);

  log::warn(process_log_target, "Terminating process {}", pid);
  if (pid == 0) co_return Error::msg("invalid Windows process ID 0");

  // Held to the end: while it is open the id cannot pass to another process, so every check below
  // looks at the process that was opened.
  unique_handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) co_return ok();  // already gone
    co_return Error::os(code);
  }

  if (expected) {
    ORVI_CO_TRY(const auto actual, read_process_identity(process.get()));
    if (actual.started_at != expected->started_at || actual.executable != expected->executable) {
      co_return Error::msg(fmt::format("process {} identity changed before termination", pid));
    }
  }

  ORVI_CO_CHECK(co_await run_taskkill(pid, process.get()));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int check = 0; check < exit_checks; ++check) {
    ORVI_CO_TRY(const bool gone, has_exited(process.get()));
    if (gone) co_return ok();
    timer.expires_after(exit_check_interval);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::os(static_cast<std::uint32_t>(ec.value()));
  }
  co_return Error::msg(fmt::format("process {} is still alive after taskkill", pid));
}

}  // namespace tolm_quarn_service_ipc::core
