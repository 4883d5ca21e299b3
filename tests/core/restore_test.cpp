// The restore at start-up against a service root of the program's own, with the owner state files
// written as an earlier run of the service left them and the fake core as the approved core.
#include "core/restore.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core_log_file.hpp"
#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime.hpp"
#include "management/owner_key.hpp"
#include "support/core_manager_calls.hpp"
#include "support/core_start_site.hpp"
#include "support/supervised_core.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using platform::path_text;
using test_support::CoreStartSite;
using test_support::read_text_file;
using test_support::write_text_file;

std::string pretty(const DesiredState& state) {
  return json::write_document(state, json::record<DesiredState>, json::Style::pretty);
}

// GetFileAttributesW returns INVALID_FILE_ATTRIBUTES when the path cannot be queried, so an absent
// file reads as false.
bool file_exists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The install and asset codes must be found in any link of the context chain, however deeply
// wrapped. The last case formats the error chain into one plain message with "{:#}", so the code
// survives only as text and must not count.
TEST(unlaunchable_core_error, looks_at_every_link_for_codes_1003_and_1004) {
  const auto install = Error::service(ServiceErrorCode::InvalidInstallLocation, "moved");
  const auto asset = Error::service(ServiceErrorCode::InvalidRuntimeAsset, "gone");
  const auto other = Error::service(ServiceErrorCode::UnauthorizedOwner, "who");
  struct Case {
    const char* name;
    Error error;
    bool unlaunchable;
  };
  const std::vector<Case> cases = {
      {"plain message", Error::msg("core IPC pipe did not become ready"), false},
      {"1003 alone", install, true},
      {"1004 under context", asset.context("spawn failed").context("start failed"), true},
      {"another code only", other.context("start failed"), false},
      {"a 1004 only as text in one combined link",
       Error::msg(fmt::format("{:#}; failed to terminate unrecorded core: x", asset)), false},
  };
  // The case name is streamed into the failure message because the loop shares one test body.
  for (const auto& c : cases) {
    EXPECT_EQ(is_unlaunchable_core_error(c.error), c.unlaunchable) << c.name;
  }
}

// The start site is a shared singleton, so files from earlier tests stay on disk; each test
// therefore begins by deleting every owner-state file and snapshotting the child processes.
class core_restore : public ::testing::Test {
 protected:
  // The table-driven tests call SetUp again for each case, so it must fully reset state instead of
  // relying on a fresh directory.
  void SetUp() override {
    ASSERT_TRUE(site.install_core());
    // The start-up gate is opened so that restore may start a core; the failure test closes it on
    // purpose.
    STARTUP_RECONCILED.store(true);
    // Health is set to Running so each test can tell whether restore moved it to Fatal.
    set_core_health(ServiceState::Running);
    // This covers the active owner, both owners' desired files, the core record, and the legacy
    // and backup files; a DeleteFileW on a file that is not there just fails and is ignored.
    for (const fs::path& file :
         {active_path(), desired_path(windows_key), desired_path(unix_key),
          site.paths().core_record_file, legacy_path(), backup_path()}) {
      ::DeleteFileW(file.c_str());
    }
    // started_nothing compares against this snapshot to catch any child launched by restore.
    children_before = test_support::children_of(::GetCurrentProcessId());
  }
  void TearDown() override {
    const auto stopped = loop.run(test_support::stop_core_now());
    EXPECT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
    STARTUP_RECONCILED.store(true);
  }

  // The paths come from the same desired:: helpers that restore uses, so the tests write exactly
  // where restore looks.
  fs::path active_path() const { return desired::active_owner_path(site.paths()); }
  fs::path desired_path(const std::string& key) const {
    return desired::owner_users_path(site.paths(), key) / L"desired-state.json";
  }
  fs::path legacy_path() const { return site.root() / L"desired-state.json"; }
  fs::path backup_path() const { return site.root() / L"desired-state.json.legacy.bak"; }

