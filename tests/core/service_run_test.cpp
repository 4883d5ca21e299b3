// The run sequences of both modes over steps of the test's own: the real owner lock in a
// sandboxed service root, scripted reconciliation, restore and supervision. What each mode logs,
// in which order, and how a failure at each step ends the run.
#include "core/service_run.hpp"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "core/service_host.hpp"
#include "support/file_security_emulation.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Scripts how each fake step ends. A default-constructed value, as passed by steps({}), takes the
// real owner lock and lets every other step succeed.
struct Outcomes {
  enum class Lock { Acquired, Another, Fails } lock = Lock::Acquired;
  bool reconcile_fails = false;
  bool restore_fails = false;
  bool supervise_fails = false;
};

// Each test gets its own sandboxed service root, with a secured tree and a private runtime
// directory, so the real owner lock can be taken there. calls_ records which steps ran and in what
// order, and capture_ collects the log lines the tests compare.
class run_sequence : public ::testing::Test {
 public:
  void SetUp() override {
    // The counter is shared by every fixture instance in the process. Combined with the process
    // id, it gives each test its own pipe name, so successive or concurrent test processes never
    // reuse one.
    static std::atomic<int> counter{0};
    // The root is resolved from the sandbox path with a success code, so every derived service
    // path falls inside the temporary directory.
    auto root = paths::program_data_root({S_OK, sandbox_.path().native()});
    ASSERT_TRUE(root);
    paths_ = paths::service_paths_for(*root);
    paths_.pipe_name = platform::widen(fmt::format("\\\\.\\pipe\\orvi-test-run-{}-{}",
                                                   ::GetCurrentProcessId(), counter.fetch_add(1)));
    // Both directories must exist before a test starts, because the Acquired case of the lock step
    // works on these paths.
    ASSERT_TRUE(paths::secure_service_tree_at(paths_.root));
    ASSERT_TRUE(paths::ensure_private_service_directory(paths_.runtime_dir, PRIVATE_DIRECTORY_SDDL,
                                                        {true, true}));
  }

  // The lambdas capture the outcomes by value and the fixture through this, so the fixture must
  // outlive the run. Each step appends its name before doing anything else, so calls_ shows every
  // step that was entered, even one that then fails.
  RunSteps steps(Outcomes o) {
    RunSteps s;
    s.acquire_owner_lock = [this, o]() -> asio::awaitable<result<OwnerLockAcquisition>> {
      calls_.push_back("lock");
      if (o.lock == Outcomes::Lock::Fails) {
        // chain() lists the contexts outermost first: here "owner lock busy: failed to open lock
        // file: " followed by the OS error's own text.
        co_return Error::os(5).context("failed to open lock file").context("owner lock busy");
      }
      // Another owner is a successful result, not an error. Standalone mode then reports success,
      // and service mode reports no failure.
      if (o.lock == Outcomes::Lock::Another) co_return OwnerLockAcquisition(AnotherOwnerRunning{});
      // Only this case takes the real lock, with a one-second limit, so the acquisition and
      // release lines and the pid file come from the real code.
      co_return co_await acquire_service_owner_lock_at(paths_, 1s);
    };
    s.reconcile_startup = [this, o]() -> asio::awaitable<result<void>> {
      calls_.push_back("reconcile");
      if (o.reconcile_fails) co_return Error::msg("record unreadable").context("reconcile broke");
      co_return ok();
    };
    s.restore_core = [this, o]() -> asio::awaitable<result<void>> {
      calls_.push_back("restore");
      if (o.restore_fails) co_return Error::msg("core missing").context("restore broke");
      co_return ok();
    };
    s.supervise = [this, o](server::ShutdownWait) -> asio::awaitable<result<void>> {
      calls_.push_back("supervise");
      // The lock is held while the server runs.
      held_while_serving_ = ::GetFileAttributesW(paths_.pid_file.c_str()) != INVALID_FILE_ATTRIBUTES;
      if (o.supervise_fails) co_return Error::msg("IPC server restarted 11 times in 10s");
      co_return ok();
    };
    s.flush_core_log = [this]() -> result<void> {
      calls_.push_back("flush");
      return Error::msg("disk full");  // never reported
    };
    return s;
  }

  // Trace events are dropped, so the expected sequences depend only on the higher-level lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.level != log::Level::Trace) out.push_back(e.message);
    }
    return out;
  }

  // The line every run that really took the lock is expected to log last.
  std::string release_line() const {
    return fmt::format("Released service owner lock: {}", platform::path_text(paths_.owner_lock_file));
  }

  // A shutdown wait that completes at once. The fake supervise step never calls it anyway.
  server::ShutdownWait no_wait() {
    return []() -> asio::awaitable<void> { co_return; };
  }

  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  paths::ServicePaths paths_;
  log::Capture capture_;
  std::vector<std::string> calls_;
  bool held_while_serving_ = false;
};

// Drops lines that mention the owner lock or begin with "PID", but keeps the release line. For
// example, "Current process PID: 42" stays because it starts with "Current", and "Released service
// owner lock: X" stays because it matches at position 0. This leaves the banner and the process-id
// line at indexes 0 and 1.
std::vector<std::string> without_owner_lines(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) {
    return l.rfind("Released service owner lock", 0) != 0 &&
           (l.find("owner lock") != std::string::npos || l.find("PID") == 0);
  });
  return lines;
}

// The full order when nothing stops the run early. Failures in reconcile, restore or supervise
// still reach flush.
const std::vector<std::string> all_steps{"lock", "reconcile", "restore", "supervise", "flush"};

