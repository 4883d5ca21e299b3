/*
 * Test-build version of terminate_child_process. Tests arm a failure error per process id in one
 * map, guarded by a single mutex. The seam refuses a process armed directly, or any process
 * through the id-0 entry: it counts the refusal and sets the armed error. Any other process goes
 * to TerminateProcess.
 */
#include <map>
#include <mutex>

#include "core/platform/terminate.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc {
namespace {

struct Armed {
  DWORD error = 0;
  int refused = 0;
};

std::mutex armed_mutex;
std::map<DWORD, Armed>& armed() {
  static std::map<DWORD, Armed> processes;
  return processes;
}

}  // namespace

namespace test_support {

void arm_termination_failure(DWORD pid, DWORD error) {
  std::lock_guard lock(armed_mutex);
  // Arming again replaces the entry, so the refusal count starts over at 0.
  armed()[pid] = Armed{error, 0};
}

void disarm_termination_failure(DWORD pid) {
  std::lock_guard lock(armed_mutex);
  armed().erase(pid);
}

int refused_terminations(DWORD pid) {
  std::lock_guard lock(armed_mutex);
  const auto found = armed().find(pid);
  return found == armed().end() ? 0 : found->second.refused;
}

}  // namespace test_support

namespace core::platform {

bool terminate_child_process(HANDLE process, UINT exit_code) {
  {
    std::lock_guard lock(armed_mutex);
    auto found = armed().find(::GetProcessId(process));
    // Entry 0 applies only when the process has no entry of its own.
    if (found == armed().end()) found = armed().find(0);
    if (found != armed().end()) {
      ++found->second.refused;
      ::SetLastError(found->second.error);
      return false;
    }
  }
  return ::TerminateProcess(process, exit_code) != FALSE;
}

}  // namespace core::platform
}  // namespace tolm_quarn_service_ipc
