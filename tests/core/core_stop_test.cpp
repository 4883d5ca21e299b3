// Stopping the supervised core: the stop's steps and texts, the termination retry through the
// termination seam, and a dropped TrackedCore ending its process in the background.
#include "core/core_stop.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/async/task.hpp"
#include "core/core_log.hpp"
#include "core/records_json.hpp"
#include "support/supervised_core.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ArmedTerminationFailure;
using test_support::manager_lines;
using test_support::on_loop;
using test_support::WatchedProcess;

// A watchdog that restarts at once and never gives up within a test.
constexpr RestartPolicy QUICK{600s, 0s, 10};

class stop_core_test : public ::testing::Test {
 protected:
  // Each test starts with an empty script, and health must be Running; a test that leaves it
  // otherwise fails the next test's SetUp.
  void SetUp() override {
    sandbox.script("");
    ASSERT_EQ(core_health(), ServiceState::Running);
  }
  void TearDown() override { test_support::stop_idle(); }

  // On failure the error is reported and 0 returned, which callers reject with ASSERT_NE.
  std::uint32_t start(const TolmConfig& config, RestartPolicy policy = QUICK) {
    const auto pid = on_loop(test_support::start_supervised_core(config, policy));
    EXPECT_TRUE(pid) << fmt::format("{:#}", pid.error());
    return pid ? *pid : 0;
  }

  // The sandbox is shared, so every test rewrites the script it needs before starting.
  test_support::SupervisorSandbox& sandbox = test_support::supervisor_sandbox();
};

TEST_F(stop_core_test, ends_the_watchdog_and_its_core_and_leaves_the_manager_idle) {
  const TolmConfig config = sandbox.config();
  const std::uint32_t pid = start(config);
  ASSERT_NE(pid, 0u);
  WatchedProcess process(pid);
  ASSERT_TRUE(process.valid());
  ASSERT_TRUE(fs::exists(sandbox.record_path()));
  // The pushed line is expected to be gone after the stop, showing that the stop clears the core
  // log buffer.
  push_core_log_line("a line of the running core");

  log::Capture log;
  const auto stopped = on_loop(test_support::stop_core_now());
  ASSERT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
  // The expected log sequence is the watchdog being signalled, the kill, the watchdog then finding
  // no core, and the running config cleared last.
  EXPECT_EQ(manager_lines(log),
            (std::vector<std::string>{
                "INFO Stopping core", "INFO Core watchdog received shutdown signal",
                fmt::format("INFO Successfully killed child (Some({}))", pid),
                "INFO No running core process found", "INFO Watchdog stopped",
                fmt::format("INFO Clearing running config: {}", debug_string(config))}));
  // An exit code of 1 matches the value passed when the core is killed.
  EXPECT_EQ(process.exit_code(), 1u);
  EXPECT_FALSE(fs::exists(sandbox.record_path()));
  EXPECT_EQ(core_health(), ServiceState::Running);
  EXPECT_TRUE(core_log_lines().empty());
  const auto busy = probe_core_execution_lock();
  ASSERT_TRUE(busy) << fmt::format("{:#}", busy.error());
  EXPECT_FALSE(*busy);
  const auto snapshot = on_loop([]() -> asio::awaitable<CoreStatusSnapshot> {
    auto guard = co_await CORE_MANAGER()->lock();
    co_return co_await guard->core_status_snapshot();
  }());
  EXPECT_EQ(snapshot.core_pid, std::nullopt);
  EXPECT_EQ(snapshot.core_started_at, std::nullopt);

  // A second stop finds an idle manager.
  log.clear();
  // On the second stop there is no watchdog or config left, so only two lines are logged.
  ASSERT_TRUE(on_loop(test_support::stop_core_now()));
  EXPECT_EQ(manager_lines(log),
            (std::vector<std::string>{"INFO Stopping core", "INFO No running config to clear"}));
  EXPECT_EQ(core_health(), ServiceState::Running);
}

// Reads the status snapshot under the manager lock, the same way the first test does.
CoreStatusSnapshot snapshot() {
  return on_loop([]() -> asio::awaitable<CoreStatusSnapshot> {
    auto guard = co_await CORE_MANAGER()->lock();
    co_return co_await guard->core_status_snapshot();
  }());
}

