// What a directory holds, for tests that show what a run changed: every entry below it by its
// relative path, with a file's content or "<dir>" for a directory (links are not entered).
#pragma once

#include <windows.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/platform/wide.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

using TreeSnapshot = std::map<std::string, std::string>;

inline void add_to_snapshot(const std::filesystem::path& directory, const std::string& prefix,
                            TreeSnapshot& snapshot) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((directory / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::string relative = prefix + core::platform::narrow(name);
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      snapshot[relative] = "<dir>";
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        add_to_snapshot(directory / name, relative + "\\", snapshot);
      }
    } else {
      snapshot[relative] = read_text_file(directory / name);
    }
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
}

inline TreeSnapshot tree_snapshot(const std::filesystem::path& directory) {
  TreeSnapshot snapshot;
  add_to_snapshot(directory, "", snapshot);
  return snapshot;
}

}  // namespace tolm_quarn_service_ipc::test_support
