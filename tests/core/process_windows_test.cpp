#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "support/processes.hpp"
#include "support/taskkill_standin.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
using platform::narrow;
using test_support::HelperProgram;
using test_support::never_used_pid;
using test_support::ScratchDirectory;
using test_support::Spawned;
using test_support::TaskkillStandin;

// Runs `io` in short slices until `done` holds, for at most ten seconds.
template <class Predicate>
bool run_until(asio::io_context& io, Predicate done) {
  // The ten-second bound turns a coroutine that never reaches done into a test failure rather than
  // a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Short slices let done be checked between handlers even while work remains queued.
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the coroutine alone on a fresh context. run() returns once no work remains, so outcome
// stays empty only if the completion handler never ran.
result<void> terminate(std::uint32_t pid, std::optional<ProcessIdentity> expected) {
  asio::io_context io;
  std::optional<result<void>> outcome;
  asio::co_spawn(io, terminate_process_tree(pid, std::move(expected)),
                 [&](std::exception_ptr e, result<void> r) {
                   // An ASSERT inside the handler only returns from the handler; outcome then
                   // stays empty and terminate reports an error.
                   ASSERT_FALSE(e);
                   outcome = std::move(r);
                 });
  io.run();
  if (!outcome) return Error::msg("terminate_process_tree did not finish");
  return std::move(*outcome);
}

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  EXPECT_TRUE(::GetProcessTimes(process, &created, &exited, &kernel, &user));
  // Joins the two halves into one 100 ns count, the same form the tests compare against
  // started_at.
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// How many handles, in any process, refer to the object behind `handle`.
ULONG handle_count(HANDLE handle) {
  // Only handle_count is read from this record; the other fields just give it its place.
  struct {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG handle_count;
    ULONG pointer_count;
    ULONG reserved[10];
  } basic{};
  ULONG length = 0;
  // The count covers handles in every process, so opening or closing one anywhere shows up.
  const NTSTATUS status = ::NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(0), &basic,
                                          sizeof(basic), &length);  // ObjectBasicInformation
  EXPECT_EQ(status, 0);
  return basic.handle_count;
}

TEST(process_identity, of_a_running_process_is_its_canonical_image_and_creation_time) {
  HelperProgram helper;
  Spawned process(helper.path(), L"sleep");

  const auto identity = process_identity(process.pid());
  ASSERT_TRUE(identity.has_value()) << fmt::format("{:#}", identity.error());
  ASSERT_TRUE(identity->has_value());
  // The identity's executable is the extended-length form of the helper's path.
  EXPECT_EQ((*identity)->executable, "\\\\?\\" + narrow(helper.path().wstring()));
  // started_at is the kernel's creation time for the same process, read through the test's own
  // handle.
  EXPECT_EQ((*identity)->started_at, creation_time(process.handle()));

  // A second read gives the same identity, so it can be recorded and compared later.
  const auto again = process_identity(process.pid());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *identity);

  // Through a handle of the caller's own, with no more than the limited query right.
  const HANDLE limited =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid());
  ASSERT_TRUE(limited);
  const auto read = read_process_identity(limited);
  ::CloseHandle(limited);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, **identity);
}

TEST(process_identity, is_nothing_for_an_exited_or_unknown_process) {
  HelperProgram helper;
  Spawned exited(helper.path(), L"exit 0");
  exited.wait_for_exit();  // its handle stays open here, so the id still names it

  // Both cases succeed with an empty identity rather than failing.
  for (const std::uint32_t pid : {static_cast<std::uint32_t>(exited.pid()), never_used_pid}) {
    const auto identity = process_identity(pid);
    ASSERT_TRUE(identity.has_value()) << pid << ": " << fmt::format("{:#}", identity.error());
    EXPECT_FALSE(identity->has_value()) << pid;
  }
}

