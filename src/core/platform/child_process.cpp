#include "core/platform/child_process.hpp"

#include <algorithm>
#include <memory>

#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

void append_quoted_argument(std::wstring& out, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += argument;
    return;
  }
  out += L'"';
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
  std::unique_ptr<unsigned char[]> storage_;
  bool initialised_ = false;
};

}  // namespace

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

result<ChildStdio> ChildStdio::from_handles(HANDLE input, HANDLE output, HANDLE error) {
  ChildStdio stdio;
  std::vector<std::pair<HANDLE, HANDLE>> resolved;  // original -> the handle the child gets
  auto resolve = [&](HANDLE original) -> result<HANDLE> {
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return HANDLE{nullptr};
    for (const auto& [from, to] : resolved) {
      if (from == original) return to;  // stdout and stderr are often the same handle
    }
    DWORD flags = 0;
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
      usable = copy.get();
      stdio.duplicates_.push_back(std::move(copy));
    }
    resolved.emplace_back(original, usable);
    stdio.inherit_.push_back(usable);
    return usable;
  };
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
                                    const ChildStdio& stdio) {
  std::wstring command_line = build_command_line(program, arguments);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  DWORD creation_flags = 0;
  BOOL inherit = FALSE;
  HandleListAttribute attribute;
  if (!stdio.inherit_list().empty()) {
    ORVI_CHECK(attribute.init(stdio.inherit_list()));
    startup.lpAttributeList = attribute.list();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdio.input();
    startup.StartupInfo.hStdOutput = stdio.output();
    startup.StartupInfo.hStdError = stdio.error();
    creation_flags = EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit,
                        creation_flags, nullptr, nullptr, &startup.StartupInfo, &info)) {
    return last_os_error();
  }
  ::CloseHandle(info.hThread);
  return unique_handle(info.hProcess);
}

result<std::uint32_t> wait_for_exit_code(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return last_os_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return last_os_error();
  return std::uint32_t{code};
}

result<std::uint32_t> run_program(const std::wstring& program,
                                  std::span<const std::wstring> arguments) {
  ORVI_TRY(auto stdio, ChildStdio::from_current_process());
  ORVI_TRY(auto process, start_program(program, arguments, stdio));
  return wait_for_exit_code(process.get());
}

}  // namespace tolm_quarn_service_ipc::core::platform