  // The key is derived from the identity, so restore is led to desired_path of that same owner;
  // the data folder, the number and the 64-character string are fixed values.
  void write_active(const OwnerIdentity& identity) {
    const ActiveOwnerState active{management::owner_key(identity), identity, "C:\\Users\\o\\data",
                                  7, std::string(64, 'a')};
    ASSERT_TRUE(write_text_file(
        active_path(),
        json::write_document(active, json::record<ActiveOwnerState>, json::Style::pretty)));
  }
  // CreateDirectoryW makes only one level, so the users folder must be created before the owner
  // folder; either call fails harmlessly when the folder already exists.
  void write_desired(const std::string& key, std::string_view content) {
    ::CreateDirectoryW((site.root() / L"users").c_str(), nullptr);
    ::CreateDirectoryW(desired::owner_users_path(site.paths(), key).c_str(), nullptr);
    ASSERT_TRUE(write_text_file(desired_path(key), content));
  }
  // The state asks for a running core with the site's own configuration and no writer settings, at
  // the given generation.
  DesiredState running_state(std::uint64_t generation) const {
    return DesiredState{true, site.config(""), std::nullopt, generation, 1'700'000'000};
  }

  // Runs the restore coroutine to completion on the test's service loop.
  result<void> restore() { return loop.run(restore_core_from_desired_state()); }
  // The pid is read under the manager lock; 0 means no core is recorded.
  std::uint32_t core_pid() {
    return loop.run([]() -> boost::asio::awaitable<std::uint32_t> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return manager->core_pid->load();
    }());
  }
  // Both checks are needed: the pid catches a recorded core, and the child list catches a process
  // launched but never recorded.
  bool started_nothing() {
    return core_pid() == 0 &&
           test_support::children_of(::GetCurrentProcessId()) == children_before;
  }
  // Only events on the desired-state log target are counted, so events from other parts of the
  // service do not interfere.
  std::size_t desired_events(log::Level level, std::string_view message) const {
    return events.find(level, message, desired::desired_log_target).size();
  }

  CoreStartSite& site = CoreStartSite::instance();
  // The Windows owner uses the current user's SID. The Unix identity exists to drive the "requires
  // a Windows owner" failure.
  OwnerIdentity windows_owner = WindowsIdentity{test_support::current_user_sid()};
  OwnerIdentity unix_owner = UnixIdentity{.uid = 1000, .gid = 1000};
  std::string windows_key = management::owner_key(windows_owner);
  std::string unix_key = management::owner_key(unix_owner);
  std::vector<DWORD> children_before;
  test_support::ServiceLoop loop;
  log::Capture events;
};

// Restores that end before any start: CORE_HEALTH stays Running and no core is launched.
TEST_F(core_restore, ends_before_the_start_when_nothing_asks_for_a_core) {
  // active_content overwrites the valid file written for active_owner. When error is set, the
  // error message is compared; otherwise exactly one event at that level is expected.
  struct Case {
    const char* name;
    bool active_owner;
    std::optional<std::string> active_content;  // replaces the written active owner
    std::optional<std::string> desired;
    std::optional<std::string> error;
    log::Level level;
    std::string event;
  };
  // This state asks for a core (true) but carries no configuration.
  const std::string no_config = pretty(DesiredState{true, std::nullopt, std::nullopt, 4, 9});
  const std::vector<Case> cases = {
      {"no active owner", false, std::nullopt, std::nullopt, std::nullopt, log::Level::Info,
       "No active owner to restore"},
      {"corrupt active owner", true, "{\"owner_key\": 5", std::nullopt,
       fmt::format("failed to parse active owner {}", path_text(active_path())),
       log::Level::Info, ""},
      {"missing desired state", true, std::nullopt, std::nullopt, std::nullopt, log::Level::Info,
       "Desired state does not require core restore"},
      {"corrupt desired state", true, std::nullopt, "{\"core_should_be_running\": tru",
       std::nullopt, log::Level::Info, "Desired state does not require core restore"},
      {"a run wish without a configuration", true, std::nullopt, no_config, std::nullopt,
       log::Level::Warn, "Desired state requests core restore but has no TolmConfig"},
  };
  // Events are cleared per case so each count of 1 covers only that case's restore.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    events.clear();
    if (c.active_owner) write_active(windows_owner);
    // The corrupt text is written after write_active so that it replaces the valid file.
    if (c.active_content) {
      ASSERT_TRUE(write_text_file(active_path(), *c.active_content));
    }
    if (c.desired) write_desired(windows_key, *c.desired);

    const auto restored = restore();
    if (c.error) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().message(), *c.error);
    } else {
      ASSERT_TRUE(restored) << fmt::format("{:#}", restored.error());
      EXPECT_EQ(desired_events(c.level, c.event), 1u);
    }
    // Even when restore returns an error (a corrupt active owner), nothing is launched and health
    // stays Running.
    EXPECT_TRUE(started_nothing());
    EXPECT_EQ(core_health(), ServiceState::Running);
    // A state that is not corrupt is left as it was.
    if (c.desired && *c.desired == no_config) {
      EXPECT_EQ(read_text_file(desired_path(windows_key)), no_config);
    }
  }
}

