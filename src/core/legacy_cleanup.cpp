#include "core/legacy_cleanup.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/client_path_waits.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/runtime_generation/path_components.hpp"

namespace tolm_quarn_service_ipc::core {

namespace security = platform::file_security;
using platform::path_text;

namespace {

Error failed(std::string message) {
  return Error::service(ServiceErrorCode::LegacyCleanupFailed, std::move(message));
}

// The status number of a failed security call, as the message shows it.
Error owner_inspection_failed(const Error* cause) {
  return failed(fmt::format("failed to inspect legacy entry owner: Windows error {}",
                            cause != nullptr ? cause->os_code().value_or(0) : 0));
}

std::string trim_separators(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// The owner of the open object, compared with `sid`.
result<bool> owned_by(HANDLE object, PSID sid) {
  auto descriptor = security::read_security(object, OWNER_SECURITY_INFORMATION);
  if (!descriptor) return owner_inspection_failed(&descriptor.error());
  if (!*descriptor) return owner_inspection_failed(nullptr);
  const PSID owner = platform::descriptor_owner(descriptor->get());
  if (owner == nullptr) return owner_inspection_failed(nullptr);
  return platform::same_sid(owner, sid);
}

// An entry that is a real directory, opened as itself: walked next, then deleted when
// LocalSystem owns it.
struct subdirectory {
  platform::unique_hfile handle;
  bool system_owned = false;
};

// One entry of a directory: checked, and deleted when LocalSystem owns it, unless it is a real
// directory, which is handed back to be walked first. `listed` is the listing's attributes: a
// link made from Linux shows as a reparse point only there under Wine, and a link is never
// entered.
result<std::optional<subdirectory>> clean_entry(const std::filesystem::path& path, DWORD listed,
                                                const std::string& root_reference) {
  auto opened = open_legacy_root(path);
  if (!opened) {
    if (platform::is_not_found(opened.error())) return std::nullopt;
    return failed(fmt::format("failed to open legacy entry {}: {}", path_text(path),
                              opened.error().message()));
  }
  platform::unique_hfile entry = std::move(*opened);

  ORVI_TRY(const std::string entry_path, legacy_entry_path(entry.get()));
  const std::string trimmed = trim_separators(entry_path);
  if (trimmed.size() <= root_reference.size() ||
      trimmed.compare(0, root_reference.size(), root_reference) != 0 ||
      (trimmed[root_reference.size()] != '\\' && trimmed[root_reference.size()] != '/')) {
    return failed("legacy entry escaped the authenticated application root");
  }

  auto kind = security::query_file_kind(entry.get());
  if (!kind) {
    return failed(fmt::format("failed to inspect legacy entry: {}", kind.error().message()));
  }
  auto local_system = platform::create_well_known_sid(WinLocalSystemSid);
  if (!local_system) {
    return failed(
        fmt::format("failed to create LocalSystem SID: {}", local_system.error().message()));
  }
  ORVI_TRY(const bool system_owned, owned_by(entry.get(), local_system->get()));

  const bool link = kind->is_reparse_point() || (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (kind->is_directory()) {
    if (!link) return subdirectory{std::move(entry), system_owned};
    if (system_owned) ORVI_CHECK(delete_legacy_entry(entry.get(), false));
    return std::nullopt;
  }
  if (!system_owned) return std::nullopt;
  if (!link) {
    const auto type = platform::file_type(entry.get());
    if (!type) {
      return failed(fmt::format("failed to inspect legacy entry: {}", type.error().message()));
    }
    if (*type != FILE_TYPE_DISK) return std::nullopt;
  }
  ORVI_CHECK(delete_legacy_entry(entry.get(), false));
  return std::nullopt;
}

// Creates or truncates the marker and writes its three bytes.
result<void> write_marker(const std::filesystem::path& marker) {
  platform::unique_hfile file(CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return platform::last_os_error();
  return platform::write_all(file.get(), LEGACY_CLEANUP_MARKER_CONTENT);
}

// The marker counts when it, or what a link in its place leads to, is an ordinary file.
bool marker_present(const std::filesystem::path& marker) {
  auto followed = platform::open_existing(marker.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                          FILE_FLAG_BACKUP_SEMANTICS);
  if (!followed) return false;
  const auto kind = security::query_file_kind(followed->get());
  return kind && !kind->is_directory() &&
         !(kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag));
}

}  // namespace

result<platform::unique_hfile> open_legacy_root(const std::filesystem::path& path) {
  if (path.native().find(L'\0') != std::wstring::npos) {
    return Error::msg("legacy cleanup path contains NUL");
  }
  // The root is a path the owner named: opened as a client's path, like every path below it.
  return security::open_client_path(path.native(), LEGACY_ENTRY_ACCESS,
                                    platform::OPEN_DIRECTORY_AS_ITSELF);
}

result<std::string> legacy_entry_path(HANDLE entry) {
  auto path = platform::final_path(entry);
  if (!path) {
    return failed(fmt::format("failed to resolve legacy entry handle: {}", path.error().message()));
  }
  auto text = platform::narrow_exact(*path);
  if (!text) return failed("legacy entry path is not valid UTF-16");
  return std::move(*text);
}

result<void> delete_legacy_entry(HANDLE entry, bool tolerate_not_empty) {
  // A delete breaks other handles' oplocks and waits for their holder, who may be the owner:
  // cancelled after a while, it fails like any other delete.
  const auto mark = [entry] { return platform::mark_for_deletion(entry); };
  auto deleted = platform::client_path_waits::cancel_synchronous_io_after(
      platform::client_path_waits::SYNCHRONOUS_CALL_LIMIT, mark);
  if (deleted) return ok();
  if (tolerate_not_empty && deleted.error().os_code() == ERROR_DIR_NOT_EMPTY) return ok();
  return failed(
      fmt::format("failed to delete SYSTEM-owned legacy entry: {}", deleted.error().message()));
}

result<void> sweep_legacy_directory(HANDLE directory, const std::filesystem::path& path,
                                    const std::string& root_reference) {
  // One open level of the walk: its handle (none for the directory the caller holds), its
  // listing, and whether it goes once its entries are done.
  struct level {
    platform::unique_hfile handle;
    std::filesystem::path path;
    platform::directory_reader reader;
    bool system_owned = false;
    bool listed = false;  // an entry was read: a later failure is one of reading, not starting
  };
  // A stack of its own rather than recursion: an owner can nest directories thousands deep, and
  // every level holds a handle and a listing buffer.
  std::vector<level> open;
  open.push_back(level{platform::unique_hfile(), path, platform::directory_reader(directory)});
  bool warned = false;
  while (!open.empty()) {
    level& current = open.back();
    auto entry = current.reader.next();
    if (!entry) {
      if (!current.listed) {
        return failed(fmt::format("failed to enumerate legacy directory {}: {}",
                                  path_text(current.path), entry.error().message()));
      }
      return failed(
          fmt::format("failed to read legacy directory entry: {}", entry.error().message()));
    }
    current.listed = true;
    if (!*entry) {
      const level done = std::move(open.back());
      open.pop_back();
      if (done.system_owned) ORVI_CHECK(delete_legacy_entry(done.handle.get(), true));
      continue;
    }
    std::filesystem::path entry_path = current.path / (*entry)->name;
    ORVI_TRY(std::optional<subdirectory> below,
             clean_entry(entry_path, (*entry)->attributes, root_reference));
    if (!below) continue;
    // `open` holds the walked directory and each level below it: this entry lies that deep.
    if (open.size() > LEGACY_WALK_MAX_DEPTH) {
      if (!warned) {
        log::warn(legacy_cleanup_log_target,
                  "Legacy cleanup leaves directories deeper than {} levels: {}",
                  LEGACY_WALK_MAX_DEPTH, path_text(entry_path));
        warned = true;
      }
      continue;
    }
    const HANDLE handle = below->handle.get();
    open.push_back(level{std::move(below->handle), std::move(entry_path),
                         platform::directory_reader(handle), below->system_owned});
  }
  return ok();
}

result<void> cleanup_legacy_entries(const AuthenticatedOwner& owner) {
  const std::filesystem::path& root = owner.app_data_root;
  auto opened = open_legacy_root(root);
  if (!opened) {
    return failed(fmt::format("failed to open application data root {}: {}", path_text(root),
                              opened.error().message()));
  }
  const platform::unique_hfile root_handle = std::move(*opened);
  ORVI_TRY(const std::string reference, legacy_entry_path(root_handle.get()));
  const std::string root_reference = trim_separators(reference);

  // The root must still be the one that authentication proved the owner's.
  using runtime_generation::path_components;
  const auto opened_components = path_components<wchar_t>(platform::widen(root_reference));
  const auto authenticated_components = path_components<wchar_t>(root.native());
  if (opened_components != authenticated_components) {
    return failed(fmt::format("application data root {} changed after authentication",
                              path_text(root)));
  }
  auto sid = platform::sid_from_text(platform::widen(owner.sid));
  const bool sid_valid = sid && IsValidSid(sid->get());
  ORVI_TRY(const bool owned, sid_valid ? owned_by(root_handle.get(), sid->get()) : result<bool>(false));
  if (!owned) {
    return failed(fmt::format("application data root {} is not owned by the authenticated owner",
                              path_text(root)));
  }

  return sweep_legacy_directory(root_handle.get(), root, root_reference);
}

boost::asio::awaitable<result<void>> run_legacy_cleanup_once_at(std::filesystem::path service_root,
                                                                AuthenticatedOwner owner) {
  const std::filesystem::path marker = service_root / paths::USERS_DIRECTORY_NAME /
                                       platform::widen(owner.owner_key) /
                                       LEGACY_CLEANUP_MARKER_NAME;
  if (auto secured = paths::ensure_owner_directory_at(service_root, WindowsIdentity{owner.sid});
      !secured) {
    co_return failed(
        fmt::format("failed to secure cleanup marker root: {:#}", secured.error()));
  }
  if (marker_present(marker)) co_return ok();

  // The walk and the marker write are one job: a caller that stops waiting leaves a job that
  // still records a walk that succeeded.
  auto work = [owner = std::move(owner), marker]() -> result<void> {
    ORVI_CHECK(cleanup_legacy_entries(owner));
    if (auto written = write_marker(marker); !written) {
      return failed(
          fmt::format("failed to persist cleanup marker: {}", written.error().message()));
    }
    return ok();
  };
  std::string task_failure;
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  co_return failed(fmt::format("legacy cleanup task failed: {}", task_failure));
}

boost::asio::awaitable<result<void>> run_legacy_cleanup_once(AuthenticatedOwner owner) {
  auto paths = paths::resolve_service_paths();
  if (!paths) co_return failed(paths.error().message());
  // Made in a statement of its own: g++ 12 mishandles temporaries that own memory inside a
  // co_await expression.
  auto cleaning = run_legacy_cleanup_once_at(paths->root, std::move(owner));
  co_return co_await std::move(cleaning);
}

}  // namespace tolm_quarn_service_ipc::core
