// Typed wrappers over the Windows file calls that the security checks and the state files share.
// Paths are NUL-free wide strings (check with contains_nul before); failures come back as
// Error::os links with the system error number.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_format.hpp"
#include "core/error.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// Flags for opening an object as itself: a link is opened, never followed.
inline constexpr DWORD OPEN_FILE_AS_ITSELF = FILE_FLAG_OPEN_REPARSE_POINT;
// The same for a directory, which CreateFileW opens only with backup semantics.
inline constexpr DWORD OPEN_DIRECTORY_AS_ITSELF =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// Every share mode: the checks must not make other openers fail.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW of an existing object (OPEN_EXISTING).
result<unique_hfile> open_existing(const std::wstring& path, DWORD access, DWORD share,
                                   DWORD flags);

// GetFileInformationByHandle.
result<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE file);
// GetFileType; FILE_TYPE_UNKNOWN with an error set is a failure.
result<DWORD> file_type(HANDLE file);
// GetFinalPathNameByHandleW with drive letters: `\\?\C:\...`.
result<std::wstring> final_path(HANDLE file);

// Asks the system to delete the open object when its last handle closes
// (SetFileInformationByHandle, FileDispositionInfo). The handle needs DELETE access; a handle
// opened as itself deletes a link, not its target. A non-empty directory fails with
// ERROR_DIR_NOT_EMPTY, a read-only object with ERROR_ACCESS_DENIED.
result<void> mark_for_deletion(HANDLE object);
// Sets the object's attributes, leaving its times alone (SetFileInformationByHandle,
// FileBasicInfo). The handle needs FILE_WRITE_ATTRIBUTES. Zero is taken as
// FILE_ATTRIBUTE_NORMAL.
result<void> set_file_attributes(HANDLE object, DWORD attributes);

// One entry of a directory listing.
struct directory_entry {
  std::wstring name;
  DWORD attributes = 0;  // as the listing shows them: a link made from Linux shows as a reparse
                         // point only here under Wine, its handle reports the target
};

// Reads the entries of a directory, in the system's order without "." and "..", through a handle
// opened with FILE_LIST_DIRECTORY (GetFileInformationByHandleEx, FileFullDirectoryInfo). This lists
// the very directory that was opened and checked; FindFirstFileW opens it again by its path, and
// under Wine that open, which shares no delete access, fails with ERROR_SHARING_VIOLATION while a
// handle with DELETE access is open. One reader per handle, used from one thread.
class directory_reader {
 public:
  explicit directory_reader(HANDLE directory) : directory_(directory) {}

  // The next entry, none after the last one, or the system error.
  result<std::optional<directory_entry>> next();

 private:
  HANDLE directory_;
  std::vector<std::uint64_t> buffer_;  // 8-byte aligned records
  std::size_t offset_ = 0;
  bool filled_ = false;
  bool restart_ = true;
  bool ended_ = false;
};

// RemoveDirectoryW: removes an empty directory (a directory link is removed as itself).
result<void> remove_directory(const std::wstring& path);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
result<void> move_replacing(const std::wstring& source, const std::wstring& target);

// Whether a drive-letter path (`X:\...`, `X:/...`, `\\?\X:\...`) names a local fixed drive, by
// GetDriveTypeW of its drive root. Asked before a client-named path is opened: opening anything on
// a mapped network drive already authenticates this process to the share. False for any other
// form of path.
bool drive_is_local_fixed(std::wstring_view path);

// Whether the volume that holds an existing path (GetVolumePathNameW) is a local fixed drive
// (GetDriveTypeW): asked again of a canonical path, since a link may lead elsewhere. False for a
// path that is not in drive-letter form, and when the volume cannot be found.
bool volume_is_local_fixed(const std::wstring& path);

// MoveFileExW without MOVEFILE_REPLACE_EXISTING (write through): fails when the target exists.
result<void> move_without_replacing(const std::wstring& source, const std::wstring& target);
// DeleteFileW.
result<void> remove_file(const std::wstring& path);
// A failure that found no file, or no directory on the way to it.
bool is_not_found(const Error& error);

// The whole content of a file, opened as itself and sharing read, write and delete, so that a
// reader never makes a writer's replacing move or a removal fail; none when it is not found.
result<std::optional<std::string>> read_whole_file(const std::wstring& path);
// WriteFile until every byte is written; a write that accepts no bytes is a failure.
result<void> write_all(HANDLE file, std::string_view bytes);
// FlushFileBuffers: the written content reaches the disk.
result<void> sync_file(HANDLE file);

// The running program's own executable (GetModuleFileNameW), however long its path.
result<std::filesystem::path> current_executable();

// A path as UTF-8 text, for messages.
inline std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

// A path as quoted, escaped UTF-8 text (debug_quote), for messages.
inline std::string quoted_path(const std::filesystem::path& path) {
  return debug_quote(path_text(path));
}

}  // namespace tolm_quarn_service_ipc::core::platform