TEST(check_recorded_process, tells_the_recorded_process_from_one_that_reused_its_id) {
  HelperProgram helper;
  Spawned running(helper.path(), L"sleep");
  Spawned exited(helper.path(), L"exit 0");
  exited.wait_for_exit();
  const auto identity = process_identity(running.pid());
  ASSERT_TRUE(identity.has_value() && identity->has_value());
  const ProcessIdentity& now = **identity;
  // later and elsewhere each differ from the live identity in one field only.
  ProcessIdentity later = now;
  later.started_at += 1;
  ProcessIdentity elsewhere = now;
  elsewhere.executable += "x";

  using State = RecordedProcess::State;
  struct check_case {
    const char* label;
    std::uint32_t pid;
    ProcessIdentity recorded;
    State state;
    ProcessIdentity current;  // what a replaced process shows
  };
  // A replaced result carries the identity of the process now holding the id. Gone and running
  // results leave current unchecked.
  const check_case cases[] = {
      {"same process", static_cast<std::uint32_t>(running.pid()), now, State::running, {}},
      {"started later", static_cast<std::uint32_t>(running.pid()), later, State::replaced, now},
      {"other image", static_cast<std::uint32_t>(running.pid()), elsewhere, State::replaced, now},
      {"exited", static_cast<std::uint32_t>(exited.pid()), now, State::gone, {}},
      {"no such process", never_used_pid, now, State::gone, {}},
  };
  for (const auto& c : cases) {
    const auto checked = check_recorded_process(c.pid, c.recorded);
    ASSERT_TRUE(checked.has_value()) << c.label << ": " << fmt::format("{:#}", checked.error());
    EXPECT_EQ(checked->state, c.state) << c.label;
    if (c.state == State::replaced) {
      EXPECT_EQ(checked->current, c.current) << c.label;
    }
  }
}

// A reused id whose image path cannot be read must not block reconciliation for ever: the
// creation time alone proves another process. Only an equal creation time needs the image path.
TEST(check_recorded_process, decides_by_the_creation_time_before_the_image_path) {
  HelperProgram helper;
  Spawned process(helper.path(), L"sleep");
  const auto identity = process_identity(process.pid());
  ASSERT_TRUE(identity.has_value() && identity->has_value());

  // The running image moved aside: the image path that the process reports leads nowhere.
  const std::filesystem::path aside = helper.path().wstring() + L".aside";
  // Moving the running image aside keeps the process alive but leaves its image path unreadable.
  ASSERT_TRUE(::MoveFileExW(helper.path().c_str(), aside.c_str(), 0)) << ::GetLastError();
  const auto unreadable = process_identity(process.pid());
  ASSERT_FALSE(unreadable.has_value()) << "the image path can still be read";

  ProcessIdentity later = **identity;
  later.started_at += 1;
  // The creation times differ, so the process is replaced even without a path. current then holds
  // an empty executable with the live creation time.
  const auto replaced = check_recorded_process(process.pid(), later);
  ASSERT_TRUE(replaced.has_value()) << fmt::format("{:#}", replaced.error());
  EXPECT_EQ(replaced->state, RecordedProcess::State::replaced);
  EXPECT_EQ(replaced->current, (ProcessIdentity{"", (*identity)->started_at}));

  // Possibly the recorded process: the failure to read its image path is the answer.
  const auto same_time = check_recorded_process(process.pid(), **identity);
  // With equal creation times nothing is decided, and the error from reading the image path comes
  // back unchanged.
  ASSERT_FALSE(same_time.has_value());
  EXPECT_EQ(same_time.error().chain(), unreadable.error().chain());
}

TEST(process_is_alive, only_while_the_process_runs) {
  HelperProgram helper;
  Spawned running(helper.path(), L"sleep");
  Spawned exited(helper.path(), L"exit 0");
  exited.wait_for_exit();

  EXPECT_TRUE(process_is_alive(running.pid()));
  EXPECT_TRUE(process_is_alive(::GetCurrentProcessId()));
  EXPECT_FALSE(process_is_alive(exited.pid()));
  EXPECT_FALSE(process_is_alive(never_used_pid));
  // Id 0 is never treated as alive.
  EXPECT_FALSE(process_is_alive(0));
}

