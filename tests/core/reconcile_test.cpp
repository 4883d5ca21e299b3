#include "core/reconcile.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/sddl.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/taskkill_standin.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::narrow;
using platform::path_text;
using platform::unique_hfile;
using platform::widen;
using test_support::HelperProgram;
using test_support::Spawned;
using test_support::TaskkillStandin;

// Drives an awaitable to completion on the calling thread, so tests can use the coroutine APIs
// synchronously.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return test_support::run_to_completion(std::move(operation));
}

// The process id and an atomic per-process counter keep names distinct across concurrently running
// test processes and across calls within one process.
std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return fmt::format("\\\\.\\pipe\\orvi-test-reconcile-{}-{}", ::GetCurrentProcessId(),
                     counter.fetch_add(1));
}

// The fake core serving its control pipe, started directly (as a core left by an earlier run of
// the service would be running).
class FakeCore {
 public:
  // Writes the given script (empty by default) as the fake core's config and starts it with that
  // directory, config file and control pipe, as an earlier service run would have left it.
  explicit FakeCore(const fs::path& directory, std::string pipe, std::string_view script = "")
      : pipe_(std::move(pipe)) {
    const fs::path script_path = directory / L"config.yaml";
    test_support::write_text_file(script_path, script);
    process_.emplace(test_support::test_program_directory() / L"orvi-fake-core.exe",
                     L"-d \"" + directory.wstring() + L"\" -f \"" + script_path.wstring() +
                         L"\" -ext-ctl-pipe " + widen(pipe_));
    // Polls until a client can open the pipe or the process has exited. `serving_` is true only if
    // the process is still running afterwards. The probe handle is closed at the end of the
    // lambda, freeing the instance again.
    serving_ = test_support::eventually([&] {
      unique_hfile client(::CreateFileW(widen(pipe_).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
      return static_cast<bool>(client) || process_->exited();
    }) && !process_->exited();
  }

  bool serving() const { return serving_; }
  const std::string& pipe() const { return pipe_; }
  Spawned& process() { return *process_; }
  DWORD pid() const { return process_->pid(); }

 private:
  std::string pipe_;
  // Held in an optional so the process is started in the body, after `pipe_` is set, because its
  // command line uses `pipe_`.
  std::optional<Spawned> process_;
  bool serving_ = false;
};

// Messages of the reconciliation's events, in order.
std::vector<std::string> reconcile_lines(const log::Capture& log) {
  std::vector<std::string> lines;
  for (const auto& event : log.events()) {
    if (event.target != reconcile_log_target) continue;
    const char* level = event.level == log::Level::Info   ? "INFO"
                        : event.level == log::Level::Warn ? "WARN"
                                                          : "OTHER";
    lines.push_back(fmt::format("{} {}", level, event.message));
  }
  return lines;
}

// The first line every reconciliation run logs.
const std::string RUNNING = "INFO Running service startup reconciliation";

// A service root of the test's own with `runtime` secured, and the taskkill stand-in recording.
class startup_reconciliation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::CreateDirectoryW(root().c_str(), nullptr));
    // The runtime directory is created and secured with the private SDDL before any test writes or
    // reads a record in it.
    const auto secured = paths::ensure_private_service_directory(
        service_paths().runtime_dir, PRIVATE_DIRECTORY_SDDL, {.migrate_owner = true});
    ASSERT_TRUE(secured) << fmt::format("{:#}", secured.error());
  }

  fs::path root() const { return sandbox / L"orvi-service"; }
  paths::ServicePaths service_paths() const { return paths::service_paths_for(root()); }
  fs::path record_path() const { return service_paths().core_record_file; }
  ServicePathsSource source() const {
    // Captures the root by value, so the source yields this fixture's paths whenever the
    // reconciler calls it.
    return [root = root()]() -> result<paths::ServicePaths> {
      return paths::service_paths_for(root);
    };
  }

  // Records `pid` as the running core with control pipe `pipe`, as a start would.
  void record_core(DWORD pid, const std::string& pipe) {
    TolmConfig config;
    config.core_config.core_ipc_path = pipe;
    // Goes through the service's own record writer, which looks up the live process identity for
    // `pid`.
    const auto written = run(detail::record_core_runtime(pid, config, "after start", source()));
    ASSERT_TRUE(written) << fmt::format("{:#}", written.error());
  }
  // Writes a record as given (a process that no longer runs, or whose identity is off).
  void write_record(const CoreRuntimeRecord& record) {
    // Bypasses the writer, so tests can record identities that do not match the live process or a
    // pid that is not running.
    ASSERT_TRUE(test_support::write_text_file(
        record_path(),
        json::write_document(record, json::record<CoreRuntimeRecord>, json::Style::pretty)));
  }

  // Runs the reconciliation with the gate set to `gate_before`, to show what it leaves.
  result<void> reconcile(bool gate_before) {
    // Presetting the gate lets a test tell "opened" from "left closed": false before and true
    // after means reconciliation opened it, and true before and false after means it closed it.
    STARTUP_RECONCILED.store(gate_before);
    return run(detail::reconcile_startup(source()));
  }

  ProcessIdentity identity_of(DWORD pid) {
    const auto identity = process_identity(pid);
    EXPECT_TRUE(identity && identity->has_value());
    // Falls back to a default identity so the test goes on after the EXPECT failure instead of
    // dereferencing an empty result.
    return identity && identity->has_value() ? **identity : ProcessIdentity{};
  }

  test_support::ScopedFileSecurityStore store;
  test_support::TempDirectory sandbox;
  HelperProgram helper;
  TaskkillStandin taskkill;
};

