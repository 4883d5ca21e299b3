// A fresh directory under the temporary directory for one test, removed with its contents
// afterwards. Names carry the process id and a counter, so tests running in parallel never meet.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::test_support {

class TempDirectory {
 public:
  TempDirectory() {
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::filesystem::path(std::wstring(temp, length)) /
            core::platform::widen(fmt::format("orvi-test-{}-{}-{}", GetCurrentProcessId(),
                                              counter.fetch_add(1), GetTickCount64()));
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDirectory() { remove_tree(path_.native()); }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Win32 calls only: std::filesystem::remove_all follows links under mingw.
  static void remove_tree(const std::wstring& directory) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = directory + L"\\" + name;
        const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          if (!is_link) remove_tree(child);
          RemoveDirectoryW(child.c_str());
        } else {
          SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(directory.c_str());
  }

 private:
  std::filesystem::path path_;
};

// Writes `content` to a new or truncated file.
inline bool write_text_file(const std::filesystem::path& path, std::string_view content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                            nullptr);
  CloseHandle(file);
  return ok && written == content.size();
}

// Whether anything (file, directory, link) exists at `path`.
inline bool object_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The whole content of a file, or "<missing>".
inline std::string read_text_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                            FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got != 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// The lines of `text` without their "\n" or "\r\n"; a final line break starts no empty line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The lines of a file (lines_of); none when the file is missing.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  const std::string text = read_text_file(path);
  return text == "<missing>" ? std::vector<std::string>{} : lines_of(text);
}

// The final (`\\?\`) path of an existing file or directory, or empty when it cannot be opened.
inline std::wstring final_path_of(const std::filesystem::path& path) {
  auto object = core::platform::open_existing(path.native(), FILE_READ_ATTRIBUTES,
                                              core::platform::SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS);
  if (!object) return L"";
  auto final_path = core::platform::final_path(object->get());
  return final_path ? *final_path : L"";
}

}  // namespace tolm_quarn_service_ipc::test_support
