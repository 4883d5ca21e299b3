// Shared by the stand-ins for system programs that the test prefix installs in system32 (see
// tests/support/prepare-prefix). Each stand-in does what the real program does for the arguments
// the service passes, records its command line, and can be told to misbehave, all through
// variables of its own environment named STANDIN_<NAME>_...:
//   STANDIN_<NAME>_RECORD  a file to which each run appends its command line (UTF-8, one line)
//   STANDIN_<NAME>_MODE    how to misbehave; empty or unset: behave like the real program
#pragma once

#include <windows.h>

#include <string>

namespace standin {

inline std::wstring environment(const std::wstring& name) {
  wchar_t buffer[32'768];
  const DWORD n = ::GetEnvironmentVariableW(name.c_str(), buffer, 32'768);
  if (n == 0 || n >= 32'768) return {};
  return std::wstring(buffer, n);
}

// Appends `line` and a newline, as UTF-8, to `file`; nothing when `file` is empty or cannot be
// opened.
inline void append_line(const std::wstring& file, const std::wstring& line) {
  if (file.empty()) return;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), n,
                        nullptr, nullptr);
  text += '\n';
  const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(handle);
}

inline void record_command_line(const std::wstring& program) {
  append_line(environment(L"STANDIN_" + program + L"_RECORD"), ::GetCommandLineW());
}

inline std::wstring mode(const std::wstring& program) {
  return environment(L"STANDIN_" + program + L"_MODE");
}

}  // namespace standin
