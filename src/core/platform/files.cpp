/*
 * Typed wrappers over Windows file calls, each failure turned into an Error::os link from
 * GetLastError or a returned status. directory_reader keeps a 64 KiB record buffer, a byte offset
 * and three flags between calls, so each next() either hands out the record at the offset or
 * refills the buffer first. The drive checks parse only drive-letter paths and ask GetDriveTypeW
 * of the root. read_whole_file, write_all, final_path and current_executable loop until the whole
 * content, all bytes or a long enough buffer is had.
 */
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
  // FILE_TYPE_UNKNOWN is also a legitimate answer for an object of no known type; only a set error
  // makes it a failure, and NO_ERROR returns the value as is.
  if (type == FILE_TYPE_UNKNOWN) {
    const DWORD error = GetLastError();
    if (error != NO_ERROR) return os_error(error);
  }
  return type;
}

result<std::wstring> final_path(HANDLE file) {
  // Starts with MAX_PATH characters; for a 300-character path the first call returns 301 (the size
  // needed, NUL included), the string grows to 301, and the second call returns 300, which is
  // kept.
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

// The first fill uses the restart class so the listing starts from the beginning of the directory;
// later fills continue where the previous one stopped. Once the system reports no more files,
// every later call returns none without asking again.
result<std::optional<directory_entry>> directory_reader::next() {
  constexpr std::size_t BUFFER_BYTES = 64 * 1024;
  for (;;) {
    if (ended_) return std::optional<directory_entry>();
    if (!filled_) {
      // Sized in 8-byte elements for alignment: 64 KiB / 8 = 8192 elements, handed to the call as
      // 65536 bytes.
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
    // FileNameLength counts bytes and the name carries no NUL, so the length is halved into wide
    // characters.
    directory_entry entry{std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t)),
                          record->FileAttributes};
    // Zero marks the buffer's last record, so the next call refills; the offset advances before
    // "." and ".." are skipped, so a skipped record is never read twice.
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
  // A zero attribute value is replaced by FILE_ATTRIBUTE_NORMAL so that a request for no
  // attributes still asks the system to set them.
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

namespace {

bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The drive letter of `X:\...`, `X:/...` or `\\?\X:\...`; 0 for any other form.
wchar_t drive_letter_of(std::wstring_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' &&
      (path[2] == L'\\' || path[2] == L'/')) {
    return path[0];
  }
  // The verbatim form is `\\?\` followed by `X:\`, so the letter sits at index 4; `\\?\D:\x` gives
  // 'D', while `\\?\UNC\...` gives 0 because index 5 is not a colon.
  if (path.size() >= 7 && path.substr(0, 4) == L"\\\\?\\" && is_ascii_letter(path[4]) &&
      path[5] == L':' && path[6] == L'\\') {
    return path[4];
  }
  return 0;
}

bool is_local_fixed_root(wchar_t letter) {
  // The drive root `X:\` as a NUL-terminated string, built without allocating.
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  return GetDriveTypeW(root) == DRIVE_FIXED;
}

}  // namespace

bool drive_is_local_fixed(std::wstring_view path) {
  const wchar_t letter = drive_letter_of(path);
  return letter != 0 && is_local_fixed_root(letter);
}

bool volume_is_local_fixed(const std::wstring& path) {
  // An embedded NUL would make c_str() name a shorter path than the one checked, so such a path is
  // refused before any system call.
  if (drive_letter_of(path) == 0 || path.find(L'\0') != std::wstring::npos) return false;
  // Room for the whole path, a trailing backslash and the NUL; for `C:\a` that is 6 characters,
  // and the volume `C:\` fits.
  std::wstring volume(path.size() + 2, L'\0');
  if (!GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return false;
  }
  // The call writes a NUL-terminated name into the larger buffer; everything from the first NUL on
  // is cut off.
  volume.resize(volume.find(L'\0'));
  // GetDriveTypeW is reliable for `C:\`; drop the verbatim prefix of `\\?\C:\`.
  if (volume.starts_with(L"\\\\?\\") && drive_letter_of(volume) != 0) volume.erase(0, 4);
  return GetDriveTypeW(volume.c_str()) == DRIVE_FIXED;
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
    // Not found gives none, which stays distinct from an empty file, which gives an empty string.
    if (is_not_found(file.error())) return std::optional<std::string>();
    return std::move(file).error();
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file->get(), buffer, sizeof(buffer), &got, nullptr)) return last_os_error();
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return std::optional<std::string>(std::move(content));
    content.append(buffer, got);
  }
}

result<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each write is capped at 1 GiB so the count fits a DWORD; 3 GiB takes at least three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_os_error();
    // Without this check, a write that accepts nothing would repeat forever.
    if (written == 0) return Error::msg("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  return ok();
}

result<void> sync_file(HANDLE file) {
  if (!FlushFileBuffers(file)) return last_os_error();
  return ok();
}

result<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_os_error();
    // A truncated name comes back with the full buffer length, so only a shorter length proves the
    // whole path fits; at 260 of 260 the buffer doubles to 520 and the call repeats.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);  // truncated: try again with room
  }
}

}  // namespace tolm_quarn_service_ipc::core::platform