TEST_F(stop_core_test, after_the_watchdog_gave_up_resets_the_fields_and_keeps_the_history) {
  // The core exits on its own after 100 ms with code 7. Under a policy of zero restarts that first
  // exit makes the watchdog give up.
  sandbox.script("exit_after_ms: 100\nexit_code: 7\n");
  const auto before = snapshot();
  // No restart allowed: the first exit gives up.
  ASSERT_NE(start(sandbox.config(), RestartPolicy{600s, 0s, 0}), 0u);
  ASSERT_TRUE(test_support::eventually([] { return core_health() == ServiceState::Fatal; }));
  EXPECT_EQ(snapshot().core_pid, std::nullopt);

  log::Capture log;
  ASSERT_TRUE(on_loop(test_support::stop_core_now()));
  const auto lines = manager_lines(log);
  ASSERT_GE(lines.size(), 2u);
  // The second line is "Watchdog stopped" with no kill line before it, because the watchdog that
  // gave up has no core to end.
  EXPECT_EQ(lines[1], "INFO Watchdog stopped");
  EXPECT_EQ(core_health(), ServiceState::Running);
  const auto after = snapshot();
  // The stop resets health and pid but keeps the last exit reason and the restart count.
  EXPECT_EQ(after.last_core_exit_reason, "Abnormal exit (code: Some(7))");
  EXPECT_EQ(after.restart_count, before.restart_count);
  EXPECT_FALSE(fs::exists(sandbox.record_path()));
}

// The watchdog cannot end its core: it keeps the core in tracked_core; each stop retries, and
// the stop that succeeds completes the reset.
TEST_F(stop_core_test, retries_a_core_that_cannot_be_terminated_until_it_ends) {
  const std::uint32_t pid = start(sandbox.config());
  ASSERT_NE(pid, 0u);
  WatchedProcess process(pid);
  // Held in an optional so that reset() disarms the refusal partway through the test.
  std::optional<ArmedTerminationFailure> refuse(std::in_place, pid, ERROR_ACCESS_DENIED);

  const auto first = on_loop(test_support::stop_core_now());
  ASSERT_FALSE(first);
  const std::string kill_failure =
      fmt::format("failed to kill child Some({}): {}", pid, Error::os(ERROR_ACCESS_DENIED));
  EXPECT_EQ(fmt::format("{:#}", first.error()),
            "failed to retry termination of tracked core: " + kill_failure);
  // The watchdog's own termination failed too: Fatal, the core and its record kept.
  EXPECT_EQ(core_health(), ServiceState::Fatal);
  EXPECT_EQ(snapshot().core_pid, pid);
  EXPECT_TRUE(fs::exists(sandbox.record_path()));
  EXPECT_TRUE(process.running());
  // Two refusals: the watchdog's own kill and the stop's retry of the tracked core.
  EXPECT_EQ(test_support::refused_terminations(pid), 2);
  EXPECT_TRUE(on_loop([]() -> asio::awaitable<bool> {
    auto slot = co_await CORE_MANAGER()->lock();
    auto tracked = co_await slot->tracked_core->lock();
    co_return tracked->has_value() && (*tracked)->child.has_value();
  }()));

  // No watchdog any more: the next stop goes straight to the retry.
  log::Capture log;
  // With the watchdog gone, this stop logs only its first line and makes one more refused attempt,
  // raising the count to 3.
  const auto second = on_loop(test_support::stop_core_now());
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{:#}", second.error()),
            "failed to retry termination of tracked core: " + kill_failure);
  EXPECT_EQ(manager_lines(log), (std::vector<std::string>{"INFO Stopping core"}));
  EXPECT_EQ(test_support::refused_terminations(pid), 3);

  refuse.reset();
  log.clear();
  ASSERT_TRUE(on_loop(test_support::stop_core_now()));
  EXPECT_EQ(process.exit_code(), 1u);
  const auto lines = manager_lines(log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], fmt::format("INFO Successfully killed child (Some({}))", pid));
  EXPECT_EQ(lines[2], "INFO No running core process found");
  EXPECT_EQ(core_health(), ServiceState::Running);
  EXPECT_EQ(snapshot().core_pid, std::nullopt);
  EXPECT_FALSE(fs::exists(sandbox.record_path()));
}

