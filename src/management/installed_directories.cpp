/*
 * Prepares the service root and its `bin` and `cores` as private directories, takes the repair
 * gate, and recovers a legacy root whose preparation failed. acquire_repair_gate resolves the site
 * and prepares `bin`. If that fails, recover_legacy_service_directory_at runs
 * preserve_legacy_root, then prepares `bin` again before one try of the gate. preserve_legacy_root
 * holds the root open without delete sharing while it checks it: an ordinary directory, an owner
 * that is not accepted, and only the two state files inside. It then requires elevation, takes the
 * core execution lock and checks that nothing runs. Only then does it rename the root by handle to
 * a sibling.
 */
#include "management/installed_directories.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/execution_lock.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/sddl.hpp"
#include "management/service_manager.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::quoted_path;
namespace security = core::platform::file_security;
using platform::path_text;

namespace {

// Resolves the service paths on every call and pairs the root with SERVICE_NAME.
result<InstallSite> installed_site() {
  ORVI_TRY(const core::paths::ServicePaths paths, core::paths::resolve_service_paths());
  return InstallSite{paths.root, std::wstring(core::paths::SERVICE_NAME)};
}

// A resolution failure is returned before any directory is touched.
result<fs::path> ensure_installed_directory(std::wstring_view name) {
  ORVI_TRY(const core::paths::ServicePaths paths, core::paths::resolve_service_paths());
  return ensure_service_directory_at(paths.root, name);
}

// One try of the gate in `bin`.
result<RepairGate> try_repair_gate(const fs::path& bin) {
  // The gate file sits directly in `bin`; the same name is used by every process that tries the
  // gate.
  const fs::path gate = bin / REPAIR_GATE_FILE_NAME;
  auto open = [&]() -> result<platform::unique_hfile> {
    ORVI_TRY(const std::wstring wide, core::paths::wide_path(gate));
    // OPEN_ALWAYS never truncates: whatever the file holds stays.
    return security::create_file(wide, GENERIC_READ | GENERIC_WRITE, platform::SHARE_ALL,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  ORVI_TRY(auto handle, open().with_context([&] {
    return fmt::format("failed to open service repair gate {}", quoted_path(gate));
  }));
  // A zeroed OVERLAPPED puts the lock at offset 0. MAXDWORD for both the low and high length
  // covers the whole 64-bit range, so two gates on the same file always conflict.
  OVERLAPPED at_zero{};
  if (::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &at_zero)) {
    return RepairGate{RepairGate::Outcome::Acquired, std::move(handle)};
  }
  // The code is read before reset, because closing the handle may change the last error.
  const DWORD code = ::GetLastError();
  // The file is closed on both failure paths; Busy carries an empty handle, so it never holds the
  // gate.
  handle.reset();
  // LOCKFILE_FAIL_IMMEDIATELY turns a lock held elsewhere into ERROR_LOCK_VIOLATION instead of a
  // wait. Every other code is an error.
  if (code == ERROR_LOCK_VIOLATION) return RepairGate{RepairGate::Outcome::Busy, platform::unique_hfile()};
  return Error::os(code).context(
      fmt::format("failed to lock service repair gate {}", quoted_path(gate)));
}

// Nanoseconds since 1970 from the precise system time.
result<std::uint64_t> unix_time_ns() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // FILETIME counts 100 ns ticks since 1601, split into two 32-bit halves.
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  constexpr std::uint64_t unix_epoch_ticks = 116'444'736'000'000'000ull;  // 1970 in 100 ns
  if (ticks < unix_epoch_ticks) return Error::msg("system time is before the Unix epoch");
  // Example: ticks equal to unix_epoch_ticks plus 10'000'000 are one second after 1970, which
  // gives 1'000'000'000 ns.
  return (ticks - unix_epoch_ticks) * 100;
}

// Whether this process's token is elevated (an administrator's full token).
result<bool> process_is_elevated() {
  // Only TOKEN_QUERY is needed for TokenElevation; the handle closes when `token` goes out of
  // scope.
  platform::unique_handle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return platform::last_os_error();
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
    return platform::last_os_error();
  }
  return elevation.TokenIsElevated != 0;
}

