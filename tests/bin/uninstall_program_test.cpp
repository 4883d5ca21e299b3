// The uninstaller's test build end to end in the test prefix: the test service program registered
// as `orvi_service` and running from `bin\orvi-service.exe` of the machine's service root, two
// cores with their records and rules, and the state of one owner.
#include <windows.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths/service_paths.hpp"
#include "core/platform/captured_program.hpp"
#include "core/platform/tree_removal.hpp"
#include "core/platform/wide.hpp"
#include "management/installed_directories.hpp"
#include "management/owner_key.hpp"
#include "management/service_manager.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"
#include "support/tree_snapshot.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using core::platform::narrow;
using core::platform::widen;
using test_support::read_text_file;
using test_support::tree_snapshot;
using test_support::TreeSnapshot;
using test_support::write_text_file;

// The uninstaller's entire expected standard output on success, newline included.
constexpr std::string_view SUCCESS_LINE =
    "Service uninstalled successfully. Resource cleanup warnings can be ignored.\n";

// An unreachable service manager counts as registered, so checks for removal fail instead of
// passing. Only ERROR_SERVICE_DOES_NOT_EXIST answers false.
bool service_registered() {
  const auto manager = connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) return true;
  const auto service = open_installed_service(manager->get(), SERVICE_QUERY_STATUS);
  return service || service.error().os_code() != ERROR_SERVICE_DOES_NOT_EXIST;
}

// Ends the registered `orvi_service` and deletes it, whatever a test left behind.
void remove_registered_service() {
  // Each step returns quietly when there is nothing to do, so this serves both SetUp and TearDown.
  const auto manager = connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) return;
  auto service = open_installed_service(manager->get(), SERVICE_QUERY_STATUS | DELETE);
  if (!service) return;
  // A running service process is terminated first, waiting up to 5 s for it to end, and only then
  // is the service deleted.
  if (const auto status = query_service_status(service->get()); status && status->process_id != 0) {
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status->process_id)) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 5'000);
      ::CloseHandle(process);
    }
  }
  (void)delete_service(service->get());
}

// Stays all zero and empty when the program could not be run.
struct RunOutcome {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// scratch_ is declared before rules_ and behaviour_, so both paths can be built from it when they
// are initialised.
class UninstallProgram : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory scratch_;
  fs::path root_;
  fs::path kept_;
  fs::path bin_;
  fs::path cores_;
  fs::path rules_ = scratch_ / L"rules.txt";
  fs::path behaviour_ = scratch_ / L"behaviour.txt";
  // The service's process id, as last seen by install() while it waited for Running; 0 until then.
  DWORD service_process_ = 0;

  void SetUp() override {
    const auto paths = core::paths::resolve_service_paths();
    ASSERT_TRUE(paths) << paths.error().chain();
    root_ = paths->root;
    bin_ = root_ / L"bin";
    cores_ = root_ / L"cores";
    // kept_ is a sibling of the root, named by appending a suffix to the root's path.
    kept_ = root_.native() + L".kept-by-uninstall-test";
    // Any earlier orvi_service is removed before the root is moved, so nothing of it still runs
    // from that tree.
    remove_registered_service();
    // Other tests of the prefix use the machine's root as well: what they left is put aside and
    // back afterwards.
    if (object_exists(kept_)) (void)core::platform::remove_tree(kept_);
    if (object_exists(root_)) {
      // With flags 0 the move fails if kept_ already exists, which is why an old kept_ is removed
      // just above.
      ASSERT_TRUE(::MoveFileExW(root_.c_str(), kept_.c_str(), 0)) << ::GetLastError();
    }
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", rules_.c_str());
  }
  // Undoes SetUp in reverse: the service, then the test's root, then the kept root moved back,
  // then the environment variable.
  void TearDown() override {
    remove_registered_service();
    if (object_exists(root_)) (void)core::platform::remove_tree(root_);
    if (object_exists(kept_)) ::MoveFileExW(kept_.c_str(), root_.c_str(), 0);
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", nullptr);
  }

