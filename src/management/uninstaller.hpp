// The uninstaller: under the repair gate it stops and deletes the service registration and waits
// until the service manager has forgotten it, removes the service executable from `bin`, moves a
// corrupt `active-owner.json` aside and cleans up the cores' firewall rules and `cores`. Owner
// state stays. With "--cleanup-stale-owners" anywhere among its arguments it runs only the
// stale-owner maintenance. One thread.
//
// The `_at` form takes the paths, the service name and the number of looks of the two waits, so
// that tests use roots and services of their own and short waits; the program uses the resolved
// root, `orvi_service` and 200 looks each.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths/service_paths.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr int GATE_BUSY_EXIT_CODE = 75;
inline constexpr unsigned SERVICE_WAIT_LOOKS = 200;

struct UninstallSite {
  core::paths::ServicePaths paths;
  std::wstring service_name;
  // The stop wait reads the state at most this often, the deletion wait opens the service at
  // most this often; 100 ms between two looks.
  unsigned stop_readings = SERVICE_WAIT_LOOKS;
  unsigned deletion_opens = SERVICE_WAIT_LOOKS;
};

// The program's whole run; gives its exit code. Writes its lines to standard output and error.
int uninstaller_main(int argc, wchar_t** argv);

// Everything after the paths were resolved: the gate, the service, the files; gives the exit code.
int uninstall_at(const UninstallSite& site);

// The service steps: `site.service_name` stopped (unless stopped already), its registration
// deleted and waited for until the manager no longer opens it. Nothing when it is not registered.
result<void> remove_service_registration(SC_HANDLE manager, const UninstallSite& site);

}  // namespace tolm_quarn_service_ipc::management
