// Removing a directory with everything below it without ever following a link: the one way the
// service, the installer and the uninstaller delete a tree. std::filesystem::remove_all and
// symlink_status follow links under mingw, so this works on the Win32 calls.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// Removes the directory `path` and everything below it.
//
// An entry counts as a link when its listing attributes or its own handle (opened as itself,
// read with file_security::query_file_kind) show a reparse point: under Wine a link made from
// Linux lists as a reparse point while a handle opened on it reports its target. A link is
// removed as itself and never entered; a directory loses its entries first; an entry marked
// read-only loses that attribute first, since its deletion would fail with ERROR_ACCESS_DENIED.
// Every deletion is requested on the entry's own handle.
//
// `path` itself is looked at first: a link there is removed as itself; a file there fails with
// ERROR_DIRECTORY before anything is listed, and stays. Entries that vanish meanwhile are
// skipped. The first failure ends the removal with its system error (an Error::os link without
// context, such as ERROR_SHARING_VIOLATION for a file held open without delete sharing, or
// ERROR_DIR_NOT_EMPTY), so that callers can retry; what was removed before stays removed. A
// missing `path` fails with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND. Blocks.
result<void> remove_tree(const std::filesystem::path& path);

// Removes `path` whatever it is: a file, a link as itself, or a directory with everything below
// it, each as remove_tree treats the entries below its top (failures alike).
result<void> remove_path(const std::filesystem::path& path);

}  // namespace tolm_quarn_service_ipc::core::platform
