/*
 * Builds command lines, inherit lists and environment blocks for CreateProcessW, and uses them to
 * start children whose only inherited handles are their standard streams. ChildStdio::from_handles
 * turns each stream into an inheritable handle and collects the distinct ones. create_process
 * hands that list to a HandleListAttribute, which must stay alive until CreateProcessW returns.
 * start_program, start_program_with_environment and run_program are thin wrappers over
 * create_process. start_piped_program first makes two private named pipes, passes their write ends
 * as stdout and stderr, and closes its own copies of those ends once the child holds them.
 */
#include "core/platform/child_process.hpp"

#include "core/platform/cng.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

// Quotes one argument so that the C runtime splits it back unchanged. An argument with no blank,
// tab, newline, vertical tab or quote is copied as it is. An empty one must be written as "" or it
// would vanish from the split.
void append_quoted_argument(std::wstring& out, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += argument;
    return;
  }
  out += L'"';
  // Counts a run of backslashes until the next character decides how they are written. For a\"b,
  // the run of one before the quote becomes three backslashes plus the quote, giving "a\\\"b".
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows; then each one needs its own escape.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');  // they precede the closing quote
  out += L'"';
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST over a handle array that must outlive the list.
class HandleListAttribute {
 public:
  HandleListAttribute() = default;
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }

  // The first call is expected to fail and only report the size needed for one attribute; the
  // second initialises that storage. initialised_ is set before the update, so the destructor
  // deletes the list even when UpdateProcThreadAttribute fails.
  result<void> init(const std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return last_os_error();
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     const_cast<HANDLE*>(handles.data()),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_os_error();
    }
    return ok();
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  // Raw bytes sized by InitializeProcThreadAttributeList; list() reinterprets them, so it gives
  // null until init has run.
  std::unique_ptr<unsigned char[]> storage_;
  bool initialised_ = false;
};

struct CreatedProcess {
  unique_handle process;
  std::uint32_t pid = 0;
};

// CreateProcessW with `stdio`'s handles as the only inherited ones. `environment` is null for
// this process's environment, else a CREATE_UNICODE_ENVIRONMENT block. The thread handle is
// closed at once.
result<CreatedProcess> create_process(const std::wstring& program,
                                      std::span<const std::wstring> arguments,
                                      const ChildStdio& stdio, std::wstring* environment,
                                      DWORD extra_flags = 0) {
  std::wstring command_line = build_command_line(program, arguments);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // CREATE_UNICODE_ENVIRONMENT tells CreateProcessW that the block is made of wide characters
  // rather than ANSI ones.
  DWORD creation_flags = extra_flags | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
  BOOL inherit = FALSE;
  HandleListAttribute attribute;
  // With no handles to pass (for example, no standard handles under the service control manager),
  // inheritance stays off and STARTF_USESTDHANDLES is not set, so the child inherits nothing and
  // no attribute list is built.
  if (!stdio.inherit_list().empty()) {
    ORVI_CHECK(attribute.init(stdio.inherit_list()));
    startup.lpAttributeList = attribute.list();
    // A stream that ChildStdio left out is null here, so the child gets no handle for that stream.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdio.input();
    startup.StartupInfo.hStdOutput = stdio.output();
    startup.StartupInfo.hStdError = stdio.error();
    creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    // bInheritHandles must be TRUE for PROC_THREAD_ATTRIBUTE_HANDLE_LIST to matter; the list then
    // limits inheritance to exactly those handles.
    inherit = TRUE;
  }

  PROCESS_INFORMATION info{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it. Giving
  // the full program path as the application name keeps the program search out of the start.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit,
                        creation_flags, environment ? environment->data() : nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return last_os_error();
  }
  ::CloseHandle(info.hThread);
  return CreatedProcess{unique_handle(info.hProcess), info.dwProcessId};
}

// Case-insensitive ordinal comparison, the way environment variable names are matched. The
// explicit lengths mean the views need no terminating NUL.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The same comparison used as an ordering, for sorting the environment block.
bool name_less(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The name of an entry "NAME=value". Entries such as "=C:=C:\dir" begin with their '='.
std::wstring_view entry_name(std::wstring_view entry) {
  // Searching from index 1 keeps a leading '=' in the name. "=C:=C:\dir" gives "=C:", "PATH=x"
  // gives "PATH", and an entry with no further '=' is its own name.
  const auto end = entry.find(L'=', 1);
  return end == std::wstring_view::npos ? entry : entry.substr(0, end);
}

}  // namespace

