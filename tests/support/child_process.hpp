// Starts a test program with piped standard input and output, for tests that need a second
// process. The child is terminated if the test ends while it still runs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::test_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ~ChildProcess() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  // Starts `program` with `args`; false when the process could not be created.
  bool start(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring command_line = quote(program);
    for (const auto& a : args) command_line += L" " + quote(a);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE child_in = nullptr, parent_in = nullptr, parent_out = nullptr, child_out = nullptr;
    if (!::CreatePipe(&child_in, &parent_in, &inheritable, 0)) return failed();
    core::platform::unique_handle child_in_owner(child_in);
    stdin_.reset(parent_in);
    if (!::CreatePipe(&parent_out, &child_out, &inheritable, 0)) return failed();
    core::platform::unique_handle child_out_owner(child_out);
    stdout_.reset(parent_out);
    ::SetHandleInformation(parent_in, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(parent_out, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = child_out;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &si, &pi)) {
      return failed();
    }
    ::CloseHandle(pi.hThread);
    process_.reset(pi.hProcess);
    pid_ = pi.dwProcessId;
    return true;
  }

  DWORD pid() const { return pid_; }
  // The Win32 error of the last start that failed.
  DWORD start_error() const { return start_error_; }
  HANDLE handle() const { return process_.get(); }

  // One line of the child's output without its line end; empty at end of output.
  std::string read_line() {
    std::string line;
    char c = 0;
    DWORD n = 0;
    while (::ReadFile(stdout_.get(), &c, 1, &n, nullptr) && n == 1) {
      if (c == '\n') break;
      if (c != '\r') line.push_back(c);
    }
    return line;
  }

  // One line of the child's output without its line end into `line`; false at end of output
  // (an empty line is told apart from the end).
  bool next_line(std::string& line) {
    line.clear();
    char c = 0;
    DWORD n = 0;
    bool any = false;
    while (::ReadFile(stdout_.get(), &c, 1, &n, nullptr) && n == 1) {
      any = true;
      if (c == '\n') return true;
      if (c != '\r') line.push_back(c);
    }
    return any;
  }

  // The helpers wait for the end of their input before they finish.
  void close_stdin() { stdin_.reset(); }

  // The exit code, or STILL_ACTIVE when the child did not end within `ms`.
  DWORD wait(DWORD ms = 30'000) {
    if (::WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  bool failed() {
    start_error_ = ::GetLastError();
    return false;
  }

  static std::wstring quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
  }

  core::platform::unique_handle process_;
  core::platform::unique_handle stdin_;
  core::platform::unique_handle stdout_;
  DWORD pid_ = 0;
  DWORD start_error_ = 0;
};

// The directory of the running test program; helper programs are built beside it.
inline std::wstring program_directory() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

}  // namespace tolm_quarn_service_ipc::test_support
