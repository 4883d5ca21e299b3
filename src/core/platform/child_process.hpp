// Starting child programs by full path with an explicit list of the handles they inherit, so that
// no other inheritable handle of this process (a pipe end, a lock file) leaks into them, and no
// program is taken from the application or the current directory by the program search.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// `file_name` in the system directory (GetSystemDirectoryW), e.g. C:\Windows\system32\taskkill.exe.
result<std::wstring> system_program_path(std::wstring_view file_name);

// The command line that the C runtime's parser splits back into `program` followed by
// `arguments`, each unchanged. The program is quoted when it holds a blank or is empty; arguments
// get the usual backslash and quote escaping.
std::wstring build_command_line(std::wstring_view program, std::span<const std::wstring> arguments);

// The standard input, output and error handed to a child, and the handles it inherits: each
// present handle once, inheritable. Move-only; owns the inheritable duplicates it had to make.
// Used from one thread at a time.
class ChildStdio {
 public:
  // Null or INVALID_HANDLE_VALUE leaves that stream out; so does a handle that is not open.
  // A handle that is not inheritable is replaced by an inheritable duplicate.
  static result<ChildStdio> from_handles(HANDLE input, HANDLE output, HANDLE error);
  // This process's own standard handles. Under the service control manager there are none, and
  // the child then inherits nothing.
  static result<ChildStdio> from_current_process();

  HANDLE input() const noexcept { return input_; }
  HANDLE output() const noexcept { return output_; }
  HANDLE error() const noexcept { return error_; }
  // Distinct, inheritable, valid: what PROC_THREAD_ATTRIBUTE_HANDLE_LIST requires.
  const std::vector<HANDLE>& inherit_list() const noexcept { return inherit_; }

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE error_ = nullptr;
  std::vector<HANDLE> inherit_;
  std::vector<unique_handle> duplicates_;
};

// Starts `program` (a full path) with `arguments` and `stdio`, without creation flags other than
// the one the inherit list needs. Gives the process handle; the thread handle is closed at once.
result<unique_handle> start_program(const std::wstring& program,
                                    std::span<const std::wstring> arguments,
                                    const ChildStdio& stdio);

// Blocks until the process has exited and gives its exit code.
result<std::uint32_t> wait_for_exit_code(HANDLE process);

// Runs `program` (a full path) with this process's standard handles and waits for its exit code.
result<std::uint32_t> run_program(const std::wstring& program,
                                  std::span<const std::wstring> arguments);

}  // namespace tolm_quarn_service_ipc::core::platform