// Renames the open object to `target` (a full path), never replacing an existing one.
result<void> rename_by_handle(HANDLE object, const std::wstring& target) {
  // FILE_RENAME_INFO already declares a one-WCHAR FileName. With the zero fill, the buffer
  // therefore ends in a NUL after the copied name. Example: a 10-character target adds 20 bytes to
  // the header size.
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // With FALSE, an existing target makes the rename fail instead of overwriting it. A null
  // RootDirectory means FileName is read as a full path.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  // FileNameLength is in bytes and excludes the terminator.
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  if (!::SetFileInformationByHandle(object, FileRenameInfo, info, static_cast<DWORD>(bytes))) {
    return platform::last_os_error();
  }
  return ok();
}

// One entry of a legacy root, with the attributes that the listing gave.
result<void> check_legacy_entry(const fs::path& path, const std::wstring& name, DWORD listed) {
  const auto unrecognized = [&] {
    return Error::msg(fmt::format(
        "legacy service directory contains an unrecognized entry {}; leaving it unchanged",
        quoted_path(path)));
  };
  // The name check comes first, so an unknown name is refused without opening it.
  if (name != LEGACY_STATE_FILE_NAME && name != LEGACY_STATE_BACKUP_FILE_NAME) return unrecognized();
  // The listed attributes are checked before opening, so a link seen by the listing is never
  // followed.
  if ((listed & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return unrecognized();
  ORVI_TRY(auto object, platform::open_existing(path.native(), FILE_READ_ATTRIBUTES,
                                                platform::SHARE_ALL,
                                                platform::OPEN_DIRECTORY_AS_ITSELF));
  ORVI_TRY(const auto kind, security::query_file_kind(object.get()));
  // A second look on the opened object catches a directory or link that the listing reported as a
  // plain file.
  if (kind.is_directory() || kind.is_reparse_point()) return unrecognized();
  return ok();
}

// Every entry of a legacy root must be one of its two state files, a plain file. An entry is a
// link when either the listing or the entry opened as itself says so: under Wine a handle on a
// link made from Linux reports its target. The listing goes through a handle of its own that
// shares deletion, since the root is held open for deletion meanwhile (FindFirstFileW under Wine
// does not share it).
result<void> check_legacy_entries(const fs::path& root, const std::wstring& wide_root) {
  ORVI_TRY(auto listing, platform::open_existing(wide_root, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                                 platform::SHARE_ALL,
                                                 platform::OPEN_DIRECTORY_AS_ITSELF));
  // 8-byte aligned, as the entries hold 64-bit fields.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  // Records whether any entry other than "." and ".." was seen. A root with no such entry is
  // refused instead of moved.
  bool any = false;
  for (;;) {
    // Each call continues the listing of this handle from where the last one stopped.
    // ERROR_NO_MORE_FILES ends it.
    if (!::GetFileInformationByHandleEx(listing.get(), FileIdBothDirectoryInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      return platform::last_os_error();
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      // FileName is not NUL-terminated, so its length in bytes sets the string size.
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        any = true;
        // The first entry that fails check_legacy_entry ends the whole check with its error.
        ORVI_CHECK(check_legacy_entry(root / name, name, entry->FileAttributes));
      }
      // A zero NextEntryOffset marks the last entry in this batch; the outer loop then asks for
      // the next batch.
      if (entry->NextEntryOffset == 0) break;
      bytes += entry->NextEntryOffset;
    }
  }
  if (!any) return Error::msg("legacy service directory changed during recovery; retry installation");
  return ok();
}

// Steps up to the move; gives the preserved path, or nothing when the root is no legacy root. Any
// error is a recovery failure. `lock` keeps the core execution lock past this function.
result<std::optional<fs::path>> preserve_legacy_root(const InstallSite& site,
                                                     std::optional<core::CoreExecutionLock>& lock,
                                                     bool& root_missing) {
  ORVI_TRY(const std::wstring wide_root, core::paths::wide_path(site.root));
  // No delete sharing: nobody else can rename or delete the root while the checks run. DELETE for
  // the rename by handle, READ_CONTROL for the owner, FILE_READ_ATTRIBUTES for its kind.
  auto opened = platform::open_existing(wide_root, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        platform::OPEN_DIRECTORY_AS_ITSELF);
  // A root that does not exist is not an error here. `root_missing` is set and no path is
  // returned, so the caller gives back the original preparation failure.
  if (!opened) {
    const auto code = opened.error().os_code();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      root_missing = true;
      return std::optional<fs::path>();
    }
    return std::move(opened).error().context("could not reserve legacy service directory for recovery");
  }
  platform::unique_hfile root = std::move(*opened);

  // A failure of either query counts the same as a wrong kind.
  const auto kind = security::query_file_kind(root.get());
  const auto type = platform::file_type(root.get());
  if (!kind || !kind->is_directory() || kind->is_reparse_point() || !type ||
      *type != FILE_TYPE_DISK) {
    return Error::msg(
        fmt::format("legacy service path {} is not an ordinary directory", quoted_path(site.root)));
  }

  ORVI_TRY(const bool accepted, core::paths::has_accepted_owner(root.get()));
  // An accepted owner means this is no legacy root: nothing is moved, and the caller returns the
  // original failure.
  if (accepted) return std::optional<fs::path>();

  // The entry check runs before the elevation check, so an unexpected entry is reported even when
  // the installer is not elevated.
  ORVI_CHECK(check_legacy_entries(site.root, wide_root));

  ORVI_TRY(const bool elevated, process_is_elevated());
  if (!elevated) return Error::msg("legacy service directory recovery requires an elevated installer");

  // The lock is stored in the caller's optional, so it stays held after the rename until `bin` is
  // recreated.
  ORVI_TRY(lock, core::acquire_core_execution_lock());
  ORVI_CHECK(require_service_stopped(site.service_name)
                 .context("stop the service before repairing its legacy state directory"));
  ORVI_CHECK(core::ensure_no_running_core(true).context(
      "stop remaining service and core processes before repairing legacy state"));

  const fs::path name = site.root.filename();
  // A root such as a bare drive has no file name to extend.
  if (name.empty()) return Error::msg("legacy service directory has no name");
  ORVI_TRY(const std::uint64_t now_ns, unix_time_ns());
  // Example: a root D:\data\svc, pid 1234 and now_ns 5 give D:\data\svc.legacy-1234-5. The pid and
  // the nanosecond time keep names from repeated recoveries apart.
  const fs::path target = site.root.parent_path() /
                          (name.native() + platform::widen(fmt::format(
                                               ".legacy-{}-{}", ::GetCurrentProcessId(), now_ns)));
  ORVI_TRY(const std::wstring wide_target, core::paths::wide_path(target));
  // The rename acts on the handle that was checked, so it is the same directory, not whatever the
  // path points to now.
  ORVI_CHECK(rename_by_handle(root.get(), wide_target).with_context([&] {
    return fmt::format("could not preserve legacy service directory at {}", quoted_path(target));
  }));
  // Closing the handle frees the original path for the fresh root.
  root.reset();
  return std::optional<fs::path>(target);
}

}  // namespace

