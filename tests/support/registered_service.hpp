// A service registered with the test prefix's service control manager for the life of the object
// and deleted afterwards. Tests that register the fixed name `orvi_service` carry
// RESOURCE_LOCK core_processes; others use names of their own (unique_service_name).
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::test_support {

struct ServiceRegistration {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  std::wstring account;  // empty: none given, which registers LocalSystem
  std::wstring command_line;
};

// "<prefix>_<process id>_<counter>": never the same twice in parallel tests.
inline std::wstring unique_service_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return core::platform::widen(
      fmt::format("{}_{}_{}", prefix, GetCurrentProcessId(), counter.fetch_add(1)));
}

class RegisteredService {
 public:
  RegisteredService() = default;
  RegisteredService(RegisteredService&&) = default;
  ~RegisteredService() { remove(); }

  static result<RegisteredService> create(const std::wstring& name,
                                          const ServiceRegistration& registration) {
    core::platform::unique_schandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return core::platform::last_os_error().context("OpenSCManagerW");
    // A registration left behind by an aborted run would make the creation fail.
    if (core::platform::unique_schandle stale(OpenServiceW(manager.get(), name.c_str(), DELETE));
        stale) {
      DeleteService(stale.get());
    }
    core::platform::unique_schandle service(CreateServiceW(
        manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, registration.type,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, registration.command_line.c_str(), nullptr,
        nullptr, nullptr, registration.account.empty() ? nullptr : registration.account.c_str(),
        registration.account.empty() ? nullptr : L""));
    if (!service) return core::platform::last_os_error().context("CreateServiceW");
    RegisteredService registered;
    registered.service_ = std::move(service);
    return registered;
  }

  void remove() {
    if (service_) DeleteService(service_.get());
    service_.reset();
  }

 private:
  core::platform::unique_schandle service_;
};

}  // namespace tolm_quarn_service_ipc::test_support
