// The entry of orvi-service-install: the preparation mode when the desktop client starts it, the
// stale-owner maintenance when asked for anywhere on the command line, and otherwise the elevated
// installation under the repair gate, of the service with its cores or of the cores alone.
#pragma once

namespace tolm_quarn_service_ipc::management {

// Exit code 75: another installer or uninstaller holds the repair gate.
inline constexpr int REPAIR_GATE_BUSY_EXIT_CODE = 75;

// Runs the installer on the process's command line and gives its exit code: 0, 1 after "Error: "
// and the error on standard error, or REPAIR_GATE_BUSY_EXIT_CODE.
int installer_main();

}  // namespace tolm_quarn_service_ipc::management
