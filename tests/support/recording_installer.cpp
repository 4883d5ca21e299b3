// Takes the place of the staged installer in tests of the preparation mode: appends its command
// line and the names in its own directory (the staging directory, sorted) to the file that
// RECORDING_INSTALLER_RECORD names, and exits with RECORDING_INSTALLER_EXIT (decimal, default 0).
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "support/standins/standin.hpp"

int wmain() {
  const std::wstring record = standin::environment(L"RECORDING_INSTALLER_RECORD");
  if (!record.empty()) {
    standin::append_line(record, ::GetCommandLineW());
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
    standin::append_line(record, listing);
  }
  const std::wstring exit_code = standin::environment(L"RECORDING_INSTALLER_EXIT");
  return exit_code.empty() ? 0 : static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 10));
}