  // What the installer leaves: the service running from `bin`, two cores with records and rules.
  void install() {
    ASSERT_TRUE(ensure_service_directory_at(root_, L"bin"));
    ASSERT_TRUE(ensure_service_directory_at(root_, L"cores"));
    const fs::path executable = bin_ / L"orvi-service.exe";
    ASSERT_TRUE(::CopyFileW((test_support::test_program_directory() / L"orvi-test-service.exe").c_str(),
                            executable.c_str(), FALSE));
    ASSERT_TRUE(write_text_file(behaviour_, ""));
    ASSERT_TRUE(::CreateDirectoryW((cores_ / L"core-firewall-rules").c_str(), nullptr));
    std::string table;
    // Each core gets its file, an empty marker under core-firewall-rules, and a line "rule
    // name<TAB>core path" in the rules table. SetUp points STANDIN_NETSH_RULES at that table.
    for (const auto* core : {L"quarn-pelk.exe", L"tolm-core.exe"}) {
      ASSERT_TRUE(write_text_file(cores_ / core, "core"));
      ASSERT_TRUE(write_text_file(cores_ / L"core-firewall-rules" / core, ""));
      table += "Orvi Tools Service core (" + narrow(core) + ")\t" + narrow((cores_ / core).native()) + "\n";
    }
    ASSERT_TRUE(write_text_file(rules_, table));

    const auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    ASSERT_TRUE(manager);
    ServiceDefinition definition;
    definition.name = L"orvi_service";
    definition.display_name = L"Orvi Tools Service";
    // Both the executable and the behaviour file are quoted, so paths with spaces stay whole
    // arguments.
    definition.binary_path = L"\"" + executable.native() + L"\" \"" + behaviour_.native() + L"\"";
    const auto service = create_service(manager->get(), definition);
    ASSERT_TRUE(service) << service.error().chain();
    // Start is retried until it works, and a service that is already running also counts as
    // started.
    ASSERT_TRUE(test_support::eventually([&] {
      auto started = start_service(service->get());
      return started || started.error().os_code() == ERROR_SERVICE_ALREADY_RUNNING;
    }));
    // Waits for Running and records the process id, which the first test opens in order to see the
    // process end.
    ASSERT_TRUE(test_support::eventually([&] {
      const auto status = query_service_status(service->get());
      service_process_ = status ? status->process_id : 0;
      return status && status->state == ServiceRunState::Running;
    }));
  }

