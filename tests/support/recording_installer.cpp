// Takes the place of the staged installer in tests of the preparation mode: appends its command
// line and the names in its own directory (the staging directory, sorted) to the file that
// RECORDING_INSTALLER_RECORD names, and exits with RECORDING_INSTALLER_EXIT (decimal, default 0).
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
  return n == 0 || n >= 4096 ? std::wstring() : std::wstring(buffer, n);
}

void append(const std::wstring& file, const std::wstring& line) {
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

}  // namespace

int wmain() {
  const std::wstring record = variable(L"RECORDING_INSTALLER_RECORD");
  if (!record.empty()) {
    append(record, ::GetCommandLineW());
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring directory(self, n);
    directory.erase(directory.find_last_of(L'\\'));
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if (std::wcscmp(entry.cFileName, L".") && std::wcscmp(entry.cFileName, L"..")) {
          names.emplace_back(entry.cFileName);
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    std::sort(names.begin(), names.end());
    std::wstring listing = L"staged:";
    for (const auto& name : names) listing += L" " + name;
    append(record, listing);
  }
  const std::wstring exit_code = variable(L"RECORDING_INSTALLER_EXIT");
  return exit_code.empty() ? 0 : static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 10));
}
