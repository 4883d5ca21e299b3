// The failure actions of test builds: recorded in the test's store instead of set (see
// failure_actions_record.hpp). One file per service name and call, replaced whole on each call:
//   <store>\failure-actions-<name>.txt       "reset <seconds>" then "restart <ms>" per action
//   <store>\failure-actions-flag-<name>.txt  "on" or "off"
#include <windows.h>

#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "support/failure_actions_record.hpp"
#include "support/file_security_emulation.hpp"

namespace tolm_quarn_service_ipc {
namespace {

using core::platform::last_os_error;

// Builds the record file's path from the store directory in ORVI_FILE_SECURITY_STORE, e.g. store
// C:\s, kind "failure-actions" and name "Svc" give C:\s\failure-actions-Svc.txt.
result<std::wstring> record_path(std::wstring_view kind, std::wstring_view service_name) {
  std::wstring store(32'768, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(test_support::FILE_SECURITY_STORE_VARIABLE,
                                                 store.data(), static_cast<DWORD>(store.size()));
  // A return of 0 means the variable is unset or empty; a return not below the buffer size means
  // the value did not fit, so both count as no store.
  if (length == 0 || length >= store.size()) {
    return Error::msg("failure actions recorder: ORVI_FILE_SECURITY_STORE names no store");
  }
  store.resize(length);
  return store + L"\\" + std::wstring(kind) + L"-" + std::wstring(service_name) + L".txt";
}

// Writes to a ".new" sibling and then moves it over the record, so a reader sees the whole old
// record or the whole new one, never a partial write.
result<void> write_record(const std::wstring& path, const std::string& content) {
  const std::wstring temporary = path + L".new";
  const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_os_error();
  DWORD written = 0;
  const BOOL wrote = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                 &written, nullptr);
  ::CloseHandle(file);
  if (!wrote || written != content.size()) return Error::os(ERROR_WRITE_FAULT);
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return last_os_error();
  }
  return ok();
}

// Any failure (no store, no record file) yields nullopt. Only one ReadFile of up to 4096 bytes is
// made, and a failed read leaves `got` at 0, giving an empty string.
std::optional<std::string> read_record(std::wstring_view kind, std::wstring_view service_name) {
  const auto path = record_path(kind, service_name);
  if (!path) return std::nullopt;
  const HANDLE file = ::CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content(4096, '\0');
  DWORD got = 0;
  ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  ::CloseHandle(file);
  content.resize(got);
  return content;
}

}  // namespace

namespace management::failure_actions {

result<void> set_actions(SC_HANDLE service, std::wstring_view service_name,
                         const FailureActions& actions) {
  // A null handle fails with ERROR_INVALID_HANDLE before anything is recorded.
  if (service == nullptr) return Error::os(ERROR_INVALID_HANDLE);
  ORVI_TRY(const std::wstring path, record_path(L"failure-actions", service_name));
  // For example, reset 86400 with delays {1000, 5000} gives "reset 86400\nrestart 1000\nrestart
  // 5000\n".
  std::string content = fmt::format("reset {}\n", actions.reset_period_seconds);
  for (const auto delay : actions.restart_delays_ms) content += fmt::format("restart {}\n", delay);
  return write_record(path, content);
}

result<void> set_actions_flag(SC_HANDLE service, std::wstring_view service_name, bool on) {
  if (service == nullptr) return Error::os(ERROR_INVALID_HANDLE);
  ORVI_TRY(const std::wstring path, record_path(L"failure-actions-flag", service_name));
  // The flag record holds exactly "on\n" or "off\n", which recorded_failure_actions_flag compares
  // against.
  return write_record(path, on ? "on\n" : "off\n");
}

}  // namespace management::failure_actions

namespace test_support {

std::optional<management::failure_actions::FailureActions> recorded_failure_actions(
    std::wstring_view service_name) {
  const auto content = read_record(L"failure-actions", service_name);
  if (!content) return std::nullopt;
  management::failure_actions::FailureActions actions;
  std::istringstream lines(*content);
  std::string word;
  std::uint32_t value = 0;
  // Reads word and number pairs until one fails to parse. Unknown words are skipped, a later
  // "reset" overrides an earlier one, and "restart" delays keep their file order.
  while (lines >> word >> value) {
    if (word == "reset") actions.reset_period_seconds = value;
    if (word == "restart") actions.restart_delays_ms.push_back(value);
  }
  return actions;
}

std::optional<bool> recorded_failure_actions_flag(std::wstring_view service_name) {
  const auto content = read_record(L"failure-actions-flag", service_name);
  if (!content) return std::nullopt;
  // Only the exact text "on\n" reads as true; "off\n", an empty file or any other content reads as
  // false.
  return *content == "on\n";
}

}  // namespace test_support
}  // namespace tolm_quarn_service_ipc