  // One owner with its state, as the service leaves it.
  void seed_owner_state(std::string_view active_owner) {
    // The owner key comes from the current user's SID, as the uninstaller would derive it.
    const std::string sid = test_support::current_user_sid();
    const std::string key = owner_key(core::WindowsIdentity{sid});
    const fs::path owner = root_ / L"users" / widen(key);
    ASSERT_TRUE(::CreateDirectoryW((root_ / L"users").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(owner.c_str(), nullptr));
    // Doubled braces are literal braces in fmt, so the file holds {"Windows":{"sid":"<sid>"}}.
    ASSERT_TRUE(write_text_file(owner / L"owner.json", fmt::format(R"({{"Windows":{{"sid":"{}"}}}})", sid)));
    ASSERT_TRUE(write_text_file(owner / L"desired-state.json", R"({"core":null})"));
    ASSERT_TRUE(write_text_file(root_ / L"owner-generation.json", R"({"generation":4})"));
    // An empty argument writes a complete active owner record; any other text is written as it
    // stands, which is how the corrupt record is seeded.
    ASSERT_TRUE(write_text_file(
        root_ / L"active-owner.json",
        active_owner.empty()
            ? fmt::format(R"({{"owner_key":"{}","identity":{{"Windows":{{"sid":"{}"}}}},)"
                          R"("app_data_root":"C:\\x","generation":4,"session_token_hash":"ab"}})",
                          key, sid)
            : std::string(active_owner)));
  }

  // The users tree plus the two root files the uninstall must leave untouched, so a
  // before-and-after comparison covers all owner state.
  TreeSnapshot owner_state() const {
    TreeSnapshot state = tree_snapshot(root_ / L"users");
    state["active-owner.json"] = read_text_file(root_ / L"active-owner.json");
    state["owner-generation.json"] = read_text_file(root_ / L"owner-generation.json");
    return state;
  }

  static RunOutcome run(std::vector<std::wstring> arguments = {}) {
    const fs::path program = test_support::test_program_directory() / L"orvi-service-uninstall-test.exe";
    const auto run = core::platform::run_captured_program(program.native(), arguments);
    EXPECT_TRUE(run) << run.error().chain();
    // When the program could not be run, the failure is already recorded and an outcome of zero
    // and empty text is returned.
    if (!run) return {};
    return RunOutcome{run->exit_code, run->output, run->error};
  }
};

TEST_F(UninstallProgram, removes_the_service_its_executable_and_the_cores_and_keeps_owner_state) {
  install();
  seed_owner_state("");
  const TreeSnapshot before = owner_state();
  // Opened before the uninstall, so the service's end can be awaited after it is deregistered.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, service_process_);
  ASSERT_NE(process, nullptr);

  const RunOutcome first = run();
  EXPECT_EQ(first.exit_code, 0u) << first.err;
  EXPECT_EQ(first.out, SUCCESS_LINE) << "nothing but the program's own line";
  EXPECT_EQ(first.err, "");
  EXPECT_FALSE(service_registered());
  EXPECT_EQ(::WaitForSingleObject(process, 10'000), WAIT_OBJECT_0) << "the service process lives on";
  ::CloseHandle(process);
  // bin keeps only an empty .repair.lock, while the executable is gone.
  EXPECT_EQ(tree_snapshot(bin_), (TreeSnapshot{{".repair.lock", ""}}));
  EXPECT_FALSE(object_exists(cores_));
  // The rules table is emptied, so both cores' firewall rules were removed.
  EXPECT_EQ(read_text_file(rules_), "");
  EXPECT_EQ(owner_state(), before);
  // The runtime directory stays with the owner state.
  EXPECT_TRUE(object_exists(root_ / L"runtime"));

  // A second run must succeed with the same output and change nothing in the tree.
  const TreeSnapshot after = tree_snapshot(root_);
  const RunOutcome second = run();
  EXPECT_EQ(second.exit_code, 0u) << second.err;
  EXPECT_EQ(second.out, SUCCESS_LINE);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(tree_snapshot(root_), after);
}

TEST_F(UninstallProgram, a_corrupt_active_owner_is_moved_aside_before_the_firewall_warnings) {
  install();
  seed_owner_state("{\"owner_key\":");
  // With the table empty, neither rule can be found, which gives one warning per core.
  ASSERT_TRUE(write_text_file(rules_, ""));  // both rules gone: two warnings
  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 0u) << outcome.err;
  EXPECT_EQ(outcome.out, SUCCESS_LINE);
  std::vector<std::string> lines;
  // Splits standard error into lines. A trailing newline yields no empty last line, because start
  // then equals the size: "a\nb\n" gives "a" and "b".
  for (std::size_t start = 0; start < outcome.err.size();) {
    const auto end = outcome.err.find('\n', start);
    lines.push_back(outcome.err.substr(start, end - start));
    start = end == std::string::npos ? outcome.err.size() : end + 1;
  }
  // Three lines: the quarantine notice first, then the two firewall warnings in core order.
  ASSERT_EQ(lines.size(), 3u) << outcome.err;
  EXPECT_THAT(lines[0], ::testing::StartsWith("Quarantined corrupt active owner state at "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("Could not remove firewall rule \"Orvi Tools Service core (quarn-pelk.exe)\""));
  EXPECT_THAT(lines[2], ::testing::StartsWith("Could not remove firewall rule \"Orvi Tools Service core (tolm-core.exe)\""));
  EXPECT_FALSE(object_exists(root_ / L"active-owner.json"));
  bool moved = false;
  for (const auto& [name, content] : tree_snapshot(root_)) {
    // The suffix after "corrupt-" is not fixed, so any matching name counts if it holds the
    // original truncated content.
    if (name.rfind("active-owner.json.corrupt-", 0) == 0) moved = content == "{\"owner_key\":";
  }
  EXPECT_TRUE(moved);
  EXPECT_FALSE(service_registered());
}

TEST_F(UninstallProgram, a_busy_gate_ends_with_75_and_maintenance_takes_no_gate_and_keeps_the_service) {
  install();
  seed_owner_state("");
  // The test holds the repair gate itself, so the uninstaller finds it busy.
  auto gate = acquire_repair_gate_at(InstallSite{root_, L"orvi_service"});
  ASSERT_TRUE(gate && gate->acquired());

  const RunOutcome busy = run();
  // 75 with only the busy message, and the service, executable and core all left in place.
  EXPECT_EQ(busy.exit_code, 75u);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "Service repair is already in progress\n");
  EXPECT_TRUE(service_registered());
  EXPECT_TRUE(object_exists(bin_ / L"orvi-service.exe"));
  EXPECT_TRUE(object_exists(cores_ / L"quarn-pelk.exe"));

  // The maintenance mode, with its argument anywhere, while the gate is still held. The running
  // service here is the test program, which holds no owner lock.
  for (const auto& arguments : {std::vector<std::wstring>{L"--cleanup-stale-owners"},
                                std::vector<std::wstring>{L"--other", L"--cleanup-stale-owners"}}) {
    // The maintenance mode must succeed while the gate is held and must remove nothing, whatever
    // its position among the arguments.
    const RunOutcome maintenance = run(arguments);
    EXPECT_EQ(maintenance.exit_code, 0u) << maintenance.err;
    EXPECT_EQ(maintenance.out, "Removed 0 stale owner state directories\n");
    EXPECT_EQ(maintenance.err, "");
  }
  EXPECT_TRUE(service_registered());
  EXPECT_TRUE(object_exists(bin_ / L"orvi-service.exe"));
  EXPECT_TRUE(object_exists(cores_ / L"quarn-pelk.exe"));
  // The maintenance runs left the firewall table as install() wrote it.
  EXPECT_NE(read_text_file(rules_), "");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
