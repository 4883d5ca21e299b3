// Ending a child process: the one call through which the core supervisor ends a core. A link-time
// seam: the shipped programs link terminate_win32.cpp (TerminateProcess); test builds link an
// armable version (tests/support/terminate_armable.cpp) that can make the call fail for a chosen
// process, which Wine never does on its own.
#pragma once

#include <windows.h>

namespace tolm_quarn_service_ipc::core::platform {

// TerminateProcess(process, exit_code): false, with the thread's last error set, on failure.
bool terminate_child_process(HANDLE process, UINT exit_code);

}  // namespace tolm_quarn_service_ipc::core::platform