TEST_F(startup_reconciliation, without_a_record_opens_the_gate_at_once) {
  log::Capture log;
  const auto outcome = reconcile(false);
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());
  EXPECT_TRUE(STARTUP_RECONCILED.load());
  // Counts every captured event, not just the reconcile target, to show that nothing else was
  // logged.
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(reconcile_lines(log), std::vector<std::string>{RUNNING});
}

TEST_F(startup_reconciliation, stops_the_verified_previous_core_with_its_tree) {
  // The script makes the fake core spawn a child that lives for 60 seconds, so stopping only the
  // recorded process would leave it behind.
  FakeCore core(sandbox.path(), unique_pipe_name(), "spawn_descendant_ms: 60000\n");
  ASSERT_TRUE(core.serving());
  // The child's handle is taken before reconciliation, so its exit can be waited on after its
  // parent is gone.
  const HANDLE descendant = core.process().first_child();
  ASSERT_TRUE(descendant);
  record_core(core.pid(), core.pipe());

  log::Capture log;
  const auto outcome = reconcile(false);
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());

  EXPECT_EQ(reconcile_lines(log),
            (std::vector<std::string>{
                RUNNING, fmt::format("WARN Found verified previous core process {} during "
                                     "startup; stopping it before supervision resumes",
                                     core.pid())}));
  EXPECT_EQ(taskkill.runs(), std::vector<std::string>{TaskkillStandin::expected_run(core.pid())});
  EXPECT_TRUE(core.process().exited());
  // The descendant ending shows the taskkill run stopped the whole tree.
  EXPECT_EQ(::WaitForSingleObject(descendant, 5'000), WAIT_OBJECT_0);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(STARTUP_RECONCILED.load());
}

TEST_F(startup_reconciliation, leaves_a_process_that_reused_the_id_alone) {
  FakeCore other(sandbox.path(), unique_pipe_name());
  ASSERT_TRUE(other.serving());
  const ProcessIdentity current = identity_of(other.pid());
  ProcessIdentity recorded = current;
  // One tick off the recorded start time is enough for the pid to count as a different process.
  recorded.started_at += 1;
  write_record({other.pid(), other.pipe(), recorded});

  log::Capture log;
  const auto outcome = reconcile(false);
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());

  // After refusing to kill the process, reconciliation probes the recorded pipe, finds it served,
  // and leaves it alone; the record is removed either way.
  EXPECT_EQ(reconcile_lines(log),
            (std::vector<std::string>{
                RUNNING,
                fmt::format("WARN Runtime PID {} now belongs to a different process ({}); "
                            "refusing to terminate it",
                            other.pid(), debug_process_identity(current)),
                fmt::format("WARN Core runtime PID {} is dead but socket {} is reachable; "
                            "leaving socket untouched",
                            other.pid(), other.pipe())}));
  EXPECT_FALSE(other.process().exited());
  EXPECT_TRUE(taskkill.runs().empty());
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(STARTUP_RECONCILED.load());
}

TEST_F(startup_reconciliation, clears_the_record_of_a_dead_core) {
  Spawned dead(helper.path(), L"exit 0");
  dead.wait_for_exit();  // its handle stays open here, so the id still names it
  const std::string pipe = unique_pipe_name();
  // The pipe name was never created, so the probe fails and reconciliation reports it as a stale
  // socket to clean.
  write_record({dead.pid(), pipe, {path_text(helper.path()), 1}});

  log::Capture log;
  const auto outcome = reconcile(false);
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());

  EXPECT_EQ(reconcile_lines(log),
            (std::vector<std::string>{
                RUNNING, "INFO Cleaning stale core socket from dead process: " + pipe}));
  EXPECT_TRUE(taskkill.runs().empty());
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(STARTUP_RECONCILED.load());
}

TEST_F(startup_reconciliation, leaves_a_pipe_that_another_process_serves_untouched) {
  FakeCore server(sandbox.path(), unique_pipe_name());
  ASSERT_TRUE(server.serving());
  // A pid that no running process has, paired with a pipe that another process is serving.
  write_record({test_support::never_used_pid, server.pipe(), {"\\\\?\\C:\\core.exe", 1}});

  log::Capture log;
  const auto outcome = reconcile(false);
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());

  EXPECT_EQ(reconcile_lines(log),
            (std::vector<std::string>{
                RUNNING, fmt::format("WARN Core runtime PID {} is dead but socket {} is "
                                     "reachable; leaving socket untouched",
                                     test_support::never_used_pid, server.pipe())}));
  EXPECT_FALSE(server.process().exited());
  EXPECT_TRUE(taskkill.runs().empty());
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(STARTUP_RECONCILED.load());
}

