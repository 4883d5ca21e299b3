// The uninstallation's steps against the test prefix's service manager, with the test service
// program registered under a name of each test's own, and a service root of each test's own.
#include "management/uninstaller.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/wide.hpp"
#include "core/stale_owners.hpp"
#include "management/installed_directories.hpp"
#include "management/owner_key.hpp"
#include "management/service_manager.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"
#include "support/test_service.hpp"
#include "support/tree_snapshot.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using core::platform::narrow;
using test_support::read_text_file;
using test_support::tree_snapshot;
using test_support::TreeSnapshot;
using test_support::write_text_file;
using ::testing::StartsWith;

// Every successful run must print exactly this, trailing newline included; the repeated-run test
// checks that the second run prints it unchanged.
constexpr std::string_view SUCCESS_LINE =
    "Service uninstalled successfully. Resource cleanup warnings can be ignored.\n";

// exit_code stays -1 only until run() stores uninstall_at's result; out and err hold whatever the
// run printed.
struct RunOutcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Whether the manager still knows the service.
bool registered(const std::wstring& name) {
  // An unreachable manager counts as still registered, so a check that expects the service to be
  // gone fails instead of passing.
  const auto manager = connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) return true;
  const auto service = open_service(manager->get(), name, SERVICE_QUERY_STATUS);
  // Only ERROR_SERVICE_DOES_NOT_EXIST proves the service is absent; any other open failure counts
  // as registered.
  return service || service.error().os_code() != ERROR_SERVICE_DOES_NOT_EXIST;
}

