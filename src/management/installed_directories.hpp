// The installed tree as the installer and the uninstaller prepare it: the service root with `bin`
// and `cores` (created and secured with INSTALLER_DIRECTORY_SDDL), the repair gate that lets only
// one of the two programs work at a time, the recovery of a root that an older installation left
// with an owner that can no longer be secured, and the check that the registered service has
// stopped. Both programs call these on their main thread.
//
// The `_at` forms take the root and the service name, so that tests run beside each other with
// their own; the programs call the forms without them, which use the resolved service root and
// `orvi_service`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::wstring_view REPAIR_GATE_FILE_NAME = L".repair.lock";
// The only entries that a recoverable legacy root may hold (compared byte for byte).
inline constexpr std::wstring_view LEGACY_STATE_FILE_NAME = L"desired-state.json";
inline constexpr std::wstring_view LEGACY_STATE_BACKUP_FILE_NAME = L"desired-state.json.legacy.bak";

// The outcome of one try of the gate. Acquired owns the locked gate file: closing the handle, or
// the end of the process, releases the gate. Busy: another process holds it.
struct RepairGate {
  enum class Outcome { Acquired, Busy };
  Outcome outcome = Outcome::Busy;
  core::platform::unique_hfile handle;  // open and locked while Acquired

  bool acquired() const { return outcome == Outcome::Acquired; }
};

// Where these operations work: the service root and the registered service's name.
struct InstallSite {
  std::filesystem::path root;
  std::wstring service_name;
};

// The root joined with `cores`. Touches no file.
std::filesystem::path resolve_cores_dir(const core::paths::ServicePaths& paths);

// Prepares the root and then `bin` (or `cores`) in it as private directories; gives its path.
result<std::filesystem::path> ensure_bin_dir();
result<std::filesystem::path> ensure_cores_dir();

// ensure_bin_dir (with the legacy recovery when it fails), then one try of the gate.
result<RepairGate> acquire_repair_gate();

// Succeeds when `orvi_service` is not registered or is registered and stopped.
result<void> require_service_stopped();

// ---- The same for a given site, and the recovery itself (internals, for tests).

// The root, then `root\<directory_name>`, both with INSTALLER_DIRECTORY_SDDL, without owner
// migration and reclaiming an empty directory of another owner once.
result<std::filesystem::path> ensure_service_directory_at(const std::filesystem::path& root,
                                                          std::wstring_view directory_name);
result<RepairGate> acquire_repair_gate_at(const InstallSite& site);
// Runs after `preparation_failure` of ensure_bin_dir; gives the fresh `bin` when a legacy root
// was preserved, or an error (the preparation failure itself when no legacy root is present).
result<std::filesystem::path> recover_legacy_service_directory_at(const InstallSite& site,
                                                                  Error preparation_failure);
result<void> require_service_stopped(std::wstring_view service_name);

}  // namespace tolm_quarn_service_ipc::management