TEST_F(startup_reconciliation, keeps_an_invalid_record_and_the_gate_closed) {
  // Truncated JSON: reconciliation must fail and leave the file byte for byte.
  ASSERT_TRUE(test_support::write_text_file(record_path(), "{\"pid\": 7,"));

  const auto outcome = reconcile(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            fmt::format("invalid core runtime record {}", path_text(record_path())));
  EXPECT_EQ(test_support::read_text_file(record_path()), "{\"pid\": 7,");
  EXPECT_FALSE(STARTUP_RECONCILED.load());
}

TEST_F(startup_reconciliation, keeps_the_record_and_the_gate_closed_when_the_core_cannot_be_stopped) {
  TaskkillStandin refusing(L"fail");
  Spawned core(helper.path(), L"sleep");
  record_core(core.pid(), unique_pipe_name());
  const std::string record_text = test_support::read_text_file(record_path());

  const auto outcome = reconcile(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(),
            fmt::format("taskkill failed for process {} with status exit code: 1", core.pid()));
  EXPECT_EQ(refusing.runs(), std::vector<std::string>{TaskkillStandin::expected_run(core.pid())});
  EXPECT_FALSE(core.exited());
  // The record is compared with its text from before the run, proving a failed stop leaves it
  // unchanged.
  EXPECT_EQ(test_support::read_text_file(record_path()), record_text);
  EXPECT_FALSE(STARTUP_RECONCILED.load());
}

TEST_F(startup_reconciliation, tells_a_reused_id_apart_even_when_its_image_cannot_be_read) {
  Spawned process(helper.path(), L"sleep");
  // Read while the image is still in place, so it includes the image path.
  const ProcessIdentity identity = identity_of(process.pid());
  // The running image moved aside: the image path that the process reports leads nowhere.
  const fs::path aside = helper.path().wstring() + L".aside";
  // The error code is streamed to explain a failed move.
  ASSERT_TRUE(::MoveFileExW(helper.path().c_str(), aside.c_str(), 0)) << ::GetLastError();
  const std::string pipe = unique_pipe_name();
  ProcessIdentity earlier = identity;
  // An earlier start time than the live process, so the record must be judged a different process
  // even though the image path cannot be read.
  earlier.started_at -= 1;
  write_record({process.pid(), pipe, earlier});

  log::Capture log;
  const auto outcome = reconcile(false);
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());
  EXPECT_EQ(reconcile_lines(log),
            (std::vector<std::string>{
                RUNNING,
                fmt::format("WARN Runtime PID {} now belongs to a different process ({}); "
                            "refusing to terminate it",
                            process.pid(),
                            debug_process_identity({"", identity.started_at})),
                "INFO Cleaning stale core socket from dead process: " + pipe}));
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(STARTUP_RECONCILED.load());

  // The recorded creation time: this may be the recorded core, and what cannot be verified is
  // never terminated.
  write_record({process.pid(), pipe, identity});
  const auto unverified = reconcile(true);
  EXPECT_FALSE(unverified);
  EXPECT_TRUE(fs::exists(record_path()));
  EXPECT_FALSE(STARTUP_RECONCILED.load());
  EXPECT_FALSE(process.exited());
  EXPECT_TRUE(taskkill.runs().empty());
}

// ---- The pipe probe --------------------------------------------------------------------------

TEST(core_pipe_probe, reaches_only_a_pipe_with_a_free_instance) {
  test_support::TempDirectory directory;
  FakeCore core(directory.path(), unique_pipe_name());
  ASSERT_TRUE(core.serving());
  // The probe connects and disconnects; the second probe succeeding shows the fake core accepts a
  // new client after the first leaves.
  EXPECT_TRUE(run(detail::probe_core_pipe(core.pipe(), core_pipe_probe_timeout)));
  // The fake core saw a client come and go, and serves on.
  EXPECT_TRUE(run(detail::probe_core_pipe(core.pipe(), core_pipe_probe_timeout)));
  EXPECT_FALSE(core.process().exited());

  // A pipe that nobody created is unreachable.
  EXPECT_FALSE(run(detail::probe_core_pipe(unique_pipe_name(), core_pipe_probe_timeout)));

  // One instance, already taken by a client: busy.
  const std::string busy = unique_pipe_name();
  // A maximum of one instance, with 512-byte buffers and the default wait timeout.
  unique_hfile server(::CreateNamedPipeW(widen(busy).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr));
  ASSERT_TRUE(server);
  unique_hfile client(::CreateFileW(widen(busy).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client);
  // The only instance is held by `client`, so the probe reports the pipe unreachable within
  // `core_pipe_probe_timeout`.
  EXPECT_FALSE(run(detail::probe_core_pipe(busy, core_pipe_probe_timeout)));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
