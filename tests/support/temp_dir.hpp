// TempDirectory seen through UTF-8 text paths, for tests that name files as strings.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test {

class TempDir {
 public:
  // The label only helps a reader of the temporary folder; names never collide without it.
  explicit TempDir(std::string_view /*label*/) : path_(core::platform::narrow(dir_.path().native())) {}

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return fmt::format("{}\\{}", path_, name); }

  // File names in the directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    core::platform::unique_hfind find(
        ::FindFirstFileW(core::platform::widen(path_ + "\\*").c_str(), &data));
    if (!find) return names;
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        names.push_back(core::platform::narrow(data.cFileName));
      }
    } while (::FindNextFileW(find.get(), &data));
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  test_support::TempDirectory dir_;
  std::string path_;
};

// Reads a whole file through a handle of its own that lets others write, rename and delete.
inline std::string read_file(const std::string& path) {
  return test_support::read_text_file(core::platform::widen(path));
}

inline void write_file(const std::string& path, std::string_view content) {
  test_support::write_text_file(core::platform::widen(path), content);
}

}  // namespace tolm_quarn_service_ipc::test