fs::path resolve_cores_dir(const core::paths::ServicePaths& paths) {
  // Joins the path only; it neither checks nor creates `cores`.
  return paths.root / L"cores";
}

result<fs::path> ensure_service_directory_at(const fs::path& root, std::wstring_view directory_name) {
  // migrate_owner is false, so an existing directory keeps its owner. reclaim_empty lets an empty
  // directory of another owner be taken over.
  const core::paths::PrivateDirectoryOptions options{.migrate_owner = false, .reclaim_empty = true};
  ORVI_CHECK(core::paths::ensure_private_service_directory(root, core::INSTALLER_DIRECTORY_SDDL,
                                                           options));
  // The root is prepared before its child. A failure at the root returns before the child is
  // looked at.
  fs::path directory = root / directory_name;
  ORVI_CHECK(core::paths::ensure_private_service_directory(
      directory, core::INSTALLER_DIRECTORY_SDDL, options));
  return directory;
}

result<fs::path> ensure_bin_dir() { return ensure_installed_directory(core::paths::BIN_DIRECTORY_NAME); }

result<fs::path> ensure_cores_dir() { return ensure_installed_directory(L"cores"); }

result<RepairGate> acquire_repair_gate() {
  auto site = installed_site();
  // A root that cannot be resolved is returned before any directory is prepared.
  if (!site) return std::move(site).error();
  return acquire_repair_gate_at(*site);
}

