// Starting cores through the shipped entry points, against a service root of the program's own
// with the fake core installed as the approved core. Kept cores (neither confirmed nor terminated)
// are made with the termination seam, armed for the new core while it delays its pipe.
#include "core/core_start.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/desired.hpp"
#include "core/execution_lock.hpp"
#include "core/installation.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "core/watchdog.hpp"
#include "management/owner_key.hpp"
#include "support/core_manager_calls.hpp"
#include "support/core_start_site.hpp"
#include "support/supervised_core.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::path_text;
using platform::widen;
using test_support::CoreStartSite;
using test_support::current_user_sid;
using test_support::ManagerSlots;
using test_support::process_running;

constexpr DWORD SEAM_ERROR = ERROR_GEN_FAILURE;

// A failed probe counts as free here, so a test that expects the lock to be busy fails instead of
// passing on a probe error.
bool lock_busy() {
  const auto busy = probe_core_execution_lock();
  return busy && *busy;
}

// A snapshot of this test process's child process ids; comparing one taken before a start with one
// taken after shows whether a core was launched or left behind.
std::vector<DWORD> own_children() {
  return test_support::children_of(::GetCurrentProcessId());
}

// Every test shares the CoreStartSite singleton, so state such as the installed core, the record
// file and the startup gate carries over between tests. Each test gets its own loop, log capture
// and list of armed pids.
class core_start : public ::testing::Test {
 protected:
  // The core is reinstalled each time because a case removes it. The gate and health are set so
  // that a start is admitted. Any record left by an earlier test is deleted, so a record found
  // later belongs to this test.
  void SetUp() override {
    ASSERT_TRUE(site.install_core());
    STARTUP_RECONCILED.store(true);
    set_core_health(ServiceState::Running);
    ::DeleteFileW(record_path().c_str());
  }

  void TearDown() override {
    // Disarming must come before the stop below. Otherwise a kept core's termination is still
    // refused and the stop cannot end it. RemoveDirectoryW then clears the directory that
    // block_record made, and does nothing if there is none.
    for (const DWORD pid : armed_) test_support::disarm_termination_failure(pid);
    ::RemoveDirectoryW(record_temporary().c_str());
    const auto stopped = loop.run(test_support::stop_core_now());
    EXPECT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
    // Reset after the stop because some tests clear the gate and fail before restoring it.
    STARTUP_RECONCILED.store(true);
  }

  fs::path record_path() const { return site.paths().core_record_file; }
  fs::path record_temporary() const {
    fs::path temporary = record_path();
    // replace_extension swaps only the last extension. A record named runtime.json gives
    // runtime.json.tmp, the temporary that the record write goes through.
    return temporary.replace_extension(L"json.tmp");
  }
  // A directory where the record's temporary goes: every write of the record fails.
  void block_record() {
    ::CreateDirectoryW(site.paths().runtime_dir.c_str(), nullptr);
    // Only this call is asserted: the runtime directory may already exist, so the result of the
    // first CreateDirectoryW is ignored.
    ASSERT_TRUE(::CreateDirectoryW(record_temporary().c_str(), nullptr));
  }

  result<void> start(TolmConfig config) {
    // loop.run blocks the calling thread until the locked start finishes, with the current user's
    // SID as the requester.
    return loop.run(test_support::locked_start_core(std::move(config), current_user_sid()));
  }
  // The start runs on another thread so that the test thread can see the new child and arm its
  // termination while the start is still waiting for the delayed pipe. The config is captured by
  // value because the caller's copy may go out of scope first.
  std::future<result<void>> start_in_background(TolmConfig config) {
    return std::async(std::launch::async,
                      [this, config = std::move(config)] { return start(config); });
  }
  result<void> stop() { return loop.run(test_support::stop_core_now()); }
  ManagerSlots slots() { return loop.run(test_support::manager_slots()); }
  // A read error fails the test and is returned as no record, the same as a missing file.
  std::optional<CoreRuntimeRecord> record() {
    auto read = loop.run(read_core_runtime_record());
    EXPECT_TRUE(read) << fmt::format("{:#}", read.error());
    return read ? *read : std::nullopt;
  }
  // Read under the manager lock so the value cannot be read while a start or stop holds the
  // manager.
  std::uint32_t core_pid() {
    std::uint32_t pid = 0;
    loop.run([](std::uint32_t& out) -> asio::awaitable<void> {
      auto manager = co_await CORE_MANAGER()->lock();
      out = manager->core_pid->load();
    }(pid));
    return pid;
  }
  std::uint64_t core_started_at() {
    std::uint64_t at = 0;
    loop.run([](std::uint64_t& out) -> asio::awaitable<void> {
      auto manager = co_await CORE_MANAGER()->lock();
      out = manager->core_started_at->load();
    }(at));
    return at;
  }