// Windows answers ERROR_ACCESS_DENIED for a process that has already ended: that counts as
// ended. Any other error, or that one on a live process, is a failure.
TEST_F(stop_core_test, access_denied_counts_as_success_only_for_an_ended_child) {
  struct Case {
    DWORD error;
    bool ended;
    bool succeeds;
  };
  // Access denied counts as success only on an ended process. A live process, or a different error
  // on an ended one, is a failure.
  for (const Case c : {Case{ERROR_ACCESS_DENIED, true, true},
                       Case{ERROR_ACCESS_DENIED, false, false},
                       Case{ERROR_INVALID_HANDLE, true, false}}) {
    SCOPED_TRACE(fmt::format("error {} ended {}", c.error, c.ended));
    // The ended case's core exits at once. Both cases skip the pipe because spawn_core is used
    // directly, without the manager's start.
    sandbox.script(c.ended ? "exit_after_ms: 0\nno_pipe: true\n" : "no_pipe: true\n");
    const TolmConfig config = sandbox.config();
    auto core = on_loop(spawn_core(config.core_config.core_path,
                                   core_arguments(config.core_config), config.log_config,
                                   test_support::current_user_sid()));
    ASSERT_TRUE(core) << fmt::format("{:#}", core.error());
    const DWORD pid = *core->child->id();
    WatchedProcess process(pid);
    if (c.ended) {
      // The exit has to have happened before arming, or the first case would test a live process.
      ASSERT_TRUE(process.exit_code().has_value());
    }
    ArmedTerminationFailure refuse(pid, c.error);

    const auto terminated = on_loop(terminate_tracked_core(*core));
    EXPECT_EQ(terminated.has_value(), c.succeeds);
    // On success the child is cleared. On failure it is kept so it can be retried, while the
    // output pumps are expected empty either way.
    EXPECT_EQ(core->child.has_value(), !c.succeeds);
    EXPECT_TRUE(core->output_pumps.empty());
    if (!terminated) {
      EXPECT_EQ(fmt::format("{:#}", terminated.error()),
                fmt::format("failed to kill child Some({}): {}", pid, Error::os(c.error)));
      EXPECT_EQ(terminated.error().os_code(), c.error);
      ::TerminateProcess(core->child->native_handle(), 1);
      ASSERT_TRUE(process.exit_code().has_value());
    }
    // Dropped on the loop's side of the test, as the service drops it.
    on_loop([](TrackedCore) -> asio::awaitable<void> { co_return; }(std::move(*core)));
  }
}

TEST_F(stop_core_test, a_dropped_core_returns_at_once_and_is_ended_in_the_background) {
  sandbox.script("no_pipe: true\n");
  const TolmConfig config = sandbox.config();
  auto core = on_loop(spawn_core(config.core_config.core_path, core_arguments(config.core_config),
                                 config.log_config, test_support::current_user_sid()));
  ASSERT_TRUE(core) << fmt::format("{:#}", core.error());
  const DWORD pid = *core->child->id();
  WatchedProcess process(pid);
  log::Capture log;
  {
    // Slow to die: the first attempts are refused, so the drop cannot be waiting for the end.
    const auto started = std::chrono::steady_clock::now();
    { TrackedCore dropped = std::move(*core); }
    // The drop must return within 500 ms: ending the process happens in the background, not in the
    // destructor.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  }
  EXPECT_EQ(process.exit_code(), 1u);
  const std::string killed = fmt::format("INFO Successfully killed child (Some({}))", pid);
  // The kill line appears some time after the drop, so the log is polled.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::has_line(log, killed); }));
  // The moved-from record did nothing when it went.
  EXPECT_FALSE(test_support::has_line(log, "INFO No running core process found"));
}

// A stop dropped at whatever wait it had reached leaves nothing running, and the next stop
// completes the reset.
TEST_F(stop_core_test, a_stop_dropped_midway_is_completed_by_the_next) {
  // The stop is aborted at different points, from before its first wait to well into it.
  for (const auto delay : {0ms, 5ms, 20ms, 60ms}) {
    SCOPED_TRACE(fmt::format("dropped after {} ms", delay.count()));
    const std::uint32_t pid = start(sandbox.config());
    ASSERT_NE(pid, 0u);
    WatchedProcess process(pid);
    // Spawned on the supervisor loop so that abort() cancels the stop at whichever wait it has
    // reached.
    auto stop = async::spawn_task(test_support::supervisor_loop().ctx.get_executor(),
                                  test_support::stop_core_now());
    std::this_thread::sleep_for(delay);
    stop.abort();
    // Joining on the loop makes sure the aborted task has finished before the next stop starts.
    on_loop([](async::TaskHandle<result<void>> task) -> asio::awaitable<void> {
      co_await task.join();
    }(std::move(stop)));

    // The follow-up stop has to finish the reset: core ended, record removed, health Running, no
    // pid and the lock free.
    ASSERT_TRUE(on_loop(test_support::stop_core_now()));
    EXPECT_TRUE(process.exit_code().has_value());
    EXPECT_FALSE(fs::exists(sandbox.record_path()));
    EXPECT_EQ(core_health(), ServiceState::Running);
    EXPECT_EQ(snapshot().core_pid, std::nullopt);
    const auto busy = probe_core_execution_lock();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