result<RepairGate> acquire_repair_gate_at(const InstallSite& site) {
  auto bin = ensure_service_directory_at(site.root, core::paths::BIN_DIRECTORY_NAME);
  if (!bin) {
    // Recovery runs only when `bin` could not be prepared; its error message becomes the context
    // of the preparation failure.
    ORVI_TRY(const fs::path recovered,
             recover_legacy_service_directory_at(site, std::move(bin).error()));
    return try_repair_gate(recovered);
  }
  return try_repair_gate(*bin);
}

result<fs::path> recover_legacy_service_directory_at(const InstallSite& site,
                                                     Error preparation_failure) {
  std::optional<core::CoreExecutionLock> lock;
  bool root_missing = false;
  auto preserved = preserve_legacy_root(site, lock, root_missing);
  if (!preserved) {
    // A failed recovery keeps the original failure as the error and adds the recovery error as
    // context, in the alternate format.
    return std::move(preparation_failure)
        .context(fmt::format("legacy directory recovery failed: {:#}", preserved.error()));
  }
  // No path means the root was missing or had an accepted owner: nothing was moved, so the
  // original failure stands.
  if (!preserved->has_value()) return preparation_failure;
  const fs::path target = **preserved;
  const std::string line = fmt::format("Preserved legacy service state at {}\n", quoted_path(target));
  // The preserved path is printed and flushed right away, so it is on record even if the next step
  // fails.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // The original root path is free after the rename, so this prepares a new root and `bin` under
  // the installer's own descriptor.
  auto bin = ensure_service_directory_at(site.root, core::paths::BIN_DIRECTORY_NAME);
  lock.reset();  // released before the gate is tried
  if (!bin) {
    // On failure, the error still names where the old state was moved.
    return std::move(bin).error().context(
        fmt::format("legacy service state was preserved at {}", quoted_path(target)));
  }
  return std::move(*bin);
}

result<void> require_service_stopped() { return require_service_stopped(core::paths::SERVICE_NAME); }

result<void> require_service_stopped(std::wstring_view service_name) {
  ORVI_TRY(const auto manager, connect_service_manager(SC_MANAGER_CONNECT));
  auto service = open_service(manager.get(), service_name, SERVICE_QUERY_STATUS);
  if (!service) {
    // An unregistered service counts as stopped. Any other failure to open it is an error, since
    // the state cannot be confirmed.
    if (service.error().os_code() == ERROR_SERVICE_DOES_NOT_EXIST) return ok();
    return std::move(service).error().context("cannot confirm that the service has stopped");
  }
  ORVI_TRY(const ServiceStatus status, query_service_status(service->get()));
  // Any state except Stopped, pending states included, fails and is named in the message.
  if (status.state != ServiceRunState::Stopped) {
    return Error::msg(fmt::format("service is {}; Sidecar fallback requires a stopped service",
                                  service_run_state_name(status.state)));
  }
  return ok();
}

}  // namespace tolm_quarn_service_ipc::management
