// The installer's entry as a process: the test build of orvi-service-install on the test prefix's
// service root.
#include <windows.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/captured_program.hpp"
#include "core/sddl.hpp"
#include "management/installed_directories.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"

namespace tolm_quarn_service_ipc {
namespace {

using ::testing::MatchesRegex;

// A well-formed 64-character digest, so the case below fails on the option's position alone, not
// on its value.
const std::wstring HEX(64, L'a');

// A failed launch is recorded as a test failure and yields an empty `CapturedRun`, so the
// comparisons that follow fail too instead of crashing.
core::platform::CapturedRun run_installer(std::vector<std::wstring> arguments) {
  const auto program = test_support::test_program_directory() / L"orvi-service-install-test.exe";
  auto run = core::platform::run_captured_program(program.native(), arguments);
  EXPECT_TRUE(run) << run.error().chain();
  return run ? std::move(*run) : core::platform::CapturedRun{};
}

// The service root as Windows shows it to an administrator.
class InstallerEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The drive root and the service root are given the security an installed machine would show,
    // so the installer's own checks of these directories pass.
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    ASSERT_TRUE(test_support::set_default_security(L"C:\\ProgramData\\orvi-service",
                                                   core::PRIVATE_DIRECTORY_SDDL));
  }
  test_support::ScopedFileSecurityStore store_;
};

TEST_F(InstallerEntry, refuses_options_before_the_gate) {
  // Each case must fail with exit code 1 and nothing on standard output. The last case parses
  // correctly but finds no core to install.
  const struct {
    std::vector<std::wstring> arguments;
    std::string error;
  } cases[] = {
      {{L"--bogus"}, "Error: unknown installer argument: \"--bogus\"\n"},
      {{L"--install-service", L"--prepare-install"},
       "Error: unknown installer argument: \"--prepare-install\"\n"},
      {{L"--sha256", HEX}, "Error: --sha256 must follow the --install-core path it attests\n"},
      {{L"--install-core"}, "Error: --install-core requires a path\n"},
      {{L"--prepare-install"},
       "Error: no core executable is available; run prebuild or restore the bundled cores\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto run = run_installer(c.arguments);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.output, "");
  }
}

TEST_F(InstallerEntry, stale_owner_maintenance_anywhere_prints_the_count_only) {
  // The maintenance switch wins wherever it stands, even after an unknown option or an
  // `--install-core` that lacks its path.
  for (const auto& arguments : {std::vector<std::wstring>{L"--cleanup-stale-owners"},
                                std::vector<std::wstring>{L"--bogus", L"--cleanup-stale-owners"},
                                std::vector<std::wstring>{L"--install-core", L"--cleanup-stale-owners"}}) {
    const auto run = run_installer(arguments);
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_THAT(run.output, MatchesRegex("Removed \\d+ stale owner state directories\n"));
    EXPECT_EQ(run.error, "");
  }
}

// Another run holds the gate: 75 at once, touching nothing; an option error still comes first.
TEST_F(InstallerEntry, a_busy_gate_ends_the_run_with_75) {
  // This process holds the repair gate, so the installer started below finds it busy.
  auto gate = management::acquire_repair_gate();
  ASSERT_TRUE(gate) << gate.error().chain();
  ASSERT_TRUE(gate->acquired());

  // A busy gate ends the run with 75 and its own message, distinct from the exit code 1 of other
  // errors.
  const auto busy = run_installer({L"--ensure-service"});
  EXPECT_EQ(busy.exit_code, 75u);
  EXPECT_EQ(busy.error, "Service repair is already in progress\n");
  EXPECT_EQ(busy.output, "");

  // Option errors are checked before the gate, so even with the gate busy the run exits with 1,
  // not 75.
  const auto refused = run_installer({L"--debug", L"--bogus"});
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(refused.error, "Error: unknown installer argument: \"--bogus\"\n");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
