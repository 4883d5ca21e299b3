// The service program registered as orvi_service with the prefix's service manager, for tests and
// benchmarks that start and stop it there. Callers hold RESOURCE_LOCK core_processes (the fixed
// name and pipe) and use the fixed store that the prefix names (SERVICE_MANAGER_STORE).
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/handles.hpp"
#include "management/service_manager.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tolm_quarn_service_ipc::test_support {

using management::ServiceRunState;
using management::ServiceStatus;

// orvi_service registered with orvi-service-test.exe for the life of the object; its process is
// ended and its registration deleted however the caller ends.
class RegisteredProgram {
 public:
  RegisteredProgram() {
    auto manager = management::connect_service_manager(SC_MANAGER_CONNECT |
                                                       SC_MANAGER_CREATE_SERVICE);
    EXPECT_TRUE(manager) << manager.error().chain();
    if (!manager) return;
    if (auto stale = management::open_service(manager->get(), L"orvi_service", DELETE)) {
      (void)management::delete_service(stale->get());
    }
    management::ServiceDefinition definition;
    definition.name = L"orvi_service";
    definition.display_name = L"orvi_service";
    definition.binary_path =
        L"\"" + (test_program_directory() / L"orvi-service-test.exe").native() + L"\"";
    auto created = management::create_service(manager->get(), definition);
    EXPECT_TRUE(created) << created.error().chain();
    if (created) service_ = std::move(*created);
  }
  ~RegisteredProgram() {
    if (!service_) return;
    if (const auto status = management::query_service_status(service_.get());
        status && status->process_id != 0) {
      if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                         status->process_id)) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5'000);
        ::CloseHandle(process);
      }
    }
    (void)management::delete_service(service_.get());
  }

  SC_HANDLE handle() const { return service_.get(); }

  // Starts the service (StartServiceW can fail with 1055 for a few seconds after the prefix has
  // booted) and opens its process as soon as the manager names it.
  bool start() {
    const bool started = eventually([&] {
      return static_cast<bool>(management::start_service(service_.get()));
    });
    if (!started) return false;
    return eventually([&] {
      const auto status = management::query_service_status(service_.get());
      if (!status || status->process_id == 0) return false;
      process_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   status->process_id));
      return static_cast<bool>(process_);
    });
  }

  // The first status in `state`, polled closely: Wine replaces the reported exit code with 1077
  // once the process has ended.
  std::optional<ServiceStatus> await(ServiceRunState state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto status = management::query_service_status(service_.get());
      if (status && status->state == state) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  // The process exit code once it has ended, else STILL_ACTIVE.
  DWORD process_exit_code(DWORD ms = 20'000) const {
    if (::WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  core::platform::unique_schandle service_;
  core::platform::unique_handle process_;
};

}  // namespace tolm_quarn_service_ipc::test_support