// An installed tree: the service executable with its bookkeeping files, a core with its record and
// rule (in the netsh stand-in's table), and the state of one owner.
class Uninstaller : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory parent_;
  // Members initialize in declaration order, so root_ must follow parent_, and site_ must follow
  // root_.
  fs::path root_ = parent_ / L"orvi-service";
  // The service name is unique to each test, so parallel or leftover runs cannot collide; tests
  // that create a real service overwrite it with that service's name.
  UninstallSite site_{core::paths::service_paths_for(root_),
                      test_support::unique_service_name("orvi_uninstall_test")};
  fs::path bin_ = root_ / L"bin";
  fs::path cores_ = root_ / L"cores";
  // The rule table lies outside root_, so the uninstallation's file removal cannot reach it; only
  // the rule deletion changes its content.
  fs::path rules_ = parent_ / L"rules.txt";
  // This is the single tab-separated line SetUp writes: the rule name, then the core's full path;
  // expect_installed compares the table against it.
  std::string rule_line_;

  void SetUp() override {
    // The bin directory holds the executable, an .old copy and a staged .exe.next;
    // expect_uninstalled requires that the first two go and the staged file stays.
    ASSERT_TRUE(ensure_service_directory_at(root_, L"bin"));
    ASSERT_TRUE(write_text_file(bin_ / L"orvi-service.exe", "service"));
    ASSERT_TRUE(write_text_file(bin_ / L"orvi-service.old", "old"));
    ASSERT_TRUE(write_text_file(bin_ / L"orvi-service.exe.next", "staged"));
    ASSERT_TRUE(ensure_service_directory_at(root_, L"cores"));
    // The nested directory and its empty file sit under cores_; after an uninstall the whole cores
    // tree must be gone.
    ASSERT_TRUE(::CreateDirectoryW((cores_ / L"core-firewall-rules").c_str(), nullptr));
    ASSERT_TRUE(write_text_file(cores_ / L"quarn-pelk.exe", "core"));
    ASSERT_TRUE(write_text_file(cores_ / L"core-firewall-rules" / L"quarn-pelk.exe", ""));
    rule_line_ = "Orvi Tools Service core (quarn-pelk.exe)\t" +
                 narrow((cores_ / L"quarn-pelk.exe").native()) + "\n";
    // The environment variable set next points rule lookups at this file; TearDown clears it
    // again.
    ASSERT_TRUE(write_text_file(rules_, rule_line_));
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", rules_.c_str());

    // The owner directory is named by owner_key of the current user's SID; its files, together
    // with the two top-level owner files, form the state owner_state compares before and after.
    const std::string sid = test_support::current_user_sid();
    const fs::path owner =
        root_ / L"users" / core::platform::widen(owner_key(core::WindowsIdentity{sid}));
    ASSERT_TRUE(::CreateDirectoryW((root_ / L"users").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(owner.c_str(), nullptr));
    ASSERT_TRUE(write_text_file(owner / L"owner.json",
                                fmt::format(R"({{"Windows":{{"sid":"{}"}}}})", sid)));
    ASSERT_TRUE(write_text_file(owner / L"desired-state.json", "{}"));
    ASSERT_TRUE(write_text_file(root_ / L"owner-generation.json", R"({"generation":3})"));
    // The doubled braces are fmt escapes for literal JSON braces; the record names the same owner
    // key and SID as the directory above.
    write_active_owner(fmt::format(R"({{"owner_key":"{}","identity":{{"Windows":{{"sid":"{}"}}}},)"
                                   R"("app_data_root":"C:\\x"}})",
                                   owner_key(core::WindowsIdentity{sid}), sid));
  }
  // Clearing the variable keeps this test's rules path out of later tests in the same process.
  void TearDown() override { ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", nullptr); }

  // An ASSERT here returns only from this helper, not from the calling test.
  void write_active_owner(std::string_view content) {
    ASSERT_TRUE(write_text_file(root_ / L"active-owner.json", content));
  }

  // The owner state that an uninstallation keeps.
  TreeSnapshot owner_state() const {
    TreeSnapshot state = tree_snapshot(root_ / L"users");
    state["active-owner.json"] = read_text_file(root_ / L"active-owner.json");
    state["owner-generation.json"] = read_text_file(root_ / L"owner-generation.json");
    return state;
  }

  // Both captures exist only around uninstall_at, and their text is read before they go out of
  // scope.
  RunOutcome run() {
    RunOutcome outcome;
    test_support::StdoutCapture out;
    test_support::StderrCapture err;
    outcome.exit_code = uninstall_at(site_);
    outcome.out = out.text();
    outcome.err = err.text();
    return outcome;
  }

  // Everything the installer put there is gone; owner state and the staged file stay.
  void expect_uninstalled(const TreeSnapshot& owner_state_before) {
    // Exactly two entries may remain in bin: an empty .repair.lock and the untouched staged file.
    EXPECT_EQ(tree_snapshot(bin_), (TreeSnapshot{{".repair.lock", ""},
                                                 {"orvi-service.exe.next", "staged"}}));
    EXPECT_FALSE(object_exists(cores_));
    EXPECT_EQ(read_text_file(rules_), "");
    EXPECT_EQ(owner_state(), owner_state_before);
    // The runtime directory is expected after the run even though SetUp never creates it.
    EXPECT_TRUE(object_exists(root_ / L"runtime"));
  }
  void uninstall_registered(bool start);

  // Nothing of the installation was touched.
  void expect_installed() {
    EXPECT_EQ(read_text_file(bin_ / L"orvi-service.exe"), "service");
    EXPECT_EQ(read_text_file(bin_ / L"orvi-service.old"), "old");
    // Directories appear as "<dir>" in the snapshot, and nested entries are keyed by
    // backslash-joined relative paths.
    EXPECT_EQ(tree_snapshot(cores_), (TreeSnapshot{{"core-firewall-rules", "<dir>"},
                                                   {"core-firewall-rules\\quarn-pelk.exe", ""},
                                                   {"quarn-pelk.exe", "core"}}));
    EXPECT_EQ(read_text_file(rules_), rule_line_);
  }
};

// The second run over the already-uninstalled tree must succeed, print the same line and leave the
// whole root snapshot identical.
TEST_F(Uninstaller, without_a_registered_service_removes_the_files_and_a_second_run_changes_nothing) {
  const TreeSnapshot before = owner_state();
  RunOutcome first = run();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, SUCCESS_LINE);
  EXPECT_EQ(first.err, "");
  expect_uninstalled(before);

  const TreeSnapshot after_first = tree_snapshot(root_);
  RunOutcome second = run();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, SUCCESS_LINE);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(tree_snapshot(root_), after_first);
}

