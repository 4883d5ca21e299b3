// Maintenance of the owner state outside the service, shared by the installer and the uninstaller:
// removing the state of owners whose account no longer exists, and moving an unparsable
// `active-owner.json` aside so that the next start establishes a new owner session. Both take the
// service's owner lock without waiting, so they refuse to work while the service runs.
//
// The `_at` forms take the service paths, so that tests use roots of their own; the programs use
// the forms without them, which resolve the service root.
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view CLEANUP_STALE_OWNERS_ARGUMENT = "--cleanup-stale-owners";

// The owner lock file, opened and locked whole; closing the handle releases it.
result<platform::unique_hfile> lock_owner_state_for_maintenance();
result<platform::unique_hfile> lock_owner_state_for_maintenance_at(const paths::ServicePaths& paths);

// The owner keys (directory names under `users`) removed, in the order of removal.
result<std::vector<std::string>> cleanup_stale_owners();
result<std::vector<std::string>> cleanup_stale_owners_at(const paths::ServicePaths& paths);

// The quarantined path when `active-owner.json` did not parse and was moved aside; none when it
// is missing or parses.
result<std::optional<std::filesystem::path>> repair_active_owner_state();
result<std::optional<std::filesystem::path>> repair_active_owner_state_at(
    const paths::ServicePaths& paths);

// repair_active_owner_state, and on a quarantine the line that tells the user, on `standard_error`.
result<void> repair_active_owner_and_report(std::FILE* standard_error);
result<void> repair_active_owner_and_report_at(const paths::ServicePaths& paths,
                                               std::FILE* standard_error);

// Whether a program's arguments (its own path included) ask for the maintenance mode.
bool wants_stale_owner_maintenance(int argc, wchar_t** argv);

// The maintenance mode: cleanup_stale_owners, its count on `standard_output` (exit code 0), or
// "Error: " and the error chain on `standard_error` (exit code 1). Gives the exit code.
int run_stale_owner_maintenance(std::FILE* standard_output, std::FILE* standard_error);
int run_stale_owner_maintenance_at(const paths::ServicePaths& paths, std::FILE* standard_output,
                                   std::FILE* standard_error);

// How a SID's account lookup decides staleness. 1332 (no mapping) proves a deleted account only
// for a SID of this machine's own account domain, looked up locally: for a domain account it may
// just mean that the domain controller did not answer in time.
enum class OwnerAccount { Exists, Deleted, Unknown };
result<OwnerAccount> owner_account_state(std::string_view sid_text);

// The SID of this machine's account domain (LSA, PolicyAccountDomainInformation), as text.
result<std::string> account_domain_sid_text();

}  // namespace tolm_quarn_service_ipc::core
