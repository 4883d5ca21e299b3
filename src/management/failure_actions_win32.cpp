// The failure actions of the shipped programs: the Win32 calls (see failure_actions.hpp).
#include "management/failure_actions.hpp"

#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::management::failure_actions {

// Each delay becomes one restart action, in order; an empty list gives zero actions. The service
// name is not used by this implementation.
result<void> set_actions(SC_HANDLE service, std::wstring_view, const FailureActions& actions) {
  std::vector<SC_ACTION> list;
  list.reserve(actions.restart_delays_ms.size());
  for (const std::uint32_t delay : actions.restart_delays_ms) {
    list.push_back(SC_ACTION{SC_ACTION_RESTART, delay});
  }
  SERVICE_FAILURE_ACTIONSW config{};
  config.dwResetPeriod = actions.reset_period_seconds;
  config.lpRebootMsg = nullptr;
  config.lpCommand = nullptr;
  config.cActions = static_cast<DWORD>(list.size());
  // lpsaActions points into `list`, which stays alive until ChangeServiceConfig2W has returned.
  config.lpsaActions = list.data();
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &config)) {
    // The system error is taken right after the failed call, before anything else can change it.
    return core::platform::last_os_error();
  }
  return ok();
}

result<void> set_actions_flag(SC_HANDLE service, std::wstring_view, bool on) {
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  // The bool is mapped explicitly onto the BOOL field.
  flag.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return core::platform::last_os_error();
  }
  return ok();
}

}  // namespace tolm_quarn_service_ipc::management::failure_actions