  // Waits for the core that a start in the background launches, and makes its termination fail.
  DWORD arm_new_core(const std::vector<DWORD>& before) {
    // new_child looks for a child pid absent from `before`. Returning 0 lets callers stop at
    // ASSERT_NE.
    const auto child = test_support::new_child(before);
    EXPECT_TRUE(child.has_value()) << "no core was launched";
    if (!child) return 0;
    test_support::arm_termination_failure(*child, SEAM_ERROR);
    // The pid is remembered before any assertion can end the test, so TearDown disarms it even
    // when the test fails early.
    armed_.push_back(*child);
    return *child;
  }

  CoreStartSite& site = CoreStartSite::instance();
  test_support::ServiceLoop loop;
  log::Capture events;
  std::vector<DWORD> armed_;
};

TEST_F(core_start, runs_records_and_supervises_the_core_under_the_execution_lock) {
  // The timestamps taken before and after the start bracket the core's start time. core_started_at
  // must fall between them in whole Unix seconds.
  const TolmConfig config = site.config("");
  const std::uint64_t before = unix_now_secs();
  const auto started = start(config);
  const std::uint64_t after = unix_now_secs();
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());

  const std::uint32_t pid = core_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(process_running(pid));
  const auto identity = process_identity(pid);
  ASSERT_TRUE(identity && identity->has_value());
  // Both sides are final paths, so links or short names in the approved core's path cannot make
  // them differ.
  EXPECT_EQ(widen((*identity)->executable), test_support::final_path_of(site.approved_core()));
  EXPECT_GE(core_started_at(), before);
  EXPECT_LE(core_started_at(), after);
  EXPECT_EQ(core_health(), ServiceState::Running);
  // Exactly one start log line with the full debug form of the config shows that the start ran
  // once and logged the config it was given.
  EXPECT_EQ(events.find(log::Level::Info, "Starting core with config: " + debug_string(config),
                        manager_log_target)
                .size(),
            1u);

  const auto recorded = record();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->pid, pid);
  EXPECT_EQ(recorded->ipc_path, config.core_config.core_ipc_path);

  const ManagerSlots held = slots();
  EXPECT_TRUE(held.execution_lease);
  EXPECT_TRUE(held.watchdog_task);
  EXPECT_TRUE(held.watchdog_shutdown);
  // After a confirmed start the watchdog holds the core, so the tracked_core slot is expected to
  // be empty. Compare the kept-core tests, where it is filled.
  EXPECT_FALSE(held.tracked_core);
  EXPECT_EQ(held.running_config, config);
  EXPECT_TRUE(lock_busy());

  const auto stopped = stop();
  ASSERT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
  // The process is polled because its exit can lag behind the stop returning, while the lock and
  // the record are checked at once.
  EXPECT_TRUE(test_support::eventually([&] { return !process_running(pid); }));
  EXPECT_FALSE(lock_busy());
  EXPECT_FALSE(record().has_value());
}

