/*
 * Forwards terminate_child_process to TerminateProcess and leaves its last error for the caller.
 */
#include "core/platform/terminate.hpp"

namespace tolm_quarn_service_ipc::core::platform {

bool terminate_child_process(HANDLE process, UINT exit_code) {
  return ::TerminateProcess(process, exit_code) != FALSE;
}

}  // namespace tolm_quarn_service_ipc::core::platform
