// The watchdog: its pure rules by table, and the supervised fake core exiting, failing to come
// back and being given up, through the real spawn, securing and record.
#include "core/watchdog.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/core_log.hpp"
#include "core/core_log_file.hpp"
#include "support/supervised_core.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::has_line;
using test_support::manager_lines;
using test_support::on_loop;
using test_support::WatchedProcess;

// The expected values show the rule: attempt 0 waits 0, and attempt n waits 1s * 2^(n-1) up to the
// cap. Attempt 6 would be 32s, so it is held at 30s.
TEST(restart_backoff, doubles_from_one_second_up_to_the_cap) {
  const std::chrono::milliseconds expected[] = {0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (std::uint32_t attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(restart_backoff(attempt, 30s), expected[attempt]) << attempt;
  }
  // 2^39 seconds would not fit the arithmetic in a naive shift, but the result must still be the
  // cap.
  EXPECT_EQ(restart_backoff(40, 30s), 30s);  // no overflow of the exponent
  // A cap of zero forces every backoff to zero, whatever the attempt.
  EXPECT_EQ(restart_backoff(3, 0s), 0ms);
}

TEST(restart_history, prunes_by_age_and_resets_the_counter_only_on_an_exit) {
  const RestartInstant t0{std::chrono::hours(1)};
  const auto window = 600s;
  struct Step {
    const char* what;  // "exit", "failed", "ok"
    std::chrono::seconds at;
    std::size_t entries;
    std::uint32_t attempt;
  };
  // Trace: two entries at 0s and 300s have ages 900s and 600s at 900s. Age equal to the window is
  // pruned, so only 301s survives, and the new failure makes 2. At 1600s, both 301s and 900s are
  // older than 600s, so the exit starts a new history with attempt 0. A success adds no entry; it
  // only raises the attempt.
  const Step steps[] = {
      {"exit", 0s, 1, 0},
      {"ok", 0s, 1, 1},
      {"exit", 300s, 2, 1},    // the first is still in the window: counter kept
      {"failed", 301s, 3, 2},
      {"failed", 900s, 2, 3},  // aged out: the failures keep counting
      {"ok", 900s, 2, 4},
      {"exit", 1600s, 1, 0},   // everything aged out: starts anew
  };
  RestartHistory history;
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} at {}s", step.what, step.at.count()));
    const std::string what = step.what;
    // Exactly one method runs per step, chosen by the step's text.
    if (what == "exit") history.exit_observed(t0 + step.at, window);
    if (what == "failed") history.attempt_failed(t0 + step.at, window);
    if (what == "ok") history.attempt_succeeded();
    EXPECT_EQ(history.times.size(), step.entries);
    EXPECT_EQ(history.attempt, step.attempt);
  }

  // Age exactly the window goes; an instant in the future has age zero and stays.
  std::vector<RestartInstant> times{t0, t0 + 1s, t0 + 700s};
  // At t0 + 600s, t0 is exactly 600s old and is pruned. t0 + 1s, at 599s, stays, and t0 + 700s
  // lies in the future and stays.
  prune_restart_times(times, t0 + 600s, window);
  EXPECT_EQ(times, (std::vector<RestartInstant>{t0 + 1s, t0 + 700s}));
}

// The exit code is read as a signed 32-bit value: 0x80000000 becomes -2147483648 and 0xC0000005
// becomes -1073741819. Only 0 counts as a normal exit. Uptime is rounded to one decimal, so
// 12.345s shows as 12.3s and 1.96s as 2.0s.
TEST(report_core_exit, shows_the_code_as_a_signed_number_in_line_and_reason) {
  struct Case {
    std::uint32_t code;
    std::chrono::nanoseconds uptime;
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {0, 12'345'000'000ns, "Core exited unexpectedly - code: Some(0), diagnosis: Normal exit, uptime: 12.3s",
       "Normal exit (code: Some(0))"},
      {1, 0ns, "Core exited unexpectedly - code: Some(1), diagnosis: Abnormal exit, uptime: 0.0s",
       "Abnormal exit (code: Some(1))"},
      {0x8000'0000u, 1'960'000'000ns,
       "Core exited unexpectedly - code: Some(-2147483648), diagnosis: Abnormal exit, uptime: 2.0s",
       "Abnormal exit (code: Some(-2147483648))"},
      {0xC000'0005u, 61s,
       "Core exited unexpectedly - code: Some(-1073741819), diagnosis: Abnormal exit, uptime: 61.0s",
       "Abnormal exit (code: Some(-1073741819))"},
  };
  for (const Case& c : cases) {
    // A new Capture per case, so each case sees exactly its own single ERROR line.
    log::Capture log;
    EXPECT_EQ(report_core_exit(c.code, c.uptime), c.reason);
    EXPECT_EQ(manager_lines(log), (std::vector<std::string>{std::string("ERROR ") + c.line}));
  }
}

