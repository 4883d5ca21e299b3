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

result<std::optional<directory_entry>> directory_reader::next() {
  constexpr std::size_t BUFFER_BYTES = 64 * 1024;
  for (;;) {
    if (ended_) return std::optional<directory_entry>();
    if (!filled_) {
      buffer_.resize(BUFFER_BYTES / sizeof(std::uint64_t));
      const FILE_INFO_BY_HANDLE_CLASS kind =
          restart_ ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
      if (!GetFileInformationByHandleEx(directory_, kind, buffer_.data(), BUFFER_BYTES)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_MORE_FILES) {
          ended_ = true;
          continue;
        }
        return os_error(error);
      }
      restart_ = false;
      filled_ = true;
      offset_ = 0;
    }
    const auto* record = reinterpret_cast<const FILE_FULL_DIR_INFO*>(
        reinterpret_cast<const unsigned char*>(buffer_.data()) + offset_);
    directory_entry entry{std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t)),
                          record->FileAttributes};
    if (record->NextEntryOffset == 0) {
      filled_ = false;
    } else {
      offset_ += record->NextEntryOffset;
    }
    if (entry.name == L"." || entry.name == L"..") continue;
    return std::optional<directory_entry>(std::move(entry));
  }
}

result<void> mark_for_deletion(HANDLE object) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(object, FileDispositionInfo, &disposition,
                                  sizeof(disposition))) {
    return last_os_error();
  }
  return ok();
}

result<void> set_file_attributes(HANDLE object, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(object, FileBasicInfo, &basic, sizeof(basic))) {
    return last_os_error();
  }
  return ok();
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

}  // namespace tolm_quarn_service_ipc::core::platform
