// The uninstaller end to end in the dedicated prefix, after the installer's own end-to-end
// installation: the service test build running as `orvi_service`, two fake cores with their
// records and firewall rules, and the state of one owner beside them.
#include <windows.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/wide.hpp"
#include "management/owner_key.hpp"
#include "management/service_manager.hpp"
#include "support/end_to_end_installation.hpp"
#include "support/service_loop.hpp"
#include "support/tree_snapshot.hpp"

namespace tolm_quarn_service_ipc {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using core::platform::narrow;
using core::platform::widen;
using test_support::read_text_file;
using test_support::tree_snapshot;
using test_support::TreeSnapshot;
using test_support::write_text_file;

// Both uninstaller runs must print exactly this line, trailing newline included, and nothing on
// standard error, even the second run that finds nothing left to remove.
constexpr std::string_view SUCCESS_LINE =
    "Service uninstalled successfully. Resource cleanup warnings can be ignored.\n";

bool service_registered() {
  const auto manager = management::connect_service_manager(SC_MANAGER_CONNECT);
  // Failing to reach the service manager counts as still registered. That makes the test's
  // EXPECT_FALSE fail instead of passing by accident.
  if (!manager) return true;
  const auto service = management::open_installed_service(manager->get(), SERVICE_QUERY_STATUS);
  // Only ERROR_SERVICE_DOES_NOT_EXIST counts as removed. Any other failure to open the service is
  // treated as still registered.
  return service || service.error().os_code() != ERROR_SERVICE_DOES_NOT_EXIST;
}

// The running service's process, opened to wait for its end.
HANDLE open_service_process() {
  // Returns nullptr at the first failing step, or when the service is not Running. The caller owns
  // the returned handle and must close it with CloseHandle.
  const auto manager = management::connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) return nullptr;
  const auto service = management::open_installed_service(manager->get(), SERVICE_QUERY_STATUS);
  if (!service) return nullptr;
  const auto status = management::query_service_status(service->get());
  if (!status || status->state != management::ServiceRunState::Running) return nullptr;
  // SYNCHRONIZE is the only right that WaitForSingleObject needs on the process.
  return ::OpenProcess(SYNCHRONIZE, FALSE, status->process_id);
}

class UninstallerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so nothing runs
    // outside the prepared prefix.
    if (!installation_.in_prefix()) {
      GTEST_FAIL() << "runs only in the end-to-end prefix that scripts/test prepares";
    }
  }

  fs::path root() const { return installation_.root(); }

  // An owner whose desired state asks for no core, the active owner and the owner generation.
  void seed_owner_state() {
    const std::string sid = test_support::current_user_sid();
    const std::string key = management::owner_key(core::WindowsIdentity{sid});
    // The owner's directory is named by the key that owner_key derives from the current user's
    // SID.
    const fs::path owner = root() / L"users" / widen(key);
    // An earlier test in this prefix may have left the owner: its files are written afresh.
    ::CreateDirectoryW((root() / L"users").c_str(), nullptr);
    ::CreateDirectoryW(owner.c_str(), nullptr);
    // fmt turns the doubled braces into literal braces, so the file holds
    // {"Windows":{"sid":"<sid>"}}.
    ASSERT_TRUE(write_text_file(owner / L"owner.json",
                                fmt::format(R"({{"Windows":{{"sid":"{}"}}}})", sid)));
    ASSERT_TRUE(write_text_file(owner / L"desired-state.json", R"({"core":null})"));
    // Generation 4 here matches the generation field written into active-owner.json below.
    ASSERT_TRUE(write_text_file(root() / L"owner-generation.json", R"({"generation":4})"));
    ASSERT_TRUE(write_text_file(
        root() / L"active-owner.json",
        fmt::format(R"({{"owner_key":"{}","identity":{{"Windows":{{"sid":"{}"}}}},)"
                    R"("app_data_root":"C:\\x","generation":4,"session_token_hash":"ab"}})",
                    key, sid)));
  }

  TreeSnapshot owner_state() const {
    // Holds the whole users tree plus the two root files, keyed by their names. The test compares
    // this snapshot before and after uninstalling to show that owner state survives unchanged.
    TreeSnapshot state = tree_snapshot(root() / L"users");
    state["active-owner.json"] = read_text_file(root() / L"active-owner.json");
    state["owner-generation.json"] = read_text_file(root() / L"owner-generation.json");
    return state;
  }

  static core::platform::CapturedRun uninstall() {
    const fs::path program =
        test_support::test_program_directory() / L"orvi-service-uninstall-test.exe";
    // The uninstaller's test build runs with no arguments, and its output and error streams are
    // captured.
    auto run = core::platform::run_captured_program(program.native(), {});
    EXPECT_TRUE(run) << run.error().chain();
    // When the program cannot be started, the failure is recorded and exit code 0xFFFFFFFF with
    // empty strings is returned. The later EXPECTs then fail instead of reading an error result.
    return run ? std::move(*run) : core::platform::CapturedRun{0xFFFFFFFFu, "", ""};
  }

  test_support::EndToEndInstallation installation_;
};

TEST_F(UninstallerEndToEnd, removes_the_installed_service_and_cores_and_keeps_owner_state) {
  const auto installed = installation_.prepare();
  ASSERT_EQ(installed.exit_code, 0u) << installed.error << "\nelevated run:\n"
                                     << installation_.elevated_output();
  // Asserts that the installer put a rule for quarn-pelk-alpha.exe into the firewall rules file;
  // after uninstalling, the file must be empty.
  ASSERT_EQ(read_text_file(installation_.firewall_rules_file()).find("quarn-pelk-alpha.exe") ==
                std::string::npos,
            false);
  ASSERT_TRUE(object_exists(root() / L"cores" / L"core-firewall-rules" / L"quarn-pelk.exe"));
  seed_owner_state();
  const TreeSnapshot before = owner_state();
  // The process is opened before uninstalling, because afterwards the service can no longer be
  // queried for its process id.
  const HANDLE process = open_service_process();
  ASSERT_NE(process, nullptr) << "the installed service does not run";

  const auto first = uninstall();
  EXPECT_EQ(first.exit_code, 0u) << first.error;
  EXPECT_EQ(first.output, SUCCESS_LINE);
  EXPECT_EQ(first.error, "");
  EXPECT_FALSE(service_registered());
  // Waits up to 10 s for the service process to end. The handle is closed whatever the outcome.
  EXPECT_EQ(::WaitForSingleObject(process, 10'000), WAIT_OBJECT_0) << "the service process lives on";
  ::CloseHandle(process);
  // Only an empty .repair.lock may remain in bin.
  EXPECT_EQ(tree_snapshot(root() / L"bin"), (TreeSnapshot{{".repair.lock", ""}}));
  EXPECT_FALSE(object_exists(root() / L"cores"));
  EXPECT_EQ(read_text_file(installation_.firewall_rules_file()), "");
  EXPECT_EQ(owner_state(), before);
  // The runtime directory is left in place.
  EXPECT_TRUE(object_exists(root() / L"runtime"));

  // Running again must change nothing: the whole prefix after the second run equals this snapshot,
  // with the same exit code and output.
  const TreeSnapshot after = tree_snapshot(root());
  const auto second = uninstall();
  EXPECT_EQ(second.exit_code, 0u) << second.error;
  EXPECT_EQ(second.output, SUCCESS_LINE);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(tree_snapshot(root()), after);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
