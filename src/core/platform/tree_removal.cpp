#include "core/platform/tree_removal.hpp"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

namespace {

// Enough to read the kind, list a directory, clear the read-only attribute and delete, on one
// handle.
constexpr DWORD REMOVAL_ACCESS =
    DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY;

// The attributes that the parent's listing shows for `path` (a link made from Linux shows as a
// reparse point only there); 0 when it cannot be listed.
DWORD listing_attributes(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  unique_hfind find(FindFirstFileW(path.c_str(), &data));
  return find ? data.dwFileAttributes : 0;
}

result<void> remove_entry(const std::wstring& path, DWORD listed);

// Every entry is listed before the first one is deleted.
result<void> remove_children(HANDLE directory, const std::wstring& path) {
  std::vector<directory_entry> entries;
  directory_reader reader(directory);
  for (;;) {
    ORVI_TRY(auto entry, reader.next());
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  for (const auto& entry : entries) {
    auto removed = remove_entry(path + L"\\" + entry.name, entry.attributes);
    if (!removed && !is_not_found(removed.error())) return std::move(removed).error();
  }
  return ok();
}

result<void> remove_entry(const std::wstring& path, DWORD listed) {
  ORVI_TRY(auto entry, open_existing(path, REMOVAL_ACCESS, SHARE_ALL, OPEN_DIRECTORY_AS_ITSELF));
  ORVI_TRY(const auto kind, file_security::query_file_kind(entry.get()));
  const bool link = kind.is_reparse_point() || (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!link && kind.is_directory()) ORVI_CHECK(remove_children(entry.get(), path));

  // A link whose handle does not show it (made from Linux, under Wine) holds its target: the
  // target's attributes are not ours to change.
  if (!link || kind.is_reparse_point()) {
    ORVI_TRY(const auto info, file_information(entry.get()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ORVI_CHECK(set_file_attributes(entry.get(), info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY));
    }
  }
  // The entry goes when `entry` closes, right after.
  return mark_for_deletion(entry.get());
}

}  // namespace

result<void> remove_tree(const std::filesystem::path& path) {
  const std::wstring& top = path.native();
  if (top.find(L'\0') != std::wstring::npos) return os_error(ERROR_INVALID_NAME);

  // The top's own kind first, on a handle that asks for nothing more, so that a file there is
  // refused before anything is listed or opened for deletion.
  const DWORD listed = listing_attributes(top);
  {
    ORVI_TRY(auto object,
             open_existing(top, FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_DIRECTORY_AS_ITSELF));
    ORVI_TRY(const auto kind, file_security::query_file_kind(object.get()));
    const bool link = kind.is_reparse_point() || (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && !kind.is_directory()) return os_error(ERROR_DIRECTORY);
  }
  return remove_entry(top, listed);
}

result<void> remove_path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.find(L'\0') != std::wstring::npos) return os_error(ERROR_INVALID_NAME);
  return remove_entry(wide, listing_attributes(wide));
}

}  // namespace tolm_quarn_service_ipc::core::platform