TEST(unix_now_secs, counts_from_1970_and_never_below) {
  // A FILETIME counts 100 ns ticks. Every value up to and including the offset gives 0, and offset
  // + 19,999,999 ticks is just under 2s, which truncates to 1.
  EXPECT_EQ(unix_secs_from_filetime(0), 0u);
  EXPECT_EQ(unix_secs_from_filetime(116444736000000000ull - 1), 0u);
  EXPECT_EQ(unix_secs_from_filetime(116444736000000000ull), 0u);
  EXPECT_EQ(unix_secs_from_filetime(116444736000000000ull + 19'999'999), 1u);
  const auto now = unix_now_secs();
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // A 2s tolerance covers second boundaries crossed between the two clock reads.
  EXPECT_LE(std::llabs(static_cast<long long>(now) - expected), 2);
}

// Restarts at once, never gives up within a test.
constexpr RestartPolicy QUICK{600s, 0s, 10};

class watchdog_test : public ::testing::Test {
 protected:
  // An empty script gives a core that starts and stays running. Every test needs a Running service
  // side at its start.
  void SetUp() override {
    sandbox.script("");
    ASSERT_EQ(core_health(), ServiceState::Running);
  }
  // Clears any injected termination failure and stops supervision, so the next test finds no core
  // and no armed failure.
  void TearDown() override {
    test_support::disarm_termination_failure(0);
    test_support::stop_idle();
  }

  std::uint32_t start(RestartPolicy policy = QUICK) {
    // The config is kept in the fixture because later steps need its core IPC path.
    config = sandbox.config();
    const auto pid = on_loop(test_support::start_supervised_core(config, policy));
    // A failed start is recorded without ending the test and returns 0, which each caller asserts
    // against.
    EXPECT_TRUE(pid) << fmt::format("{:#}", pid.error());
    return pid ? *pid : 0;
  }

  // Takes the core manager's lock before reading, so the snapshot is read under that lock.
  CoreStatusSnapshot snapshot() {
    return on_loop([]() -> asio::awaitable<CoreStatusSnapshot> {
      auto guard = co_await CORE_MANAGER()->lock();
      co_return co_await guard->core_status_snapshot();
    }());
  }

  // Returns nullopt both when no record exists and when reading fails. Only a failed read is also
  // marked as a test failure.
  std::optional<CoreRuntimeRecord> record() {
    auto read = on_loop(read_core_runtime_record());
    EXPECT_TRUE(read) << fmt::format("{:#}", read.error());
    return read ? *read : std::nullopt;
  }

  // The running core's process id once a restart has replaced `old_pid`.
  std::uint32_t restarted_pid(std::uint32_t old_pid) {
    std::uint32_t pid = 0;
    // The result of eventually is not checked, so on a timeout this returns whatever pid was last
    // read.
    eventually([&] {
      pid = snapshot().core_pid.value_or(0);
      return pid != 0 && pid != old_pid && core_health() == ServiceState::Running;
    });
    return pid;
  }

  bool logged(const log::Capture& log, std::string_view line) {
    return eventually([&] { return has_line(log, line); });
  }

  // One sandbox is shared by every test; the SetUp and TearDown steps reset it.
  test_support::SupervisorSandbox& sandbox = test_support::supervisor_sandbox();
  TolmConfig config;
};