TEST(terminate_process_tree, ends_the_process_and_its_children_by_taskkill) {
  HelperProgram helper;
  TaskkillStandin taskkill;
  Spawned root(helper.path(), L"tree");
  // The root's first child is kept so the test can show the whole tree ended, not just the root.
  const HANDLE child = root.first_child();
  ASSERT_TRUE(child);
  const auto identity = process_identity(root.pid());
  ASSERT_TRUE(identity.has_value() && identity->has_value());

  log::Capture log;
  const auto outcome = terminate(root.pid(), **identity);
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error());

  EXPECT_TRUE(root.exited());
  // The child must end too, within two seconds.
  EXPECT_EQ(::WaitForSingleObject(child, 2'000), WAIT_OBJECT_0);
  // By its full path in the system directory, with exactly these arguments.
  EXPECT_EQ(taskkill.runs(), std::vector<std::string>{TaskkillStandin::expected_run(root.pid())});
  // Exactly one warning is logged for the termination, under process_log_target.
  EXPECT_EQ(log.find(log::Level::Warn, fmt::format("Terminating process {}", root.pid()),
                     process_log_target)
                .size(),
            1u);
}

TEST(terminate_process_tree, refuses_a_process_whose_identity_changed) {
  HelperProgram helper;
  TaskkillStandin taskkill;
  Spawned process(helper.path(), L"sleep");
  const auto identity = process_identity(process.pid());
  ASSERT_TRUE(identity.has_value() && identity->has_value());

  ProcessIdentity later = **identity;
  later.started_at += 1;
  ProcessIdentity elsewhere = **identity;
  elsewhere.executable += "x";
  // Each mismatch is refused before taskkill runs, and the process keeps running.
  for (const auto& expected : {later, elsewhere}) {
    const auto outcome = terminate(process.pid(), expected);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().chain(),
              fmt::format("process {} identity changed before termination", process.pid()));
  }
  EXPECT_FALSE(process.exited());
  EXPECT_TRUE(taskkill.runs().empty());
}

TEST(terminate_process_tree, runs_nothing_for_id_zero_or_a_missing_process) {
  TaskkillStandin taskkill;

  // Id 0 is refused with an error before anything runs.
  const auto zero = terminate(0, std::nullopt);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().chain(), "invalid Windows process ID 0");

  // A recorded process that no longer exists counts as already ended: success with no taskkill
  // run.
  const auto missing = terminate(never_used_pid, ProcessIdentity{"\\\\?\\C:\\x.exe", 1});
  EXPECT_TRUE(missing.has_value()) << fmt::format("{:#}", missing.error());

  EXPECT_TRUE(taskkill.runs().empty());
}

TEST(terminate_process_tree, a_failed_taskkill_for_a_process_that_is_gone_is_success) {
  HelperProgram helper;
  TaskkillStandin taskkill;  // finds no running process with the id: exit code 128
  Spawned exited(helper.path(), L"exit 0");
  exited.wait_for_exit();

  // taskkill runs once and fails, but the process is gone, so the result is success.
  const auto outcome = terminate(exited.pid(), std::nullopt);
  EXPECT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error());
  EXPECT_EQ(taskkill.runs().size(), 1u);
}

struct taskkill_failure {
  const char* name;
  const wchar_t* mode;
  const char* status;
};

class terminate_process_tree_failure : public ::testing::TestWithParam<taskkill_failure> {};

TEST_P(terminate_process_tree_failure, reports_the_status_and_leaves_the_process) {
  HelperProgram helper;
  TaskkillStandin taskkill(GetParam().mode);
  Spawned process(helper.path(), L"sleep");

  const auto outcome = terminate(process.pid(), std::nullopt);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().chain(), fmt::format("taskkill failed for process {} with status {}",
                                                 process.pid(), GetParam().status));
  EXPECT_FALSE(process.exited());
}