TEST_F(run_sequence, standalone_run_logs_banner_and_shutdown_then_releases_the_lock) {
  auto result = test_support::run_to_completion(run_standalone_with(no_wait(), steps({})));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(calls_, all_steps);
  EXPECT_TRUE(held_while_serving_);
  auto seen = without_owner_lines(lines());
  // At least the banner, the process-id line, the shutdown line and the release line.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "Orvi Tools Service - Standalone Mode");
  EXPECT_EQ(seen[1], fmt::format("Current process PID: {}", ::GetCurrentProcessId()));
  EXPECT_EQ(seen[seen.size() - 2], "Service shutdown complete.");
  EXPECT_EQ(seen.back(), release_line());
  EXPECT_EQ(::GetFileAttributesW(paths_.pid_file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(run_sequence, service_run_has_no_banner_and_releases_the_lock_last) {
  // This result is true only when the run failed: reconcile and restore failures below leave it
  // false, while a supervise failure makes it true.
  const bool failed = test_support::run_to_completion(run_service_with(no_wait(), steps({})));
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls_, all_steps);
  auto seen = lines();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), release_line());
  for (const auto& l : seen) {
    EXPECT_NE(l, "Orvi Tools Service - Standalone Mode");
    EXPECT_NE(l, "Service shutdown complete.");
  }
}

TEST_F(run_sequence, reconcile_and_restore_failures_are_logged_and_the_server_still_runs) {
  Outcomes o;
  o.reconcile_fails = true;
  o.restore_fails = true;
  ASSERT_TRUE(test_support::run_to_completion(run_standalone_with(no_wait(), steps(o))));
  EXPECT_EQ(calls_, all_steps);
  // Standalone mode logs each warning with the cause's full chain.
  EXPECT_EQ(capture_.find(log::Level::Warn,
                          "Service startup reconciliation failed; core starts remain blocked "
                          "while IPC is available: reconcile broke: record unreadable",
                          service_log_target)
                .size(),
            1u);
  EXPECT_EQ(capture_.find(log::Level::Warn,
                          "Failed to restore desired core state on startup; core will not be "
                          "auto-started. Keeping the IPC server up so the GUI can reconnect and "
                          "recover: restore broke: core missing",
                          service_log_target)
                .size(),
            1u);

  // Both records are cleared so the service-mode run is checked on its own. It reuses the same
  // paths, and the lock released by the first run can be taken again.
  capture_.clear();
  calls_.clear();
  EXPECT_FALSE(test_support::run_to_completion(run_service_with(no_wait(), steps(o))));
  EXPECT_EQ(calls_, all_steps);
  // Service mode shows the reconciliation's outermost message only.
  EXPECT_EQ(capture_.find(log::Level::Warn,
                          "Service startup reconciliation failed; core starts remain blocked "
                          "while IPC is available: reconcile broke",
                          service_log_target)
                .size(),
            1u);
  // Restoration uses different wording in service mode but still shows the full chain.
  EXPECT_EQ(capture_.find(log::Level::Warn,
                          "Desired state restoration failed; keeping IPC available for GUI "
                          "recovery: restore broke: core missing",
                          service_log_target)
                .size(),
            1u);
}

TEST_F(run_sequence, supervisor_failure_fails_the_run_after_flush_and_release) {
  Outcomes o;
  o.supervise_fails = true;
  auto result = test_support::run_to_completion(run_standalone_with(no_wait(), steps(o)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "IPC server restarted 11 times in 10s");
  EXPECT_EQ(calls_, all_steps);
  // A failed supervisor skips the shutdown line, yet the release still comes last.
  EXPECT_TRUE(capture_.find(log::Level::Info, "Service shutdown complete.").empty());
  EXPECT_EQ(lines().back(), release_line());

  capture_.clear();
  calls_.clear();
  EXPECT_TRUE(test_support::run_to_completion(run_service_with(no_wait(), steps(o))));
  auto seen = lines();
  ASSERT_GE(seen.size(), 2u);
  // Service mode logs the supervisor's error just before the release line instead of returning it.
  EXPECT_EQ(seen[seen.size() - 2], "IPC supervisor failed: IPC server restarted 11 times in 10s");
  EXPECT_EQ(seen.back(), release_line());
}

TEST_F(run_sequence, owner_lock_outcomes_end_the_run_before_anything_else) {
  Outcomes fails;
  fails.lock = Outcomes::Lock::Fails;
  auto result = test_support::run_to_completion(run_standalone_with(no_wait(), steps(fails)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "owner lock busy: failed to open lock file: " +
                                        Error::os(5).chain());
  // No release line appears, since the lock was never taken.
  EXPECT_EQ(lines().size(), 2u);  // the banner and the process id only
  calls_.clear();
  capture_.clear();
  // Service mode logs only the outermost context of the lock error and runs no step after the
  // lock.
  EXPECT_TRUE(test_support::run_to_completion(run_service_with(no_wait(), steps(fails))));
  EXPECT_EQ(lines(), std::vector<std::string>{"Failed to acquire service owner lock: owner lock busy"});
  EXPECT_EQ(calls_, std::vector<std::string>{"lock"});

  // Another running owner ends both modes quietly after the lock step: standalone reports success,
  // and service mode reports no failure.
  Outcomes another;
  another.lock = Outcomes::Lock::Another;
  calls_.clear();
  capture_.clear();
  EXPECT_TRUE(test_support::run_to_completion(run_standalone_with(no_wait(), steps(another))));
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_FALSE(test_support::run_to_completion(run_service_with(no_wait(), steps(another))));
  EXPECT_EQ(calls_, (std::vector<std::string>{"lock", "lock"}));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