TEST_F(core_start, a_second_start_stops_the_running_core_first) {
  const auto first = start(site.config(""));
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  const std::uint32_t old_pid = core_pid();
  ASSERT_NE(old_pid, 0u);

  const TolmConfig second_config = site.config("");
  const auto second = start(second_config);
  ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
  EXPECT_EQ(events
                .find(log::Level::Info, "Core is already running, stopping existing instance",
                      manager_log_target)
                .size(),
            1u);
  // Checked without polling: the old core has to be gone by the time the second start returns,
  // since that start stops it first.
  EXPECT_FALSE(process_running(old_pid));
  const std::uint32_t new_pid = core_pid();
  EXPECT_NE(new_pid, 0u);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(process_running(new_pid));
  EXPECT_EQ(slots().running_config, second_config);
  EXPECT_EQ(record()->pid, new_pid);
}

// What a watchdog that gave up leaves: no process id, the lease still stored. Unless the start
// stops first, its own acquisition finds the lock busy.
TEST_F(core_start, a_stored_lease_without_a_process_id_is_stopped_first) {
  // The test takes the real execution lock itself and moves it into the manager's lease slot,
  // leaving core_pid at 0.
  auto lock = acquire_core_execution_lock();
  ASSERT_TRUE(lock) << fmt::format("{:#}", lock.error());
  loop.run([](std::shared_ptr<CoreExecutionLock> lease) -> asio::awaitable<void> {
    auto manager = co_await CORE_MANAGER()->lock();
    auto stored = co_await manager->execution_lease.lock();
    *stored = std::move(lease);
  }(std::make_shared<CoreExecutionLock>(std::move(*lock))));

  const auto started = start(site.config(""));
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  EXPECT_EQ(events
                .find(log::Level::Info, "Core is already running, stopping existing instance",
                      manager_log_target)
                .size(),
            1u);
  // A nonzero pid shows that the start acquired the lock after the stop released the lease placed
  // above.
  EXPECT_NE(core_pid(), 0u);
}

