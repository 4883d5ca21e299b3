// The service control manager as the installer and the uninstaller use it: one connection, the
// service `orvi_service` opened with exactly the rights a step needs, its status and configuration
// read, and the calls that start, stop, create, change and delete it. Every failure of a manager
// call reads "IO error in winapi call" over the Windows error, whose number stays in the chain
// (os_code), so that callers tell a missing service (1060) or one that is not running (1062)
// from other failures.
//
// The functions that take a service name exist so that tests register services of their own; the
// programs use open_installed_service, which always opens `orvi_service`.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::string_view SERVICE_MANAGER_ERROR = "IO error in winapi call";

// The service's current state as the manager reports it (SERVICE_STOPPED .. SERVICE_PAUSED).
enum class ServiceRunState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "Stopped", "StartPending", ...: the state's bare name.
std::string_view service_run_state_name(ServiceRunState state);

// The state from its number; "invalid service status value" outside 1 to 7.
result<ServiceRunState> service_run_state_from(std::uint32_t value);

// The extended (process-information) status.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  ServiceRunState state = ServiceRunState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t process_id = 0;  // 0 unless the service runs
  std::uint32_t service_flags = 0;
};

// The configuration as QueryServiceConfigW reads it back.
struct ServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::wstring binary_path;
  std::wstring account;  // "LocalSystem" for a service registered without an account
  std::wstring display_name;
};

// What a registration sets, for create_service and change_service_config.
struct ServiceDefinition {
  std::wstring name;
  std::wstring display_name;
  std::wstring binary_path;
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::wstring account;  // empty: LocalSystem
};

// OpenSCManagerW on the local machine with `access` (SC_MANAGER_CONNECT, ...).
result<core::platform::unique_schandle> connect_service_manager(std::uint32_t access);

// `orvi_service` with exactly `access`.
result<core::platform::unique_schandle> open_installed_service(SC_HANDLE manager,
                                                               std::uint32_t access);
// The same for any service name.
result<core::platform::unique_schandle> open_service(SC_HANDLE manager, std::wstring_view name,
                                                     std::uint32_t access);

// QueryServiceStatusEx (SERVICE_QUERY_STATUS).
result<ServiceStatus> query_service_status(SC_HANDLE service);
// QueryServiceConfigW (SERVICE_QUERY_CONFIG).
result<ServiceConfig> query_service_config(SC_HANDLE service);
// StartServiceW without arguments (SERVICE_START).
result<void> start_service(SC_HANDLE service);
// ControlService(SERVICE_CONTROL_STOP) (SERVICE_STOP); gives the status the service reported.
result<ServiceStatus> stop_service(SC_HANDLE service);
// CreateServiceW with SERVICE_ALL_ACCESS (SC_MANAGER_CREATE_SERVICE on the manager).
result<core::platform::unique_schandle> create_service(SC_HANDLE manager,
                                                       const ServiceDefinition& definition);
// ChangeServiceConfigW with every field of `definition` but the name (SERVICE_CHANGE_CONFIG).
result<void> change_service_config(SC_HANDLE service, const ServiceDefinition& definition);
// DeleteService (DELETE): the registration goes once the last handle to it is closed.
result<void> delete_service(SC_HANDLE service);

}  // namespace tolm_quarn_service_ipc::management
