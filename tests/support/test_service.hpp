// A service of the test program orvi-test-service.exe (tests/support/test_service.cpp) registered
// under a name of its own with the test prefix's service control manager; its process is ended and
// its registration deleted however the test ends, so that no registration is left for the next
// Wine session to start.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/handles.hpp"
#include "management/service_manager.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/registered_service.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

// `behaviour` is the content of the behaviour file (see test_service.cpp).
class TestService {
 public:
  explicit TestService(std::string_view behaviour) {
    behaviour_ = directory_ / L"behaviour.txt";
    write_text_file(behaviour_, behaviour);
    name_ = unique_service_name("orvi_test_service");
  }
  ~TestService() {
    if (!service_) {
      // Closed by the test: the registration may still be there.
      const core::platform::unique_schandle manager(
          ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      if (manager) {
        service_.reset(::OpenServiceW(manager.get(), name_.c_str(), SERVICE_QUERY_STATUS | DELETE));
      }
      if (!service_) return;
    }
    if (const auto status = management::query_service_status(service_.get());
        status && status->process_id != 0) {
      if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status->process_id)) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5'000);
        ::CloseHandle(process);
      }
    }
    (void)management::delete_service(service_.get());
  }

  management::ServiceDefinition definition() const {
    management::ServiceDefinition definition;
    definition.name = name_;
    definition.display_name = name_ + L" display";
    definition.binary_path = L"\"" +
                             (test_program_directory() / L"orvi-test-service.exe").native() +
                             L"\" \"" + behaviour_.native() + L"\"";
    return definition;
  }

  result<void> create(SC_HANDLE manager) {
    ORVI_TRY(service_, management::create_service(manager, definition()));
    return ok();
  }

  // StartServiceW can fail with 1055 for a few seconds after the prefix has booted.
  bool start_and_wait_running() {
    const bool started = eventually([&] {
      auto outcome = management::start_service(service_.get());
      return outcome || outcome.error().os_code() == ERROR_SERVICE_ALREADY_RUNNING;
    });
    return started && eventually([&] {
             const auto status = management::query_service_status(service_.get());
             return status && status->state == management::ServiceRunState::Running;
           });
  }

  SC_HANDLE handle() const { return service_.get(); }
  // Closes this object's handle, for tests of code that deletes the service and waits until the
  // manager forgets it (which it does only once every handle is closed); the clean-up at the end
  // opens it again by name when it is still registered.
  void close_handle() { service_.reset(); }
  const std::wstring& name() const { return name_; }

 private:
  TempDirectory directory_;
  std::filesystem::path behaviour_;
  std::wstring name_;
  core::platform::unique_schandle service_;
};

}  // namespace tolm_quarn_service_ipc::test_support