TEST_F(watchdog_test, a_clean_exit_is_reported_and_the_core_restarted_at_once) {
  sandbox.script("exit_after_ms: 300\nexit_code: 0\n");
  log::Capture log;
  const auto before = snapshot();
  // The default policy is used; the first backoff is attempt 0, so the restart waits 0ms.
  const std::uint32_t first = start(RestartPolicy{});
  ASSERT_NE(first, 0u);
  sandbox.script("");  // the restarted core stays

  const std::uint32_t second = restarted_pid(first);
  ASSERT_NE(second, 0u);
  std::vector<std::string> lines;
  for (const auto& line : manager_lines(log)) {
    if (line.starts_with("ERROR Core exited") || line.starts_with("INFO Restart attempt") ||
        line.starts_with("INFO Core restarted")) {
      // Uptime differs from run to run, so the exit line is cut at ", uptime" before comparing.
      lines.push_back(line.starts_with("ERROR Core exited") ? line.substr(0, line.rfind(", uptime"))
                                                            : line);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ERROR Core exited unexpectedly - code: Some(0), diagnosis: Normal exit",
                       "INFO Restart attempt #1 after 0ms backoff",
                       "INFO Core restarted successfully (attempt #1)"}));
  const auto after = snapshot();
  EXPECT_EQ(after.last_core_exit_reason, "Normal exit (code: Some(0))");
  EXPECT_EQ(after.restart_count, before.restart_count + 1);
  EXPECT_TRUE(after.last_recovery_at.has_value());
  // The recovery time is the restarted core's start time.
  EXPECT_EQ(after.last_recovery_at, after.core_started_at);
  EXPECT_EQ(core_health(), ServiceState::Running);
  const auto written = record();
  ASSERT_TRUE(written.has_value());
  // The record on disk names the new core, not the one that exited.
  EXPECT_EQ(written->pid, second);
}

TEST_F(watchdog_test, the_last_lines_of_an_exiting_core_reach_both_logs) {
  clear_core_log();
  // The core writes 3000 lines just before exiting with code 3. The last of them must not be lost
  // when the core exits.
  sandbox.script("exit_after_ms: 300\nexit_code: 3\nburst_before_exit: 3000\n");
  log::Capture log;
  const std::uint32_t first = start();
  ASSERT_NE(first, 0u);
  sandbox.script("");
  // Once attempt #1 is logged, the exit has been handled, including reading the rest of the old
  // core's output.
  ASSERT_TRUE(logged(log, "INFO Restart attempt #1 after 0ms backoff"));
  const auto lines = core_log_lines();
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "burst line 3000 end") != lines.end());
  // The writer is flushed first, so the file holds every line before it is read.
  ASSERT_TRUE(flush_core_log_writer());
  std::ifstream file(sandbox.logs() / L"service_latest.log", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  // Lines in the file carry a prefix that ends in "] ", so the search includes it.
  EXPECT_NE(content.str().find("] burst line 3000 end"), std::string::npos);
  EXPECT_NE(restarted_pid(first), 0u);
}

TEST_F(watchdog_test, a_descendant_holding_the_output_delays_the_restart_by_the_bound_only) {
  // The core leaves behind a descendant that holds the output for 5000ms. Reading the exited
  // core's output must give up with a warning, and the restart must still happen.
  sandbox.script("spawn_descendant_ms: 5000\nexit_after_ms: 300\n");
  log::Capture log;
  const std::uint32_t first = start();
  ASSERT_NE(first, 0u);
  sandbox.script("");
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : manager_lines(log)) {
      if (line.starts_with("WARN Failed to finish reading exited core output: ")) return true;
    }
    return false;
  }));
  EXPECT_NE(restarted_pid(first), 0u);
  EXPECT_TRUE(has_line(log, "INFO Core restarted successfully (attempt #1)"));
}

TEST_F(watchdog_test, a_stop_during_a_backoff_ends_the_watchdog_at_once) {
  // With the default policy, each 200ms exit grows the backoff 0ms, 1s, 2s. Attempt #3 is
  // announced with 2000ms, and the stop lands during that wait.
  sandbox.script("exit_after_ms: 200\n");
  log::Capture log;
  ASSERT_NE(start(RestartPolicy{}), 0u);
  ASSERT_TRUE(logged(log, "INFO Restart attempt #3 after 2000ms backoff"));
  const auto stopped = on_loop(test_support::stop_core_now());
  ASSERT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
  // The stop ends the watchdog without the shutdown-signal line, and no attempt #4 follows. The
  // record is removed.
  EXPECT_FALSE(has_line(log, "INFO Core watchdog received shutdown signal"));
  EXPECT_TRUE(has_line(log, "INFO Watchdog stopped"));
  EXPECT_FALSE(has_line(log, "INFO Restart attempt #4 after 4000ms backoff"));
  EXPECT_FALSE(fs::exists(sandbox.record_path()));
}