// The stored writer settings reach the core log file even when no core is to run.
TEST_F(core_restore, gives_the_core_log_the_stored_writer_settings_without_a_core) {
  test_support::TempDirectory logs;
  // The writer points into a temporary folder, so the line below can be found only if restore
  // applied these stored settings.
  const WriterConfig writer{path_text(logs.path()), 1 << 20, 2};
  write_active(windows_owner);
  // The stored state does not ask for a core (false) but still carries the writer settings.
  write_desired(windows_key, pretty(DesiredState{false, std::nullopt, writer, 2, 9}));

  const auto restored = restore();
  ASSERT_TRUE(restored) << fmt::format("{:#}", restored.error());
  EXPECT_EQ(desired_events(log::Level::Info, "Desired state does not require core restore"), 1u);
  write_core_log_line(log::Level::Info, "after the restore");
  // Back to a directory that outlives this test; the line is written out on the way.
  ASSERT_TRUE(configure_core_log_writer(site.config("").log_config));
  // The match starts at the closing bracket, so the prefix written before the text is not pinned.
  EXPECT_NE(read_text_file(logs / L"service_latest.log").find("] after the restore"),
            std::string::npos);
  EXPECT_TRUE(started_nothing());
}

// The legacy file replaces an older backup, is never read, and is gone afterwards.
TEST_F(core_restore, moves_a_legacy_desired_state_over_an_older_backup) {
  ASSERT_TRUE(write_text_file(legacy_path(), "{\"core_should_be_running\": true}"));
  ASSERT_TRUE(write_text_file(backup_path(), "older backup"));

  const auto restored = restore();
  ASSERT_TRUE(restored) << fmt::format("{:#}", restored.error());
  EXPECT_FALSE(file_exists(legacy_path()));
  EXPECT_EQ(read_text_file(backup_path()), "{\"core_should_be_running\": true}");
  EXPECT_EQ(desired_events(log::Level::Info,
                           fmt::format("Backed up legacy desired-state {} -> {}",
                                       path_text(legacy_path()), path_text(backup_path()))),
            1u);
  // No active owner was written, so after the move restore stops at the owner lookup.
  EXPECT_EQ(desired_events(log::Level::Info, "No active owner to restore"), 1u);
  EXPECT_TRUE(started_nothing());

  // Nothing left to move: no event the second time.
  events.clear();
  ASSERT_TRUE(restore());
  // Only the "No active owner" event remains, since there is no legacy file left to move.
  EXPECT_TRUE(events.events().size() == 1u) << events.events().size();
}

