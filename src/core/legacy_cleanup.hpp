// Legacy clean-up: earlier versions left files and directories owned by LocalSystem below an
// owner's application data root. After the owner's first successful core start the service walks
// the authenticated root once and deletes every entry that LocalSystem owns, leaving everything
// else; the marker `legacy-cleanup-v1` in the owner's directory records that it was done. The
// walk never follows a link, never leaves the root and never deletes the root itself.
//
// Every failure is a service error LegacyCleanupFailed; the start route only logs it, and without
// a marker the next start walks again. The walk descends at most LEGACY_WALK_MAX_DEPTH levels
// below the root; what lies deeper stays, with one WARN, and is never removed once the marker is
// written.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/owner_auth.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view legacy_cleanup_log_target =
    "tolm_quarn_service_ipc::core::legacy_cleanup";

// How deep below the root the walk enters directories: the root's own entries lie at level 1,
// and a directory at a deeper level than this is neither entered nor deleted.
inline constexpr std::size_t LEGACY_WALK_MAX_DEPTH = 32;

inline constexpr std::wstring_view LEGACY_CLEANUP_MARKER_NAME = L"legacy-cleanup-v1";
inline constexpr std::string_view LEGACY_CLEANUP_MARKER_CONTENT = "ok\n";

// How every entry (and the root) is opened: DELETE, READ_CONTROL, FILE_READ_ATTRIBUTES and
// FILE_LIST_DIRECTORY, sharing read, write and delete, as itself with backup semantics.
inline constexpr DWORD LEGACY_ENTRY_ACCESS =
    DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;

// The clean-up step of a committed start, once per owner: secures the owner's directory, stops
// when the marker (links followed) is an ordinary file, and otherwise walks the root and then
// writes the marker "ok\n". The walk and the marker write are one job of the blocking pool: a
// caller that stops waiting (a handler dropped at its deadline) still gets the marker after a
// walk that succeeded. The `_at` form takes the service root, for tests.
boost::asio::awaitable<result<void>> run_legacy_cleanup_once(AuthenticatedOwner owner);
boost::asio::awaitable<result<void>> run_legacy_cleanup_once_at(std::filesystem::path service_root,
                                                                AuthenticatedOwner owner);

// The walk over the authenticated application data root. It runs only while the opened root is
// still the authenticated one: its final path equal to `app_data_root` (by components) and its
// owner the authenticated SID; otherwise a directory above the root may have been swapped for a
// link after authentication, and LocalSystem would delete where the owner chose. Blocks.
result<void> cleanup_legacy_entries(const AuthenticatedOwner& owner);

// Walks the open directory at `path`, listing it through its handle: each entry is opened as
// itself, must lie below `root_reference` by its final path, and is deleted when LocalSystem owns
// it; real subdirectories are walked first, down to LEGACY_WALK_MAX_DEPTH levels below `path`,
// with one listing buffer per open level. The first failure ends the walk; what was deleted
// before stays deleted. Blocks.
result<void> sweep_legacy_directory(HANDLE directory, const std::filesystem::path& path,
                                    const std::string& root_reference);

// Deletes the open entry on its own handle. With `tolerate_not_empty` a directory that still
// holds entries (kept ones) stays without an error. A delete still waiting after
// client_path_waits::SYNCHRONOUS_CALL_LIMIT (on another handle's oplock) is cancelled and fails.
result<void> delete_legacy_entry(HANDLE entry, bool tolerate_not_empty);

// The final path of the open entry (`\\?\C:\...`) as UTF-8 text.
result<std::string> legacy_entry_path(HANDLE entry);

// Opens the root or an entry with LEGACY_ENTRY_ACCESS as itself; gives the plain system error.
result<platform::unique_hfile> open_legacy_root(const std::filesystem::path& path);

}  // namespace tolm_quarn_service_ipc::core