// Failed attempts count towards the window and grow the backoff; the next good attempt runs.
TEST_F(watchdog_test, failed_restart_attempts_are_counted_and_retried) {
  struct Case {
    const char* name;
    std::function<void()> break_restart;
    std::function<void()> mend_restart;
    std::string failure_prefix;
  };
  // Ownership by SYSTEM with full access also granted to Everyone (WD) makes the approved copy
  // unfit to restart from. Replacing WD with Administrators (BA) mends it.
  const fs::path approved = sandbox.approved_core();
  const Case cases[] = {
      {"untrusted approved copy",
       [&] {
         ASSERT_TRUE(test_support::seed_security(approved,
                                                 "O:SYD:(A;;FA;;;SY)(A;;FA;;;WD)"));
       },
       [&] { ASSERT_TRUE(test_support::seed_security(approved, "O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)")); },
       "ERROR Failed to restart core: "},
      {"core exiting before its pipe", [&] { sandbox.script("exit_before_pipe: 3\n"); },
       [&] { sandbox.script(""); },
       "ERROR Failed to secure restarted core IPC: core exited before its IPC endpoint became "
       "ready: exit code: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a core that exits after 600ms. The breakage is applied only after the
    // start, so only restart attempt #1 meets it.
    sandbox.script("exit_after_ms: 600\n");
    log::Capture log;
    const std::uint32_t first = start();
    ASSERT_NE(first, 0u);
    c.break_restart();
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : manager_lines(log)) {
        if (line.starts_with(c.failure_prefix)) return true;
      }
      return false;
    })) << fmt::format("{}", fmt::join(manager_lines(log), "\n"));
    c.mend_restart();
    // Attempt #1 fails and attempt #2 succeeds, which shows that the failure was counted as an
    // attempt.
    ASSERT_TRUE(logged(log, "INFO Core restarted successfully (attempt #2)"))
        << fmt::format("{}", fmt::join(manager_lines(log), "\n"));
    EXPECT_TRUE(has_line(log, "INFO Restart attempt #1 after 0ms backoff"));
    EXPECT_EQ(core_health(), ServiceState::Running);
    // Supervision is stopped between cases, so the next start begins from idle.
    test_support::stop_idle();
  }
}

TEST_F(watchdog_test, a_restarted_core_that_cannot_be_recorded_ends_the_supervision) {
  sandbox.script("exit_after_ms: 300\n");
  log::Capture log;
  const std::uint32_t first = start();
  ASSERT_NE(first, 0u);
  sandbox.script("");
  // A directory where the record's temporary goes: no record can be written.
  fs::path temporary = sandbox.record_path();
  // The temporary file sits next to the record at its path with the extension replaced. A
  // directory of that name blocks writing the record.
  temporary.replace_extension(L"json.tmp");
  ASSERT_TRUE(::CreateDirectoryW(temporary.c_str(), nullptr));
  // The directory stays until the service side is Fatal, so the restart's record commit must meet
  // it.
  ASSERT_TRUE(eventually([] { return core_health() == ServiceState::Fatal; }));
  ::RemoveDirectoryW(temporary.c_str());
  const auto lines = manager_lines(log);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("ERROR Failed to commit restarted core runtime: ");
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  // Giving up clears the tracked pid and leaves no record on disk, and no success line is logged
  // for the attempt.
  ASSERT_TRUE(eventually([&] { return snapshot().core_pid == std::nullopt; }));
  EXPECT_FALSE(fs::exists(sandbox.record_path()));
  EXPECT_FALSE(has_line(log, "INFO Core restarted successfully (attempt #1)"));
}

TEST_F(watchdog_test, gives_up_on_the_eleventh_entry_in_the_window) {
  // QUICK allows ten restarts in 600s. With exits every 50ms, attempt #10 succeeds, and the
  // eleventh exit in the window gives up instead of trying #11.
  sandbox.script("exit_after_ms: 50\n");
  log::Capture log;
  ASSERT_NE(start(QUICK), 0u);
  ASSERT_TRUE(logged(log, "ERROR Core restarted 11 times in 600s, giving up"));
  ASSERT_TRUE(eventually([] { return core_health() == ServiceState::Fatal; }));
  ASSERT_TRUE(eventually([&] { return snapshot().core_pid == std::nullopt; }));
  EXPECT_FALSE(fs::exists(sandbox.record_path()));
  EXPECT_TRUE(has_line(log, "INFO Core restarted successfully (attempt #10)"));
  EXPECT_FALSE(has_line(log, "INFO Restart attempt #11 after 0ms backoff"));
}

