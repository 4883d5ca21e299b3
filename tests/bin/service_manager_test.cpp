// orvi-service-test registered as orvi_service with the test prefix's service manager: the
// states and exit codes it reports, its pipe while it runs, and the process exit code, for a run
// stopped by the manager and for one that fails at the owner lock. The service gets the fixed
// file-security store that prepare-prefix names in the prefix's environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/handshake.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "management/service_manager.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/registered_program.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using management::ServiceRunState;
using test_support::RegisteredProgram;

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
