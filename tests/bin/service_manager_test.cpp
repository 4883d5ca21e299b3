// orvi-service-test registered as orvi_service with the test prefix's service manager: the
// states and exit codes it reports, its pipe while it runs, and the process exit code, for a run
// stopped by the manager and for one that fails at the owner lock. The service gets the fixed
// file-security store that prepare-prefix names in the prefix's environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/handshake.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "management/service_manager.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/processes.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using management::ServiceRunState;
using management::ServiceStatus;

// orvi_service registered for the test, its process ended and its registration deleted
// however the test ends.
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
        L"\"" + (test_support::test_program_directory() / L"orvi-service-test.exe").native() +
        L"\"";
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
    const bool started = test_support::eventually([&] {
      return static_cast<bool>(management::start_service(service_.get()));
    });
    if (!started) return false;
    return test_support::eventually([&] {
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
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto status = management::query_service_status(service_.get());
      if (status && status->state == state) return *status;
      std::this_thread::sleep_for(2ms);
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
  platform::unique_schandle service_;
  platform::unique_handle process_;
};

class service_manager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    auto resolved = paths::resolve_service_paths();
    ASSERT_TRUE(resolved) << resolved.error().chain();
    paths_ = *resolved;
  }

  test_support::ScopedFileSecurityStore store_{test_support::SERVICE_MANAGER_STORE};
  paths::ServicePaths paths_;
};

int magic_status() {
  auto client = test_support::PipeHttpClient::connect(L"\\\\.\\pipe\\orvi-service", 10s);
  if (!client) return 0;
  client->send(test_support::http_request(
      "GET", "/magic", {}, fmt::format("{}: {}\r\n", MAGIC_HEADER, HANDSHAKE_SENTENCE)));
  const auto reply = client->read_reply();
  return reply ? reply->status : 0;
}

TEST_F(service_manager, runs_until_one_stop_and_ends_with_exit_code_0) {
  RegisteredProgram service;
  ASSERT_TRUE(service.start());
  const auto running = service.await(ServiceRunState::Running);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->controls_accepted,
            static_cast<std::uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(running->win32_exit_code, 0u);
  ASSERT_TRUE(test_support::eventually([] { return magic_status() == 200; }));
  EXPECT_TRUE(fs::exists(paths_.pid_file));

  // One Stop only: Wine's manager ends the process on a second one.
  const auto stopping = management::stop_service(service.handle());
  ASSERT_TRUE(stopping) << stopping.error().chain();
  const auto stopped = service.await(ServiceRunState::Stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  EXPECT_EQ(stopped->controls_accepted, 0u);
  EXPECT_EQ(service.process_exit_code(), 0u);
  EXPECT_FALSE(fs::exists(paths_.pid_file));
}

TEST_F(service_manager, a_run_failing_at_the_owner_lock_ends_with_exit_code_1) {
  // A file where the runtime directory must be.
  std::error_code ignored;
  fs::remove_all(paths_.runtime_dir, ignored);
  ASSERT_TRUE(test_support::write_text_file(paths_.runtime_dir, "not a directory"));
  struct Restore {
    fs::path file;
    ~Restore() { ::DeleteFileW(file.c_str()); }
  } restore{paths_.runtime_dir};

  RegisteredProgram service;
  ASSERT_TRUE(service.start());
  const auto stopped = service.await(ServiceRunState::Stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 1u);
  EXPECT_EQ(service.process_exit_code(), 1u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
