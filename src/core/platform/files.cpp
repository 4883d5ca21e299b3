#include "core/platform/files.hpp"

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

result<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_os_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);  // truncated: try again with room
  }
}

}  // namespace tolm_quarn_service_ipc::core::platform