// A registered test service, stopped or running, is deleted and forgotten, its process ended.
void Uninstaller::uninstall_registered(bool start) {
  // An empty argument gives a service that stops normally, unlike the "stop_pending_forever"
  // service used below.
  test_support::TestService service("");
  const auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(service.create(manager->get()));
  // The process handle is opened with SYNCHRONIZE only for a started service, so the test can wait
  // for that process to end after the run.
  HANDLE process = nullptr;
  if (start) {
    ASSERT_TRUE(service.start_and_wait_running());
    const auto status = query_service_status(service.handle());
    ASSERT_TRUE(status);
    process = ::OpenProcess(SYNCHRONIZE, FALSE, status->process_id);
    ASSERT_NE(process, nullptr);
  }
  // The test's own handle is closed first, because the manager keeps a deleted service while any
  // handle to it is open, and deletion would never finish.
  service.close_handle();
  site_.service_name = service.name();
  const TreeSnapshot before = owner_state();

  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, SUCCESS_LINE);
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(registered(service.name()));
  expect_uninstalled(before);
  if (process) {
    // The run must end the service process within 10 seconds, not merely unregister it.
    EXPECT_EQ(::WaitForSingleObject(process, 10'000), WAIT_OBJECT_0) << "service process lives on";
    ::CloseHandle(process);
  }
}

TEST_F(Uninstaller, a_stopped_service_is_deleted_and_forgotten) { uninstall_registered(false); }

TEST_F(Uninstaller, a_running_service_is_stopped_deleted_and_forgotten) { uninstall_registered(true); }

TEST_F(Uninstaller, a_service_that_never_stops_ends_the_run_before_anything_is_removed) {
  test_support::TestService service("stop_pending_forever\n");
  const auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(service.create(manager->get()));
  ASSERT_TRUE(service.start_and_wait_running());
  site_.service_name = service.name();
  // Three status readings with two pauses between them take at least 200 ms; the run then fails
  // with exit 1, leaves the service StopPending and removes nothing.
  site_.stop_readings = 3;

  const auto started = std::chrono::steady_clock::now();
  const RunOutcome outcome = run();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: timed out waiting for service to stop\n");
  EXPECT_GE(took, std::chrono::milliseconds(200)) << "two pauses between three readings";
  EXPECT_TRUE(registered(service.name()));
  // The test still holds its service handle here, so the status can be read from it.
  const auto status = query_service_status(service.handle());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ServiceRunState::StopPending);
  expect_installed();
}

// The manager keeps a deleted service while a handle to it is open (here the test's own).
TEST_F(Uninstaller, a_deletion_that_is_never_done_ends_the_run_before_anything_is_removed) {
  test_support::TestService service("");
  const auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(service.create(manager->get()));
  site_.service_name = service.name();
  // While the test's handle stays open, all three opens still find the service, so the run times
  // out before any file step.
  site_.deletion_opens = 3;

  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Error: timed out waiting for service deletion\n");
  expect_installed();

  // Once the last handle is gone, a second run finds no service and completes.
  service.close_handle();
  // The handle was just closed, so the manager may need a moment; eventually polls until the
  // service is gone.
  ASSERT_TRUE(test_support::eventually([&] { return !registered(site_.service_name); }));
  const TreeSnapshot before = owner_state();
  const RunOutcome second = run();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  expect_uninstalled(before);
}