// The gate refuses before anything else: the running core stays, the health keeps its value.
TEST_F(core_start, the_reconciliation_gate_refuses_and_touches_nothing) {
  const auto first = start(site.config(""));
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  const std::uint32_t pid = core_pid();
  // The gate is closed while a core runs, and health is set to a value a start would change, so
  // any side effect of the refused start would show.
  set_core_health(ServiceState::RecoveringCore);
  STARTUP_RECONCILED.store(false);
  const auto children = own_children();

  const auto refused = start(site.config(""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{:#}", refused.error()), "core startup reconciliation has not completed");
  EXPECT_EQ(core_health(), ServiceState::RecoveringCore);
  EXPECT_EQ(core_pid(), pid);
  EXPECT_TRUE(process_running(pid));
  // An unchanged child list shows that nothing was spawned or ended.
  EXPECT_EQ(own_children(), children);
  EXPECT_TRUE(events.find(log::Level::Info, "Core is already running, stopping existing instance")
                  .empty());
}

// Securing fails (another process serves the pipe name) and so does the termination: the core
// stays in the manager, recorded, with the lease; the next stop ends it.
TEST_F(core_start, an_unconfirmed_core_that_cannot_be_terminated_is_kept) {
  // The three-second pipe delay is the window in which the test arms the new core's termination
  // and creates its own pipe under the core's IPC name first.
  TolmConfig config = site.config("pipe_delay_ms: 3000\n");
  const auto before = own_children();
  auto started = start_in_background(config);
  const DWORD pid = arm_new_core(before);
  ASSERT_NE(pid, 0u);
  // This pipe server is the test process itself, which is why the expected mismatch message names
  // GetCurrentProcessId.
  platform::unique_handle impostor(::CreateNamedPipeW(
      widen(config.core_config.core_ipc_path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
      PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
  ASSERT_TRUE(impostor);

  const auto outcome = started.get();
  ASSERT_FALSE(outcome);
  const std::string message = fmt::format("{:#}", outcome.error());
  // The termination failure arrives as a single link on the securing error. The "; " text after
  // the securing message shows it.
  EXPECT_EQ(outcome.error().links().size(), 1u);
  EXPECT_TRUE(message.starts_with(fmt::format(
      "failed to secure core IPC: core IPC pipe server PID {} did not match spawned core PID "
      "Some({}); "
      "failed to terminate spawned core: ",
      ::GetCurrentProcessId(), pid)))
      << message;
  // Fatal together with the kept pid, tracked core, lease, busy lock and record is what a core
  // that is neither confirmed nor terminated leaves behind.
  EXPECT_EQ(core_health(), ServiceState::Fatal);
  EXPECT_EQ(core_pid(), pid);
  EXPECT_NE(core_started_at(), 0u);
  const ManagerSlots kept = slots();
  EXPECT_TRUE(kept.tracked_core);
  EXPECT_TRUE(kept.execution_lease);
  // No watchdog was started for an unconfirmed core, so only the stop's retry through tracked_core
  // can end it.
  EXPECT_FALSE(kept.watchdog_task);
  EXPECT_EQ(kept.running_config, config);
  EXPECT_TRUE(lock_busy());
  const auto recorded = record();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->pid, pid);
  EXPECT_TRUE(process_running(pid));

  // Once disarmed, the next stop is expected to end the kept core, free the lock and return health
  // from Fatal to Running.
  test_support::disarm_termination_failure(pid);
  const auto stopped = stop();
  ASSERT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
  EXPECT_TRUE(test_support::eventually([&] { return !process_running(pid); }));
  EXPECT_FALSE(lock_busy());
  EXPECT_EQ(core_health(), ServiceState::Running);
}

TEST_F(core_start, an_unrecorded_core_that_cannot_be_terminated_is_kept) {
  // The record write is blocked before the start, so the core launches and then fails at the
  // record step. The 1.5 s pipe delay still leaves time to arm its termination.
  block_record();
  TolmConfig config = site.config("pipe_delay_ms: 1500\n");
  const auto before = own_children();
  auto started = start_in_background(config);
  const DWORD pid = arm_new_core(before);
  ASSERT_NE(pid, 0u);

  const auto outcome = started.get();
  ASSERT_FALSE(outcome);
  const std::string message = fmt::format("{:#}", outcome.error());
  EXPECT_EQ(outcome.error().links().size(), 1u);
  EXPECT_TRUE(message.starts_with("failed to write core runtime record after start: ")) << message;
  EXPECT_NE(message.find("; failed to terminate unrecorded core: "), std::string::npos) << message;
  EXPECT_EQ(core_health(), ServiceState::Fatal);
  EXPECT_EQ(core_pid(), pid);
  const ManagerSlots kept = slots();
  EXPECT_TRUE(kept.tracked_core);
  EXPECT_TRUE(kept.execution_lease);
  EXPECT_FALSE(kept.watchdog_task);
  EXPECT_TRUE(lock_busy());
  // Unlike the unconfirmed case, the record is absent because writing it was the step that failed.
  // The lock, the tracked core and the live process are still kept.
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(process_running(pid));
}

// ---- The start step of a start request: commit, start, clean-up -------------------------------

// An owner whose application data holds one asset, and the start it prepared: the bundle's yaml
// is the fake core's script, so the commit is what tells the core what to do.
class committed_start : public core_start {
 protected:
  // The sandbox's AppData holds the one asset the bundle names. The owner's app data root is its
  // final path, and the desired file is deleted because the site is shared across tests.
  void SetUp() override {
    core_start::SetUp();
    const fs::path app_data = site.sandbox() / L"AppData";
    ::CreateDirectoryW(app_data.c_str(), nullptr);
    ASSERT_TRUE(test_support::write_text_file(asset_source(), "asset bytes"));
    owner.sid = current_user_sid();
    owner.owner_key = management::owner_key(WindowsIdentity{owner.sid});
    owner.app_data_root = test_support::final_path_of(app_data);
    ::DeleteFileW(desired_path().c_str());
  }

  fs::path asset_source() const { return site.sandbox() / L"AppData" / L"asset.dat"; }
  fs::path owner_directory() const { return desired::owner_users_path(site.paths(), owner.owner_key); }
  fs::path desired_path() const { return owner_directory() / L"desired-state.json"; }

  // Prepares a start whose core runs `script`.
  void prepare(std::string_view script) {
    // The bundle's yaml is the script given, its core is the site's client core, and its single
    // asset is copied under the name asset.dat.
    RuntimeBundle bundle;
    bundle.yaml = std::string(script);
    bundle.core_path = path_text(site.client_core());
    bundle.assets = {{path_text(test_support::final_path_of(asset_source())), "asset.dat"}};
    // Preparation needs the bundle's core to resolve to the approved core. The config's core path
    // is then set to the bundle's path, so the prepared config names the same executable.
    const auto approved = resolve_approved_core(bundle.core_path);
    ASSERT_TRUE(approved) << fmt::format("{:#}", approved.error());
    TolmConfig config = site.config("");
    config.core_config.core_path = bundle.core_path;
    auto made = loop.run(runtime_generation::prepare_runtime_generation(
        owner, owner_directory(), bundle, *approved, std::move(config)));
    ASSERT_TRUE(made) << fmt::format("{:#}", made.error());
    prepared = std::move(*made);
  }

  result<void> commit_and_start() { return loop.run(commit_and_start_core(prepared, owner)); }

  // The desired state as stored; none when there is no file.
  std::optional<DesiredState> stored_desired() {
    // Missing file means no stored wish. A file that exists but does not parse fails the test.
    if (::GetFileAttributesW(desired_path().c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    auto parsed = json::read_document<DesiredState>(test_support::read_text_file(desired_path()),
                                                    json::record<DesiredState>);
    EXPECT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  // The owner asked for a running core at generation 5, as the route's earlier start left it.
  void store_running_wish() {
    ::CreateDirectoryW((site.root() / L"users").c_str(), nullptr);
    ::CreateDirectoryW(owner_directory().c_str(), nullptr);
    // Generation 5 is stored so that the clean-up's stopped wish can be recognised as generation
    // 6.
    const DesiredState wish{true, prepared->tolm_config, prepared->tolm_config.log_config, 5, 9};
    ASSERT_TRUE(test_support::write_text_file(
        desired_path(), json::write_document(wish, json::record<DesiredState>, json::Style::pretty)));
  }

  // Starts the prepared start as a task whose handle goes at once; the flag is set when the start
  // has returned. What the start writes is read only then: a reader holding a file open makes the
  // start's replacement of that file fail, as it would on Windows.
  std::shared_ptr<std::atomic<bool>> start_detached() {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The coroutine takes its own copies of the prepared start, the owner and the flag. It
    // therefore still has them after start_detached returns and its task handle is gone.
    auto start = [](std::optional<runtime_generation::PreparedRuntime> prepared,
                    AuthenticatedOwner owner,
                    std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
      (void)co_await commit_and_start_core(prepared, std::move(owner));
      ended->store(true);
    };
    // The handle is dropped when this function returns; the tests then expect the start to run to
    // one of its outcomes anyway.
    auto detached = async::spawn_task(loop.ctx.get_executor(), start(prepared, owner, ended));
    return ended;
  }

  AuthenticatedOwner owner;
  std::optional<runtime_generation::PreparedRuntime> prepared;
};

TEST_F(committed_start, commits_the_generation_and_runs_the_core_under_the_lock) {
  const std::string script = "stdout: started from the committed generation\n";
  prepare(script);
  const std::uint64_t before = unix_now_secs();
  const auto started = commit_and_start();
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  // config_dir of the committed config names the generation directory, which should hold the
  // script as config.yaml and the copied asset.
  const fs::path generation = fs::path(platform::widen(prepared->tolm_config.core_config.config_dir));
  EXPECT_EQ(test_support::read_text_file(generation / L"config.yaml"), script);
  EXPECT_EQ(test_support::read_text_file(generation / L"asset.dat"), "asset bytes");

  const std::uint32_t pid = core_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(process_running(pid));
  EXPECT_GE(core_started_at(), before);
  EXPECT_LE(core_started_at(), unix_now_secs());
  EXPECT_EQ(core_health(), ServiceState::Running);
  const auto recorded = record();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->pid, pid);
  const ManagerSlots held = slots();
  EXPECT_TRUE(held.watchdog_task);
  EXPECT_TRUE(held.execution_lease);
  EXPECT_EQ(held.running_config, prepared->tolm_config);
  EXPECT_TRUE(lock_busy());
  // The start step leaves the owner's desired state to the route's owner commit.
  EXPECT_FALSE(stored_desired().has_value());

  ASSERT_TRUE(stop());
  EXPECT_FALSE(lock_busy());
}

// Every failed start ends with no core, the lock free, no record, CORE_HEALTH Running after the
// clean-up stop and the owner's wish stopped one generation later.
TEST_F(committed_start, a_failed_start_is_cleaned_up_and_the_wish_stopped) {
  // Each case gives the core script, a step that makes the start fail and a check on the returned
  // error.
  struct Case {
    const char* name;
    std::string script;
    std::function<void()> arrange;
    std::function<void(const Error&)> check;
  };
  const std::vector<Case> cases = {
      {"reconciliation not finished", "", [] { STARTUP_RECONCILED.store(false); },
       [](const Error& error) {
         EXPECT_EQ(fmt::format("{:#}", error), "core startup reconciliation has not completed");
       }},
      {"approved core removed", "", [this] { ASSERT_TRUE(site.remove_approved_core()); },
       [](const Error& error) {
         const ServiceError* service = error.find_service_error();
         ASSERT_NE(service, nullptr) << fmt::format("{:#}", error);
         EXPECT_TRUE(service->code == ServiceErrorCode::InvalidInstallLocation ||
                     service->code == ServiceErrorCode::InvalidRuntimeAsset);
       }},
      {"core exits before its pipe", "exit_before_pipe: 3\n", [] {},
       [](const Error& error) {
         EXPECT_EQ(fmt::format("{:#}", error),
                   "core exited before its IPC endpoint became ready: exit code: 3");
       }},
      {"record cannot be written", "", [this] { block_record(); },
       [](const Error& error) {
         EXPECT_TRUE(fmt::format("{:#}", error)
                         .starts_with("failed to write core runtime record after start: "))
             << fmt::format("{:#}", error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp between cases stops any core, reinstalls the approved core and clears
    // the record and desired files. Each case then starts from the fixture's initial state.
    TearDown();
    SetUp();
    prepare(c.script);
    store_running_wish();
    const auto children = own_children();
    c.arrange();

    const auto started = commit_and_start();
    // The gate is reopened straight after the start, so nothing after it, including an early
    // return from a failed ASSERT, runs with it closed.
    STARTUP_RECONCILED.store(true);
    ASSERT_FALSE(started);
    c.check(started.error());
    EXPECT_FALSE(lock_busy());
    EXPECT_FALSE(record().has_value());
    EXPECT_EQ(core_pid(), 0u);
    EXPECT_EQ(core_health(), ServiceState::Running);
    // Polled because a failed core may still be exiting when the start returns. The list must
    // match the one from before the start.
    EXPECT_TRUE(test_support::eventually([&] { return own_children() == children; }));
    const auto wish = stored_desired();
    ASSERT_TRUE(wish.has_value());
    EXPECT_FALSE(wish->core_should_be_running);
    // The clean-up stores the wish as stopped and one generation past the 5 written by
    // store_running_wish.
    EXPECT_EQ(wish->generation, 6u);
    // Restores the approved core that the "approved core removed" case deleted, and asserts the
    // reinstall itself works.
    ASSERT_TRUE(site.install_core());
  }
}

// A failing commit never reaches the manager: it ends while the test holds CORE_MANAGER.
TEST_F(committed_start, a_failing_commit_ends_before_the_manager_is_locked) {
  prepare("");
  // With the asset source gone, materializing the generation cannot copy it, so the commit fails.
  ASSERT_TRUE(::DeleteFileW(asset_source().c_str()));
  // The coroutine locks CORE_MANAGER and only then runs the commit. If the commit also needed that
  // lock it would wait on its own holder, and wait_for would time out after 20 seconds.
  auto held = std::async(std::launch::async, [this] {
    return loop.run([](const std::optional<runtime_generation::PreparedRuntime>& prepared,
                       AuthenticatedOwner owner) -> asio::awaitable<result<void>> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return co_await commit_and_start_core(prepared, std::move(owner));
    }(prepared, owner));
  });
  ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the commit waited for CORE_MANAGER";
  const auto outcome = held.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "failed to materialize the runtime generation");
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->code, ServiceErrorCode::InvalidRuntimeAsset);
  // A commit that failed writes no desired state and starts no core.
  EXPECT_FALSE(stored_desired().has_value());
  EXPECT_EQ(core_pid(), 0u);
}

TEST_F(committed_start, a_missing_preparation_is_refused) {
  // An empty optional stands for a start that was never prepared.
  prepared.reset();
  const auto outcome = commit_and_start();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(fmt::format("{:#}", outcome.error()), "prepared runtime is unavailable");
  EXPECT_FALSE(stored_desired().has_value());
}

// The kept core's clean-up stop fails as well: both errors in one message, nothing written.
TEST_F(committed_start, a_failing_clean_up_stop_writes_no_desired_state) {
  // The wish, the blocked record and the armed termination combine so that the record write fails,
  // the termination fails, and the clean-up stop fails too.
  prepare("pipe_delay_ms: 1500\n");
  store_running_wish();
  const std::string wish_before = test_support::read_text_file(desired_path());
  block_record();
  const auto before = own_children();
  auto started = std::async(std::launch::async, [this] { return commit_and_start(); });
  const DWORD pid = arm_new_core(before);
  ASSERT_NE(pid, 0u);

  const auto outcome = started.get();
  ASSERT_FALSE(outcome);
  const std::string message = fmt::format("{:#}", outcome.error());
  EXPECT_EQ(outcome.error().links().size(), 1u);
  EXPECT_TRUE(message.starts_with("failed to write core runtime record after start: ")) << message;
  EXPECT_NE(message.find("; failed to terminate unrecorded core: "), std::string::npos) << message;
  // The third part comes from the clean-up stop, which still meets the armed termination.
  EXPECT_NE(message.find("; failed to confirm termination of the rejected core: "),
            std::string::npos)
      << message;
  // Byte-for-byte equality shows that no wish was written when the clean-up stop failed.
  EXPECT_EQ(test_support::read_text_file(desired_path()), wish_before);
  // The core stays tracked and running. TearDown disarms it and stops it.
  EXPECT_TRUE(slots().tracked_core);
  EXPECT_TRUE(process_running(pid));
}

// The start's task handle dropped: once begun, the start still ends in one of its outcomes.
TEST_F(committed_start, a_detached_start_still_ends_running_and_recorded) {
  prepare("pipe_delay_ms: 1500\n");
  const auto ended = start_detached();
  // Polls the flag that the detached task sets only after commit_and_start_core returned.
  ASSERT_TRUE(test_support::eventually([&] { return ended->load(); }));
  EXPECT_EQ(core_health(), ServiceState::Running);
  ASSERT_NE(core_pid(), 0u);
  const auto recorded = record();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->pid, core_pid());
  EXPECT_TRUE(slots().watchdog_task);
}

TEST_F(committed_start, a_detached_failed_start_still_stops_and_stores_the_wish) {
  // The core never opens its pipe and exits after a second, so the detached start fails with an
  // early exit and must still run its clean-up.
  prepare("no_pipe: true\nexit_after_ms: 1000\n");
  store_running_wish();
  const auto ended = start_detached();
  ASSERT_TRUE(test_support::eventually([&] { return ended->load(); }));
  const auto wish = stored_desired();
  ASSERT_TRUE(wish);
  EXPECT_FALSE(wish->core_should_be_running);
  EXPECT_EQ(wish->generation, 6u);
  EXPECT_EQ(core_health(), ServiceState::Running);
  EXPECT_EQ(core_pid(), 0u);
  EXPECT_FALSE(lock_busy());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
