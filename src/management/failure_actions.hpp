// What the service control manager does when the service fails: the two calls that set it. A
// link-time seam like the file security: the shipped programs link failure_actions_win32.cpp
// (ChangeServiceConfig2W); test builds link a recorder (tests/support/failure_actions_recorded.cpp)
// that keeps the values per service name in the test's store, since Wine keeps no failure actions
// (the flag call fails with 124 and the actions cannot be read back). See cmake/programs.cmake.
//
// Failures are Error::os links with the system error; callers add the manager's context.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::management::failure_actions {

struct FailureActions {
  std::uint32_t reset_period_seconds = 0;
  // One restart action per entry, its delay in milliseconds; later failures repeat the last.
  std::vector<std::uint32_t> restart_delays_ms;
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// SERVICE_CONFIG_FAILURE_ACTIONS, without a reboot message or a command. `service_name` names the
// registration `service` was opened on (the recorder keys by it; the Win32 call ignores it).
result<void> set_actions(SC_HANDLE service, std::wstring_view service_name,
                         const FailureActions& actions);

// SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: whether the actions also run after the service reported
// stopped with a non-zero exit code.
result<void> set_actions_flag(SC_HANDLE service, std::wstring_view service_name, bool on);

}  // namespace tolm_quarn_service_ipc::management::failure_actions