// Starts with MAX_PATH characters and grows the buffer to the size the system asks for until the
// path fits. A result smaller than the buffer is the length without the NUL, so the resize trims
// the unused tail.
result<std::wstring> system_program_path(std::wstring_view file_name) {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = ::GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (n == 0) return last_os_error();
    if (n < directory.size()) {
      directory.resize(n);
      break;
    }
    directory.resize(n);  // n includes the terminating NUL when the buffer was too small
  }
  // A separator is added only when the directory lacks one, so a directory that already ends in
  // '\' gets no second one.
  if (!directory.empty() && directory.back() != L'\\') directory += L'\\';
  directory += file_name;
  return directory;
}

std::wstring build_command_line(std::wstring_view program, std::span<const std::wstring> arguments) {
  std::wstring line;
  // The program name is split on quotes alone, without backslash escapes.
  if (program.empty() || program.find_first_of(L" \t") != std::wstring_view::npos) {
    line += L'"';
    line += program;
    line += L'"';
  } else {
    line += program;
  }
  for (const auto& argument : arguments) {
    line += L' ';
    append_quoted_argument(line, argument);
  }
  return line;
}

// Every stream goes through one lambda that records each original handle and what it became. A
// handle given for two streams therefore yields one inherit-list entry and at most one duplicate.
result<ChildStdio> ChildStdio::from_handles(HANDLE input, HANDLE output, HANDLE error) {
  ChildStdio stdio;
  std::vector<std::pair<HANDLE, HANDLE>> resolved;  // original -> the handle the child gets
  auto resolve = [&](HANDLE original) -> result<HANDLE> {
    // A missing stream is not recorded and adds nothing to the inherit list.
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return HANDLE{nullptr};
    for (const auto& [from, to] : resolved) {
      if (from == original) return to;  // stdout and stderr are often the same handle
    }
    DWORD flags = 0;
    // GetHandleInformation fails for a value that is not an open handle. Recording it as null
    // makes later streams with the same value skip the check.
    if (!::GetHandleInformation(original, &flags)) {
      resolved.emplace_back(original, nullptr);  // a stale value: leave the stream out
      return HANDLE{nullptr};
    }
    HANDLE usable = original;
    if ((flags & HANDLE_FLAG_INHERIT) == 0) {
      // A duplicate rather than flipping the flag on a handle that the rest of the process uses.
      unique_handle copy;
      if (!::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), copy.put(), 0,
                             TRUE, DUPLICATE_SAME_ACCESS)) {
        return last_os_error();
      }
      // The duplicate is owned by duplicates_, so it stays open only as long as the returned
      // ChildStdio; the child must be created before that object is destroyed.
      usable = copy.get();
      stdio.duplicates_.push_back(std::move(copy));
    }
    resolved.emplace_back(original, usable);
    stdio.inherit_.push_back(usable);
    return usable;
  };
  // A failed duplication returns its error at once; duplicates already made for earlier streams
  // close when stdio is destroyed.
  ORVI_TRY(stdio.input_, resolve(input));
  ORVI_TRY(stdio.output_, resolve(output));
  ORVI_TRY(stdio.error_, resolve(error));
  return stdio;
}

result<ChildStdio> ChildStdio::from_current_process() {
  return from_handles(::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                      ::GetStdHandle(STD_ERROR_HANDLE));
}

result<unique_handle> start_program(const std::wstring& program,
                                    std::span<const std::wstring> arguments,
                                    const ChildStdio& stdio, DWORD creation_flags) {
  ORVI_TRY(auto created, create_process(program, arguments, stdio, nullptr, creation_flags));
  return std::move(created.process);
}

result<unique_handle> start_program_with_environment(
    const std::wstring& program, std::span<const std::wstring> arguments, const ChildStdio& stdio,
    std::span<const EnvironmentVariable> environment, DWORD creation_flags) {
  ORVI_TRY(std::wstring block, environment_block_with(environment));
  ORVI_TRY(auto created, create_process(program, arguments, stdio, &block, creation_flags));
  return std::move(created.process);
}

// Any wait result other than signalled is reported as the last system error.
result<std::uint32_t> wait_for_exit_code(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return last_os_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return last_os_error();
  return std::uint32_t{code};
}

// stdio lives until the function returns, so any duplicates it made stay open across both the
// start and the wait.
result<std::uint32_t> run_program(const std::wstring& program,
                                  std::span<const std::wstring> arguments) {
  ORVI_TRY(auto stdio, ChildStdio::from_current_process());
  ORVI_TRY(auto process, start_program(program, arguments, stdio));
  return wait_for_exit_code(process.get());
}