// A helper program replaces the executable and is run from there, so the file is in use while the
// run tries to remove it.
TEST_F(Uninstaller, a_running_service_executable_cannot_be_removed) {
  ASSERT_TRUE(::DeleteFileW((bin_ / L"orvi-service.exe").c_str()));
  ASSERT_TRUE(::CopyFileW((test_support::test_program_directory() / L"process_test_helper.exe").c_str(),
                          (bin_ / L"orvi-service.exe").c_str(), TRUE));
  // The helper in "sleep" mode keeps running through the whole run; the failure leaves the .old
  // copy, the rule table and the core untouched.
  test_support::Spawned sleeper(bin_ / L"orvi-service.exe", L"sleep");
  ASSERT_FALSE(sleeper.exited());

  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  // The message quotes the path with debug_quote and appends the OS text for ERROR_ACCESS_DENIED.
  EXPECT_EQ(outcome.err,
            fmt::format("Error: Failed to remove service binary {}: {}\n",
                        debug_quote(narrow((bin_ / L"orvi-service.exe").native())),
                        Error::os(ERROR_ACCESS_DENIED).message()));
  EXPECT_TRUE(object_exists(bin_ / L"orvi-service.exe"));
  EXPECT_EQ(read_text_file(bin_ / L"orvi-service.old"), "old");
  EXPECT_EQ(read_text_file(rules_), rule_line_);
  EXPECT_TRUE(object_exists(cores_ / L"quarn-pelk.exe"));
}

TEST_F(Uninstaller, a_busy_gate_ends_the_run_with_75_and_touches_nothing) {
  // Same root and service name, so this gate is the one the run tries to take; the run must exit
  // 75 without touching anything.
  auto held = acquire_repair_gate_at(InstallSite{root_, site_.service_name});
  ASSERT_TRUE(held && held->acquired());
  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 75);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Service repair is already in progress\n");
  expect_installed();
}

TEST_F(Uninstaller, a_corrupt_active_owner_is_quarantined_before_the_firewall_warnings) {
  write_active_owner("{not json");
  // With the rule already gone from the table, its deletion produces a warning, yet the run still
  // exits 0.
  ASSERT_TRUE(write_text_file(rules_, ""));  // the core's rule is gone: its deletion fails
  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, SUCCESS_LINE);
  std::string quarantine_start = debug_quote(narrow((root_ / L"active-owner.json.corrupt-").native()));
  // Dropping the closing quote lets the prefix match despite the unknown suffix after "corrupt-".
  quarantine_start.pop_back();  // the closing quote
  EXPECT_THAT(outcome.err, StartsWith("Quarantined corrupt active owner state at " + quarantine_start));
  const auto quarantine_end = outcome.err.find("; the next start will establish a new owner session\n");
  ASSERT_NE(quarantine_end, std::string::npos);
  // The quarantine message fills the first line of stderr, and the firewall warning starts the
  // second, which fixes their order.
  EXPECT_THAT(outcome.err.substr(outcome.err.find('\n') + 1),
              StartsWith("Could not remove firewall rule \"Orvi Tools Service core (quarn-pelk.exe)\": "));
  EXPECT_FALSE(object_exists(root_ / L"active-owner.json"));
  bool quarantined = false;
  for (const auto& [name, content] : tree_snapshot(root_)) {
    // Whichever entry has the quarantine prefix must hold the original corrupt text unchanged.
    if (name.rfind("active-owner.json.corrupt-", 0) == 0) quarantined = content == "{not json";
  }
  EXPECT_TRUE(quarantined);
}

TEST_F(Uninstaller, a_held_owner_lock_ends_the_run_and_the_cores_and_rules_stay) {
  // While the owner-state lock is held, the run fails after the service binary is already removed,
  // so the cores and the rule remain.
  auto lock = core::lock_owner_state_for_maintenance_at(site_.paths);
  ASSERT_TRUE(lock) << lock.error().chain();
  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_THAT(outcome.err, StartsWith("Error: "));
  EXPECT_FALSE(object_exists(bin_ / L"orvi-service.exe"));
  EXPECT_EQ(read_text_file(rules_), rule_line_);
  EXPECT_TRUE(object_exists(cores_ / L"quarn-pelk.exe"));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
