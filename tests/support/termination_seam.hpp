// The test build's terminate_child_process (core/platform/terminate.hpp): TerminateProcess, unless
// a failure is armed for the process, in which case the call leaves the process alone and fails
// with the armed error (ERROR_ACCESS_DENIED as Windows answers for a process that refuses to end
// or has ended, or any other error). Armed per process id, within this test process.
#pragma once

#include <windows.h>

namespace tolm_quarn_service_ipc::test_support {

// `pid` 0 arms every process that is not armed on its own (for a child whose id is not known
// beforehand, such as a restarted core).
void arm_termination_failure(DWORD pid, DWORD error);
void disarm_termination_failure(DWORD pid);
// How many calls of the seam have been refused for `pid` since it was armed.
int refused_terminations(DWORD pid);

// Arms a failure for one process while it lives.
class ArmedTerminationFailure {
 public:
  ArmedTerminationFailure(DWORD pid, DWORD error) : pid_(pid) { arm_termination_failure(pid, error); }
  ~ArmedTerminationFailure() { disarm_termination_failure(pid_); }
  ArmedTerminationFailure(const ArmedTerminationFailure&) = delete;
  ArmedTerminationFailure& operator=(const ArmedTerminationFailure&) = delete;

 private:
  DWORD pid_;
};

}  // namespace tolm_quarn_service_ipc::test_support