result<OutputPipe> create_output_pipe() {
  // A local process that could guess the name could create or open the pipe first and fail every
  // start of the core; the name carries 128 random bits, and the descriptor admits no one else.
  std::array<std::uint8_t, 16> random{};
  const auto& cng = cng_functions();
  if (!cng) return cng.error();
  const NTSTATUS status = cng->gen_random(nullptr, random.data(), random.size(),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    return Error::msg(fmt::format("BCryptGenRandom failed with status {:#x}",
                                  static_cast<std::uint32_t>(status)));
  }
  std::string random_text;
  // Two lowercase hex digits per byte, so the 16 random bytes give the 32 digits of the name.
  for (const std::uint8_t byte : random) random_text += fmt::format("{:02x}", byte);
  const std::wstring name =
      widen(fmt::format("{}{}", OUTPUT_PIPE_NAME_PREFIX, random_text));

  ORVI_TRY(const auto descriptor, output_pipe_descriptor());
  SECURITY_ATTRIBUTES private_pipe{sizeof(private_pipe), descriptor.get(), FALSE};
  OutputPipe pipe;
  // FILE_FLAG_FIRST_PIPE_INSTANCE fails the call if the name already exists, and the limit of one
  // instance leaves room for no second server. The read end is overlapped for Asio and not
  // inheritable, since private_pipe sets bInheritHandle to FALSE.
  pipe.read_end.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      64 * 1024, 0, &private_pipe));
  if (!pipe.read_end) return last_os_error();
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  // Opening the name connects to the single instance at once, before the name is returned. Share
  // mode 0 and inheritable attributes make this the handle that the child inherits.
  pipe.child_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child_end) return last_os_error();
  pipe.name = name;
  return pipe;
}

result<unique_security_descriptor> output_pipe_descriptor() {
  // The account this process runs as: LocalSystem in the service, the user in a test.
  unique_handle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return last_os_error();
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 ||
      !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return last_os_error();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const auto sid = sid_text(user->User.Sid);
  if (!sid) return Error::os(ERROR_INVALID_SID);
  return security_descriptor_from_sddl(widen(fmt::format(OUTPUT_PIPE_SDDL, *sid)));
}

// Copies the current environment into separate entries, applies each override in turn, sorts the
// entries by name and joins them into one block.
result<std::wstring> environment_block_with(std::span<const EnvironmentVariable> overrides) {
  std::vector<std::wstring> entries;
  {
    wchar_t* const strings = ::GetEnvironmentStringsW();
    if (strings == nullptr) return last_os_error();
    // The system block is a run of NUL-terminated strings ending in an empty one; each step moves
    // past one string and its NUL.
    for (const wchar_t* p = strings; *p != L'\0';) {
      std::wstring entry(p);
      p += entry.size() + 1;
      entries.push_back(std::move(entry));
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& variable : overrides) {
    // Erasing before adding lets a later override of the same name win. Overrides {A=1, a=2} leave
    // only a=2, because the second erases A=1.
    std::erase_if(entries, [&](const std::wstring& entry) {
      return same_name(entry_name(entry), variable.name);
    });
    entries.push_back(variable.name + L'=' + variable.value);
  }
  // stable_sort keeps entries whose names compare equal in their current order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return name_less(entry_name(a), entry_name(b));
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty environment still needs two NULs, so one stands in for the missing entries before the
  // final one.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Each step returns early on failure; pipes already created close with the objects that own them.
result<PipedProgram> start_piped_program(const std::wstring& program,
                                         std::span<const std::wstring> arguments,
                                         std::span<const EnvironmentVariable> environment) {
  ORVI_TRY(auto output, create_output_pipe());
  ORVI_TRY(auto error, create_output_pipe());
  ORVI_TRY(auto block, environment_block_with(environment));
  // This process's standard input is passed through, while the two write ends take the places of
  // stdout and stderr.
  ORVI_TRY(auto stdio, ChildStdio::from_handles(::GetStdHandle(STD_INPUT_HANDLE),
                                                output.child_end.get(), error.child_end.get()));
  // No extra creation flags are passed, so the child shares this process's console when there is
  // one.
  ORVI_TRY(auto created, create_process(program, arguments, stdio, &block));
  // The child has its own copies now; while ours stay open the readers never see the end.
  output.child_end.reset();
  error.child_end.reset();
  return PipedProgram{std::move(created.process), created.pid, std::move(output.read_end),
                      std::move(error.read_end)};
}

}  // namespace tolm_quarn_service_ipc::core::platform
