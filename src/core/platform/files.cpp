#include "core/platform/files.hpp"

#include <algorithm>

#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

result<unique_hfile> open_existing(const std::wstring& path, DWORD access, DWORD share,
                                   DWORD flags) {
  unique_hfile file(
      CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) return last_os_error();
  return file;
}

result<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return last_os_error();
  return info;
}

result<DWORD> file_type(HANDLE file) {
  const DWORD type = GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN) {
    const DWORD error = GetLastError();
    if (error != NO_ERROR) return os_error(error);
  }
  return type;
}

result<std::wstring> final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file, path.data(),
                                                   static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return last_os_error();
    // Too small: the length returned includes the terminating NUL.
    if (length >= path.size()) {
      path.resize(length);
      continue;
    }
    path.resize(length);
    return path;
  }
}

result<void> remove_directory(const std::wstring& path) {
  if (!RemoveDirectoryW(path.c_str())) return last_os_error();
  return ok();
}

result<void> move_replacing(const std::wstring& source, const std::wstring& target) {
  if (!MoveFileExW(source.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_os_error();
  }
  return ok();
}

result<void> move_without_replacing(const std::wstring& source, const std::wstring& target) {
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return last_os_error();
  return ok();
}

result<void> remove_file(const std::wstring& path) {
  if (!DeleteFileW(path.c_str())) return last_os_error();
  return ok();
}

bool is_not_found(const Error& error) {
  const auto code = error.os_code();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

result<std::optional<std::string>> read_whole_file(const std::wstring& path) {
  auto file = open_existing(path, GENERIC_READ, SHARE_ALL, OPEN_FILE_AS_ITSELF);
  if (!file) {
    if (is_not_found(file.error())) return std::optional<std::string>();
    return std::move(file).error();
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file->get(), buffer, sizeof(buffer), &got, nullptr)) return last_os_error();
    if (got == 0) return std::optional<std::string>(std::move(content));
    content.append(buffer, got);
  }
}

result<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_os_error();
    if (written == 0) return Error::msg("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  return ok();
}

result<void> sync_file(HANDLE file) {
  if (!FlushFileBuffers(file)) return last_os_error();
  return ok();
}

}  // namespace tolm_quarn_service_ipc::core::platform