// A plain exit code appears in decimal, while one with the high bit set appears in hex.
INSTANTIATE_TEST_SUITE_P(
    statuses, terminate_process_tree_failure,
    ::testing::Values(taskkill_failure{"plain", L"fail", "exit code: 1"},
                      taskkill_failure{"high_bit", L"crash", "exit code: 0xc0000005"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(terminate_process_tree, gives_up_after_about_two_seconds_when_the_process_stays) {
  HelperProgram helper;
  TaskkillStandin taskkill(L"noop");  // reports success and terminates nothing
  Spawned process(helper.path(), L"sleep");

  const auto started = std::chrono::steady_clock::now();
  const auto outcome = terminate(process.pid(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().chain(),
            fmt::format("process {} is still alive after taskkill", process.pid()));
  // The lower bound shows the checks kept going for about two seconds; the upper bound catches a
  // wait that never ends.
  EXPECT_GE(took, std::chrono::milliseconds(1'900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(process.exited());
}

TEST(terminate_process_tree, cancelled_while_waiting_closes_its_handle) {
  HelperProgram helper;
  TaskkillStandin taskkill(L"noop");
  Spawned process(helper.path(), L"sleep");
  // The baseline count is taken before the coroutine opens its own handle to the process.
  const ULONG handles_before = handle_count(process.handle());

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<result<void>> outcome;
  asio::co_spawn(io, terminate_process_tree(process.pid(), std::nullopt),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, result<void> r) {
                                                ASSERT_FALSE(e);
                                                outcome = std::move(r);
                                              }));
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  // Terminal cancellation fires at 300 ms while the process still lives, so the coroutine is
  // mid-wait.
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();

  // Ended by the cancellation (not by the checks running out), with the handle closed.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().os_code(), ERROR_OPERATION_ABORTED)
      << fmt::format("{:#}", outcome->error());
  // An equal count shows the coroutine's handle was closed when it was cancelled.
  EXPECT_EQ(handle_count(process.handle()), handles_before);
  EXPECT_FALSE(process.exited());
}

TEST(terminate_process_tree, dropped_while_waiting_closes_its_handle) {
  HelperProgram helper;
  TaskkillStandin taskkill(L"noop");
  Spawned process(helper.path(), L"sleep");
  const ULONG handles_before = handle_count(process.handle());
  {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, terminate_process_tree(process.pid(), std::nullopt),
                   [&](std::exception_ptr, result<void>) { finished = true; });
    // taskkill is awaited on the loop: run it until taskkill has run, then into the checks.
    ASSERT_TRUE(run_until(io, [&] { return taskkill.runs().size() == 1; }));
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(finished);
    ASSERT_EQ(taskkill.runs().size(), 1u);  // suspended in the checks that follow taskkill
  }  // the suspended operation is destroyed with its context
  // Destroying the context destroyed the suspended coroutine. The equal count shows that its
  // process handle went with it.
  EXPECT_EQ(handle_count(process.handle()), handles_before);
  EXPECT_FALSE(process.exited());
}

// The service's loop may have one thread: while taskkill hangs, the rest of the loop runs on.
TEST(terminate_process_tree, a_hung_taskkill_leaves_the_loop_running) {
  HelperProgram helper;
  TaskkillStandin taskkill(L"hang");
  Spawned process(helper.path(), L"sleep");

  // A concurrency hint of 1 matches a service loop with a single thread.
  asio::io_context io(1);
  asio::cancellation_signal cancel;
  std::optional<result<void>> outcome;
  asio::co_spawn(io, terminate_process_tree(process.pid(), std::nullopt),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, result<void> r) {
                                                ASSERT_FALSE(e);
                                                outcome = std::move(r);
                                              }));
  // A timer on the same thread goes on firing while taskkill hangs; once taskkill has shown up,
  // ten more ticks end the wait.
  std::vector<DWORD> hung;
  int ticks_while_hung = 0;
  std::optional<std::chrono::steady_clock::time_point> taskkill_seen;
  std::chrono::steady_clock::duration ten_ticks{};
  asio::steady_timer tick(io);
  std::function<void()> schedule = [&] {
    tick.expires_after(std::chrono::milliseconds(50));
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      if (!taskkill_seen && !taskkill.runs().empty()) {
        taskkill_seen = std::chrono::steady_clock::now();
      }
      // Ten ticks at 50 ms take about half a second. Staying under five seconds shows the hung
      // taskkill never blocked the loop.
      if (taskkill_seen && ++ticks_while_hung == 10) {
        ten_ticks = std::chrono::steady_clock::now() - *taskkill_seen;
        hung = test_support::children_of(::GetCurrentProcessId());
        // Terminal cancellation must end the coroutine with ERROR_OPERATION_ABORTED even while
        // taskkill is still hanging.
        cancel.emit(asio::cancellation_type::terminal);
        return;
      }
      schedule();
    });
  };
  schedule();
  // A 30-second cap, in case the cancellation never ends the wait.
  io.run_for(std::chrono::seconds(30));

  EXPECT_EQ(ticks_while_hung, 10);
  EXPECT_LT(ten_ticks, std::chrono::seconds(5));
  EXPECT_EQ(taskkill.runs().size(), 1u);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().os_code(), ERROR_OPERATION_ABORTED)
      << fmt::format("{:#}", outcome->error());
  EXPECT_FALSE(process.exited());
  // The hung stand-in is this test's child; end it rather than leave it for a minute.
  EXPECT_FALSE(hung.empty());
  for (const DWORD pid : hung) {
    platform::unique_handle child(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    // The helper process is a child too, but it is skipped here and left to its Spawned owner.
    if (child && pid != process.pid()) ::TerminateProcess(child.get(), 1);
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
