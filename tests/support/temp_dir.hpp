// A fresh directory under the temporary folder for one test, removed with its files afterwards
// (no subdirectories expected). Windows only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::test {

class TempDir {
 public:
  explicit TempDir(std::string_view label) {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    path_ = fmt::format("{}orvi-{}-{}-{}", core::platform::narrow(base), label,
                        ::GetCurrentProcessId(), counter.fetch_add(1));
    ::CreateDirectoryW(core::platform::widen(path_).c_str(), nullptr);
  }
  ~TempDir() {
    for (const auto& name : files()) ::DeleteFileW(core::platform::widen(file(name)).c_str());
    ::RemoveDirectoryW(core::platform::widen(path_).c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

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
  std::string path_;
};

// Reads a whole file through a handle of its own that lets others write, rename and delete.
inline std::string read_file(const std::string& path) {
  core::platform::unique_hfile f(::CreateFileW(
      core::platform::widen(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(f.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

inline void write_file(const std::string& path, std::string_view content) {
  core::platform::unique_hfile f(::CreateFileW(core::platform::widen(path).c_str(), GENERIC_WRITE, 0,
                                               nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD n = 0;
  ::WriteFile(f.get(), content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
}

}  // namespace tolm_quarn_service_ipc::test