// Restore must start the core and fill in the manager and the runtime record, while leaving both
// owner files byte-identical.
TEST_F(core_restore, starts_the_stored_core_without_writing_the_owner_files) {
  write_active(windows_owner);
  const DesiredState state = running_state(12);
  write_desired(windows_key, pretty(state));
  const std::string active_before = read_text_file(active_path());
  const std::string desired_before = read_text_file(desired_path(windows_key));

  const auto restored = restore();
  ASSERT_TRUE(restored) << fmt::format("{:#}", restored.error());
  // The generation stored in the state (12) appears in the start message.
  EXPECT_EQ(desired_events(log::Level::Info, "Restoring core from desired state generation 12"),
            1u);
  const std::uint32_t pid = core_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(test_support::process_running(pid));
  EXPECT_EQ(core_health(), ServiceState::Running);
  // A started core holds a watchdog task and an execution lease, and runs the stored
  // configuration.
  const auto slots = loop.run(test_support::manager_slots());
  EXPECT_TRUE(slots.watchdog_task);
  EXPECT_TRUE(slots.execution_lease);
  EXPECT_EQ(slots.running_config, state.last_tolm_config);
  // The result holds an optional record, so both the read and the presence of a record are checked
  // before the pid is compared.
  const auto record = loop.run(read_core_runtime_record());
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->pid, pid);
  EXPECT_EQ(read_text_file(active_path()), active_before);
  EXPECT_EQ(read_text_file(desired_path(windows_key)), desired_before);
}

// A core that can no longer be launched clears the wish; the next start-up then stops early.
TEST_F(core_restore, clears_the_wish_for_a_core_that_cannot_be_launched) {
  write_active(windows_owner);
  const DesiredState state = running_state(12);
  write_desired(windows_key, pretty(state));
  // With the approved core removed, the start fails with an error that is_unlaunchable_core_error
  // accepts.
  ASSERT_TRUE(site.remove_approved_core());

  const auto restored = restore();
  ASSERT_TRUE(restored) << fmt::format("{:#}", restored.error());
  // Only the prefix is matched, because the rest of the message carries the error text.
  const auto warnings = events.events();
  const std::string prefix =
      "Persisted core path cannot be launched (missing, moved, or no longer in a location this "
      "build trusts); clearing desired core-run state to stop retrying: ";
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const log::Event& event) {
                            return event.level == log::Level::Warn &&
                                   event.target == desired::desired_log_target &&
                                   event.message.starts_with(prefix);
                          }),
            1);
  // Unlike other failed starts, this one leaves health at Running.
  EXPECT_EQ(core_health(), ServiceState::Running);
  EXPECT_TRUE(started_nothing());
  // The wish is rewritten as false and the generation goes from 12 to 13, while the configuration
  // is kept.
  const auto stored = json::read_document<DesiredState>(read_text_file(desired_path(windows_key)),
                                                        json::record<DesiredState>);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->core_should_be_running);
  EXPECT_EQ(stored->generation, 13u);
  EXPECT_EQ(stored->last_tolm_config, state.last_tolm_config);

  events.clear();
  // The cleared wish now takes the ordinary no-restore path.
  ASSERT_TRUE(restore());
  EXPECT_EQ(desired_events(log::Level::Info, "Desired state does not require core restore"), 1u);
}

// Failed starts that are not "cannot be launched": CORE_HEALTH Fatal and the error returned.
TEST_F(core_restore, returns_other_failed_starts_with_the_health_fatal) {
  struct Case {
    const char* name;
    bool unix_identity;
    bool gate_open;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"gate closed", false, false, "core startup reconciliation has not completed"},
      {"Unix identity", true, true, "Windows core requires a Windows owner identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The owner and the key must match, so that restore finds the desired file under the owner it
    // resolved.
    const OwnerIdentity& owner = c.unix_identity ? unix_owner : windows_owner;
    const std::string& key = c.unix_identity ? unix_key : windows_key;
    write_active(owner);
    const std::string state = pretty(running_state(3));
    write_desired(key, state);
    // The gate is set after SetUp, which had opened it.
    STARTUP_RECONCILED.store(c.gate_open);

    const auto restored = restore();
    ASSERT_FALSE(restored);
    // "{:#}" renders the whole chain, so the comparison covers every context link.
    EXPECT_EQ(fmt::format("{:#}", restored.error()), c.error);
    EXPECT_EQ(core_health(), ServiceState::Fatal);
    EXPECT_TRUE(started_nothing());
    // A plain failed start leaves the desired file untouched, unlike the cannot-be-launched case.
    EXPECT_EQ(read_text_file(desired_path(key)), state);
    STARTUP_RECONCILED.store(true);
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
