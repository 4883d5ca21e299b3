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
#include "core/platform/security.hpp"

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

// Starts `program` (a full path) with `arguments` and `stdio`, with `creation_flags` (such as
// CREATE_NO_WINDOW) and the one the inherit list needs. Gives the process handle; the thread
// handle is closed at once.
result<unique_handle> start_program(const std::wstring& program,
                                    std::span<const std::wstring> arguments,
                                    const ChildStdio& stdio, DWORD creation_flags = 0);

struct EnvironmentVariable;

// start_program with this process's environment plus `environment` (see environment_block_with).
result<unique_handle> start_program_with_environment(
    const std::wstring& program, std::span<const std::wstring> arguments, const ChildStdio& stdio,
    std::span<const EnvironmentVariable> environment, DWORD creation_flags = 0);

// Blocks until the process has exited and gives its exit code.
result<std::uint32_t> wait_for_exit_code(HANDLE process);

// Runs `program` (a full path) with this process's standard handles and waits for its exit code.
result<std::uint32_t> run_program(const std::wstring& program,
                                  std::span<const std::wstring> arguments);

// One pipe for a child's output. Asio reads only overlapped handles, and an anonymous CreatePipe
// pipe is never overlapped, so this is a named pipe of its own: the service's read end is
// overlapped and not inheritable; the child's write end is a plain inheritable handle. The name
// is OUTPUT_PIPE_NAME_PREFIX followed by 32 random hexadecimal digits (BCryptGenRandom), the
// pipe admits exactly one connection, its descriptor (output_pipe_descriptor) admits SYSTEM and
// this process's account only, and the read end is created as the first instance, so no other
// process can have opened or pre-created it.
inline constexpr std::string_view OUTPUT_PIPE_NAME_PREFIX = "\\\\.\\pipe\\orvi-service-child-output-";
struct OutputPipe {
  unique_hfile read_end;
  unique_hfile child_end;
  std::wstring name;
};
result<OutputPipe> create_output_pipe();

// OUTPUT_PIPE_SDDL for the account of this process's token.
result<unique_security_descriptor> output_pipe_descriptor();

struct EnvironmentVariable {
  std::wstring name;
  std::wstring value;
};

// This process's environment with each of `overrides` set (names compared without regard to
// case, as Windows does), as a block for CREATE_UNICODE_ENVIRONMENT: NUL-terminated entries sorted
// by name, then a final NUL.
result<std::wstring> environment_block_with(std::span<const EnvironmentVariable> overrides);

// A child started by start_piped_program: the service's ends of its output pipes, ready for Asio.
struct PipedProgram {
  unique_handle process;
  std::uint32_t pid = 0;
  unique_hfile output;  // the child's standard output
  unique_hfile error;   // the child's standard error
};

// Starts `program` (a full path) with `arguments`, this process's environment plus
// `environment`, this process's working directory, its standard input when it has one, and the
// child's standard output and error on pipes of their own (create_output_pipe). The child
// inherits exactly those handles (an explicit inherit list); no creation flag is used besides
// the two that the list and the environment block need, so the child shares this process's
// console when there is one. The thread handle and this process's copies of the child's pipe
// ends are closed before the call returns, so the readers see the end of the output once the
// child (and whatever inherited its ends) is gone. Nothing terminates the child when the result
// is dropped.
result<PipedProgram> start_piped_program(const std::wstring& program,
                                         std::span<const std::wstring> arguments,
                                         std::span<const EnvironmentVariable> environment);

}  // namespace tolm_quarn_service_ipc::core::platform