// A restarted core that cannot be confirmed, or recorded, and cannot be ended either, is kept in
// tracked_core with its id and the core side Fatal; the next stop ends it.
TEST_F(watchdog_test, a_restarted_core_that_cannot_be_ended_is_kept_for_the_stop) {
  struct Case {
    const char* name;
    bool unconfirmed;
  };
  for (const Case c : {Case{"unconfirmed", true}, Case{"unrecorded", false}}) {
    SCOPED_TRACE(c.name);
    // Long enough for the impostor to be serving before the restart.
    sandbox.script("exit_after_ms: 1500\n");
    log::Capture log;
    const std::uint32_t first = start();
    ASSERT_NE(first, 0u);
    fs::path temporary = sandbox.record_path();
    temporary.replace_extension(L"json.tmp");
    // The pipe of an impostor answers the restarted core's name: it cannot be confirmed.
    std::optional<test_support::Spawned> impostor;
    // Unconfirmed: the restarted core serves no pipe. Unrecorded: a directory blocks the record's
    // temporary file.
    if (c.unconfirmed) {
      sandbox.script("no_pipe: true\n");
    } else {
      sandbox.script("");
      ASSERT_TRUE(::CreateDirectoryW(temporary.c_str(), nullptr));
    }
    // Every kill of the restarted core now fails with access denied, so the core stays alive after
    // its failure.
    test_support::arm_termination_failure(0, ERROR_ACCESS_DENIED);
    if (c.unconfirmed) {
      // Serves the pipe from this side, so the restarted core (which makes none) is not its
      // server.
      const fs::path impostor_script = sandbox.client() / L"impostor.yaml";
      ASSERT_TRUE(test_support::write_text_file(impostor_script, ""));
      // The impostor serves the pipe at the configured core IPC path, so the name answers but not
      // from the restarted core.
      impostor.emplace(test_support::test_program_directory() / L"orvi-fake-core.exe",
                       L"-d \"" + sandbox.client().wstring() + L"\" -f \"" +
                           impostor_script.wstring() + L"\" -ext-ctl-pipe " +
                           platform::widen(config.core_config.core_ipc_path));
    }
    ASSERT_TRUE(eventually([] { return core_health() == ServiceState::Fatal; }))
        << fmt::format("{}", fmt::join(manager_lines(log), "\n"));
    // Disarmed only after Fatal, so the stop below can kill the kept core.
    test_support::disarm_termination_failure(0);
    ::RemoveDirectoryW(temporary.c_str());
    const std::uint32_t kept = snapshot().core_pid.value_or(0);
    ASSERT_NE(kept, 0u);
    // The kept pid is the restarted core, not the one that exited.
    EXPECT_NE(kept, first);
    WatchedProcess process(kept);
    EXPECT_TRUE(process.running());
    const auto recorded = record();
    // An unconfirmed core was recorded before its check failed. An unrecorded core never was.
    if (c.unconfirmed) {
      EXPECT_TRUE(has_line(log, fmt::format("ERROR Failed to terminate core after IPC hardening "
                                            "failure: failed to kill child Some({}): {}",
                                            kept, Error::os(ERROR_ACCESS_DENIED))))
          << fmt::format("{}", fmt::join(manager_lines(log), "\n"));
      ASSERT_TRUE(recorded.has_value());
      EXPECT_EQ(recorded->pid, kept);
    } else {
      EXPECT_FALSE(recorded.has_value());
    }

    // The watchdog's error is dropped: the kept core is ended and the stop completes.
    log.clear();
    const auto stopped = on_loop(test_support::stop_core_now());
    ASSERT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
    EXPECT_TRUE(has_line(log, fmt::format("INFO Successfully killed child (Some({}))", kept)));
    // A killed core reports exit code 1, and the service side returns to Running.
    EXPECT_EQ(process.exit_code(), 1u);
    EXPECT_EQ(core_health(), ServiceState::Running);
    // Ends the impostor before the next case, so its pipe does not stay open.
    impostor.reset();
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
