/*
 * Thin wrappers over the Windows service control manager: each opens, queries or changes a service
 * through one call and turns a failed call into an Error carrying the thread's last OS error under
 * SERVICE_MANAGER_ERROR. Service names pass a NUL check before they reach the manager. Handles
 * come back as unique_schandle, so callers own their closing. A manager handle from
 * connect_service_manager is what open_service and create_service take, and the service handles
 * they return feed the query, start, stop, change and delete calls.
 */
#include "management/service_manager.hpp"

#include <vector>

#include "core/paths/service_paths.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::management {

namespace platform = core::platform;
using platform::unique_schandle;

namespace {

// The manager's failure with the calling thread's last error as its cause.
Error manager_error() {
  return platform::last_os_error().context(std::string(SERVICE_MANAGER_ERROR));
}

// A NUL-free name, as the manager would otherwise read a shorter one.
result<std::wstring> service_name_text(std::wstring_view name) {
  if (name.find(L'\0') != std::wstring_view::npos) {
    return Error::os(ERROR_INVALID_NAME).context(std::string(SERVICE_MANAGER_ERROR));
  }
  return std::wstring(name);
}

const wchar_t* optional_text(const std::wstring& text) {
  // An empty string becomes null, the manager's "not given" value, rather than an empty text.
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

std::string_view service_run_state_name(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::Stopped: return "Stopped";
    case ServiceRunState::StartPending: return "StartPending";
    case ServiceRunState::StopPending: return "StopPending";
    case ServiceRunState::Running: return "Running";
    case ServiceRunState::ContinuePending: return "ContinuePending";
    case ServiceRunState::PausePending: return "PausePending";
    case ServiceRunState::Paused: return "Paused";
  }
  // Reached only for a value outside the seven enumerators, such as one cast from an unchecked
  // number; such a value reads as Stopped.
  return "Stopped";
}

result<ServiceRunState> service_run_state_from(std::uint32_t value) {
  // Accepts exactly the enumerator range: 4 gives Running, while 0 or 8 gives an error instead of
  // an enumerator without a name.
  if (value < 1 || value > 7) return Error::msg("invalid service status value");
  return static_cast<ServiceRunState>(value);
}

result<unique_schandle> connect_service_manager(std::uint32_t access) {
  // The two nulls select the local machine and its active services database.
  unique_schandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return manager_error();
  return manager;
}

result<unique_schandle> open_installed_service(SC_HANDLE manager, std::uint32_t access) {
  return open_service(manager, core::paths::SERVICE_NAME, access);
}

result<unique_schandle> open_service(SC_HANDLE manager, std::wstring_view name,
                                     std::uint32_t access) {
  // A name with an embedded NUL is refused with ERROR_INVALID_NAME before OpenServiceW sees it.
  ORVI_TRY(const std::wstring text, service_name_text(name));
  unique_schandle service(::OpenServiceW(manager, text.c_str(), access));
  if (!service) return manager_error();
  return service;
}

result<ServiceStatus> query_service_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS raw{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&raw),
                              sizeof(raw), &needed)) {
    return manager_error();
  }
  ORVI_TRY(const ServiceRunState state, service_run_state_from(raw.dwCurrentState));
  return ServiceStatus{raw.dwServiceType,    state,
                       raw.dwControlsAccepted, raw.dwWin32ExitCode,
                       raw.dwServiceSpecificExitCode, raw.dwProcessId,
                       raw.dwServiceFlags};
}

result<ServiceConfig> query_service_config(SC_HANDLE service) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<std::uint8_t> buffer;
  for (;;) {
    // QUERY_SERVICE_CONFIGW holds pointers: keep the buffer aligned for them.
    buffer.assign(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)) + sizeof(void*), 0);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    const DWORD size = static_cast<DWORD>(buffer.size() - sizeof(void*));
    if (::QueryServiceConfigW(service, config, size, &needed)) {
      auto text = [](const wchar_t* p) { return p ? std::wstring(p) : std::wstring(); };
      return ServiceConfig{config->dwServiceType, config->dwStartType, config->dwErrorControl,
                           text(config->lpBinaryPathName), text(config->lpServiceStartName),
                           text(config->lpDisplayName)};
    }
    // Only a too-small buffer repeats the loop with the new `needed`, as when the configuration
    // grew since the last call; any other failure ends it.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return manager_error();
  }
}

result<void> start_service(SC_HANDLE service) {
  if (!::StartServiceW(service, 0, nullptr)) return manager_error();
  return ok();
}

result<ServiceStatus> stop_service(SC_HANDLE service) {
  SERVICE_STATUS raw{};
  if (!::ControlService(service, SERVICE_CONTROL_STOP, &raw)) return manager_error();
  // A reported state outside 1 to 7 turns a successful stop request into an error.
  ORVI_TRY(const ServiceRunState state, service_run_state_from(raw.dwCurrentState));
  // SERVICE_STATUS carries no process id or flags, so those fields keep their zero defaults.
  ServiceStatus status;
  status.service_type = raw.dwServiceType;
  status.state = state;
  status.controls_accepted = raw.dwControlsAccepted;
  status.win32_exit_code = raw.dwWin32ExitCode;
  status.service_specific_exit_code = raw.dwServiceSpecificExitCode;
  return status;
}

result<unique_schandle> create_service(SC_HANDLE manager, const ServiceDefinition& definition) {
  ORVI_TRY(const std::wstring name, service_name_text(definition.name));
  unique_schandle service(::CreateServiceW(
      manager, name.c_str(), optional_text(definition.display_name), SERVICE_ALL_ACCESS,
      definition.service_type, definition.start_type, definition.error_control,
      definition.binary_path.c_str(), nullptr, nullptr, nullptr,
      optional_text(definition.account), nullptr));
  if (!service) return manager_error();
  return service;
}

result<void> change_service_config(SC_HANDLE service, const ServiceDefinition& definition) {
  if (!::ChangeServiceConfigW(service, definition.service_type, definition.start_type,
                              definition.error_control, definition.binary_path.c_str(), nullptr,
                              nullptr, nullptr,
                              definition.account.empty() ? L"LocalSystem"
                                                         : definition.account.c_str(),
                              nullptr, optional_text(definition.display_name))) {
    return manager_error();
  }
  return ok();
}

result<void> delete_service(SC_HANDLE service) {
  if (!::DeleteService(service)) return manager_error();
  return ok();
}

}  // namespace tolm_quarn_service_ipc::management
