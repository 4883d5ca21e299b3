// The process's root cell, in a program of its own because the cell is written once per process:
// a failed resolution stores nothing; concurrent resolvers store one root and announce the
// fallback once; afterwards neither the known folder nor the registration is consulted again.
// Registers the fixed service name `orvi_service` (RESOURCE_LOCK core_processes).
#include "core/paths/service_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/registered_service.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::paths {
namespace {

using platform::narrow;

using test_support::TRUSTED_DIRECTORY;
constexpr const char* TRUSTED_SERVICE_SDDL =
    "O:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;AU)";
const KnownFolderOutcome FAILED_PROGRAM_DATA{.status = E_FAIL, .path = std::nullopt};
constexpr const char* PROGRAM_DATA_ERROR =
    "SHGetKnownFolderPath(FOLDERID_ProgramData) failed with HRESULT 0x80004005";

using test_support::final_path_of;

TEST(service_root_cell, is_set_once_by_the_first_success_and_announced_once) {
  test_support::ScopedFileSecurityStore store;
  test_support::TempDirectory sandbox;
  ASSERT_TRUE(test_support::set_default_security(L"C:\\", TRUSTED_DIRECTORY));
  const auto root = sandbox / L"orvi-service";
  ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((root / L"bin").c_str(), nullptr));
  const auto executable = root / L"bin" / L"orvi-service.exe";
  ASSERT_TRUE(test_support::write_text_file(executable, "MZ"));
  const std::wstring service_name(SERVICE_NAME);

  log::Capture events;
  test_support::StderrCapture standard_error;

  // Both ways failing (a registration with an argument): one error naming both, nothing stored.
  {
    auto malformed = test_support::RegisteredService::create(
        service_name, {.type = SERVICE_WIN32_OWN_PROCESS,
                       .account = L"",
                       .command_line = L"\"" + executable.native() + L"\" --standalone"});
    ASSERT_TRUE(malformed) << malformed.error().chain();
    ASSERT_TRUE(test_support::seed_service_security(service_name, TRUSTED_SERVICE_SDDL));
    auto failed = resolve_service_paths_from(FAILED_PROGRAM_DATA, service_name);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              fmt::format("failed to resolve ProgramData: {}; no trusted installed service "
                          "directory: registered service command must name only the installed "
                          "executable",
                          PROGRAM_DATA_ERROR));
  }

  // The next call tries again; many threads at once each resolve, one root is stored, and only
  // the thread that stored it announces it.
  auto service = test_support::RegisteredService::create(
      service_name, {.type = SERVICE_WIN32_OWN_PROCESS,
                     .account = L"LocalSystem",
                     .command_line = L"\"" + executable.native() + L"\""});
  ASSERT_TRUE(service) << service.error().chain();
  const std::wstring expected_root = final_path_of(root);
  ASSERT_EQ(expected_root.rfind(L"\\\\?\\", 0), 0u);

  constexpr int THREADS = 8;
  std::atomic<int> ready{0};
  std::vector<result<ServicePaths>> outcomes(THREADS, Error::msg("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      outcomes[i] = resolve_service_paths_from(FAILED_PROGRAM_DATA, service_name);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(outcome->root.native(), expected_root);
  }

  // Once stored, nothing is asked again: with the registration gone and ProgramData resolving
  // for the shipped entry point, both give the stored root and announce nothing more.
  service->remove();
  auto later = resolve_service_paths_from(FAILED_PROGRAM_DATA, service_name);
  ASSERT_TRUE(later) << later.error().chain();
  EXPECT_EQ(later->root.native(), expected_root);
  auto shipped = resolve_service_paths();
  ASSERT_TRUE(shipped) << shipped.error().chain();
  EXPECT_EQ(*shipped, service_paths_for(expected_root));

  const std::string announcement =
      fmt::format("Could not resolve ProgramData ({}); using protected service registration: {}",
                  PROGRAM_DATA_ERROR, narrow(expected_root));
  EXPECT_EQ(standard_error.text(), announcement + "\n");
  const auto warnings = events.find(log::Level::Warn, announcement, paths_log_target);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(events.events().size(), 1u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::paths
