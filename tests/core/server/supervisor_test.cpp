// The pipe server's supervision over scripted start and stop operations and a clock of the
// test's own (ends, failures, pauses and the failure window), and one server instance's start and
// stop through the process-wide slots with a real pipe server.
#include "core/server/supervisor.hpp"

#include <windows.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/signal.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/server/lifecycle.hpp"
#include "core/server/pipe_server.hpp"
#include "support/eventually.hpp"
#include "support/pipe_http_client.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every supervisor message is logged under this target, and messages() keeps only events with it,
// so log lines from other targets never count in the assertions.
constexpr std::string_view T = supervisor_log_target;

// How a scripted server task ends.
enum class Ending { Clean, Error, Throws, Aborted, Never };

// The task's outcome follows `ending`. Error returns a ServerError value. Throws raises before any
// co_return, so the task fails with an exception. Aborted and Never wait on a one-hour timer and
// stay unfinished until they are aborted or the loop ends; Aborted is aborted by the start right
// after it is spawned.
asio::awaitable<server_result<void>> scripted_task(Ending ending) {
  switch (ending) {
    case Ending::Clean: co_return server_result<void>{};
    case Ending::Error: co_return ServerError::io("pipe gone");
    case Ending::Throws: throw std::runtime_error("listener broke");
    case Ending::Aborted:
    case Ending::Never: {
      // The executor is the one the task was spawned on, so the timer waits on the script's loop
      // and goes away with it.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
      co_return server_result<void>{};
    }
  }
  // Reached only if `ending` holds a value outside the enumerators, since the switch returns or
  // throws for each of them.
  co_return server_result<void>{};
}

// Scripted operations: the n-th start (from 0) ends its task as `endings[n]` (Never beyond the
// list) or fails when `fail_start_at` is n; the clock moves only by the pauses and `step`.
struct Script {
  // First, so that it goes last: the tasks below live on it.
  test_support::ServiceLoop loop;
  // Indexed by the 0-based number of the start; for example, endings = {Clean} makes only the
  // first server end.
  std::vector<Ending> endings;
  // The default of -1 never matches, because start numbers begin at 0.
  int fail_start_at = -1;
  Clock::duration step{};  // the clock moves this far at every start
  bool fail_stop = false;
  // When false, only `step` ages the ends, so a test can place each end at an exact time
  // regardless of the pauses.
  bool pause_moves_clock = true;
  // Set during the pause with this index (from 0), if any.
  int shutdown_in_pause = -1;
  // Set once this many starts have been made, if any.
  int shutdown_at_start = -1;

  // Held through a shared_ptr so that wait() can hand out a copy, and so that a test can set it
  // before run(), as the failed-stop case does.
  std::shared_ptr<async::OneShotSignal> shutdown = std::make_shared<async::OneShotSignal>();
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> calls;
  // Records ipc_health() at the start of each pause, so tests can check the state reported while a
  // rebuild is pending.
  std::vector<ServiceState> health_in_pause;
  // The task from the most recent start that got that far, so a test can check after the stop
  // whether that task was aborted.
  ServerTask last_task;
  int starts = 0;

  IpcServerOps ops() {
    IpcServerOps o;
    o.start = [this]() -> asio::awaitable<server_result<ServerTask>> {
      // Post-increment: `n` is this start's 0-based index, while `starts` is already the 1-based
      // count. With shutdown_at_start = 2, the signal is therefore set during the second start (n
      // = 1).
      const int n = starts++;
      calls.push_back("start");
      now += step;
      // The failure comes after the call is recorded and the clock has moved, so a failed start
      // still counts in `starts` and `calls`.
      if (n == fail_start_at) co_return ServerError::configuration("no pipe name");
      const Ending ending = n < static_cast<int>(endings.size()) ? endings[n] : Ending::Never;
      auto task = async::spawn_task(co_await asio::this_coro::executor, scripted_task(ending));
      // The abort comes before the task is returned, so the supervisor only ever sees it end as
      // aborted.
      if (ending == Ending::Aborted) task.abort();
      last_task = task;
      if (starts == shutdown_at_start) shutdown->set();
      co_return task;
    };
    o.stop = [this]() -> asio::awaitable<server_result<void>> {
      calls.push_back("stop");
      // This error is what run() returns when the shutdown path's stop fails; the failed-start
      // case checks it verbatim.
      if (fail_stop) co_return ServerError::custom("failed to kill child \"core\"");
      co_return server_result<void>{};
    };
    o.clock.now = [this] { return now; };
    o.clock.pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      health_in_pause.push_back(ipc_health());
      // Before the push, pauses.size() is this pause's 0-based index, so shutdown_in_pause = 0
      // sets the signal inside the first pause.
      if (static_cast<int>(pauses.size()) == shutdown_in_pause) shutdown->set();
      pauses.push_back(d);
      if (pause_moves_clock) now += d;
      co_return;
    };
    return o;
  }

  // Each call of the returned ShutdownWait waits on the same signal, and the captured shared_ptr
  // copy keeps that signal alive.
  ShutdownWait wait() {
    return [s = shutdown]() { return s->wait(); };
  }

  // Tasks left serving end with the loop.
  result<void> run() {
    // Drives the supervision to its end on the script's loop; the result is success after a stop
    // that worked, or the error that ended the supervision.
    return loop.run(supervise_ipc_server_with(wait(), ops()));
  }
};

// Keeps the order in which events were logged, so tests can compare whole sequences of messages.
std::vector<std::string> messages(const log::Capture& capture, log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level == level && e.target == T) out.push_back(e.message);
  }
  return out;
}

TEST(ipc_supervisor, eleven_ends_within_the_window_give_up_after_growing_pauses) {
  log::Capture capture;
  Script script;
  // All 20 ends are clean and step is zero, so only the pauses move the clock: 100+200+400+6×500 =
  // 3700 ms. The 11th end therefore still falls inside the 10 s window.
  script.endings.assign(20, Ending::Clean);
  auto result = script.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "IPC server restarted 11 times in 10s");
  EXPECT_EQ(ipc_health(), ServiceState::Fatal);
  // The first rebuild has no pause; 11 starts in all, the last end ends the supervision.
  EXPECT_EQ(script.pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 500ms,
                                                                     500ms, 500ms, 500ms, 500ms,
                                                                     500ms}));
  // That is 1 first start plus 10 rebuilds; one warning per end gives 11 warns, and each rebuild
  // logs a success, giving 10 infos.
  EXPECT_EQ(script.starts, 11);
  for (ServiceState s : script.health_in_pause) EXPECT_EQ(s, ServiceState::RecoveringIpc);
  auto warns = messages(capture, log::Level::Warn);
  ASSERT_EQ(warns.size(), 11u);
  EXPECT_EQ(warns[0], "IPC server exited cleanly; rebuilding IPC listener in-process");
  EXPECT_EQ(messages(capture, log::Level::Info).front(), "Starting IPC server...");
  EXPECT_EQ(capture.find(log::Level::Info, "IPC listener rebuilt successfully", T).size(), 10u);
}

// Each start moves the clock 10 s, so when an end arrives the one before it has aged out. The
// pause computed each time is therefore zero, and `pauses` stays empty.
TEST(ipc_supervisor, ends_ten_seconds_apart_never_accumulate_and_never_pause) {
  Script script;
  script.endings.assign(30, Ending::Clean);
  script.step = 10s;
  // The 31st start falls beyond `endings`, so its task never ends, and its start sets the signal
  // that makes the supervisor stop.
  script.shutdown_at_start = 31;  // after the 30 ends the 31st server runs until the shutdown
  auto result = script.run();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(script.pauses.empty());
  EXPECT_EQ(script.starts, 31);
  EXPECT_EQ(script.calls.back(), "stop");
  EXPECT_EQ(ipc_health(), ServiceState::Running);  // the shutdown path leaves it as it was
}

// The pauses do not move the clock here, so start k (0-based) happens at k×step.
TEST(ipc_supervisor, an_end_leaves_the_window_at_an_age_of_ten_seconds) {
  {
    Script script;
    script.endings.assign(20, Ending::Clean);
    script.pause_moves_clock = false;
    // The ends happen at 0, 999, …, 9990 ms, so all 11 are within 10 s and the supervisor gives up
    // at the 11th start.
    script.step = 999ms;  // the eleventh end comes 9.99 s after the first
    auto result = script.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "IPC server restarted 11 times in 10s");
    EXPECT_EQ(script.starts, 11);
  }
  {
    Script script;
    script.endings.assign(20, Ending::Clean);
    script.pause_moves_clock = false;
    // The 11th end comes at exactly 10000 ms, when the first end leaves the window. The count
    // never reaches 11, so all 20 ends are rebuilt, and the 21st start triggers the shutdown.
    script.step = 1000ms;  // the first end is 10 s old when the eleventh comes
    script.shutdown_at_start = 21;
    auto result = script.run();
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(script.starts, 21);
    // The window never emptied, so the pauses kept growing.
    EXPECT_EQ(script.pauses.back(), 500ms);
  }
}

// Each case has a single scripted end, followed by a second start whose Never task carries the
// shutdown. Only the warning text differs between cases.
TEST(ipc_supervisor, the_reason_names_how_the_task_ended) {
  struct Case {
    Ending ending;
    std::string warn;
  } cases[] = {
      {Ending::Clean, "IPC server exited cleanly; rebuilding IPC listener in-process"},
      {Ending::Error,
       "IPC server returned error: IO error: pipe gone; rebuilding IPC listener in-process"},
      {Ending::Throws,
       "IPC server task failed: task failed: listener broke; rebuilding IPC listener in-process"},
      {Ending::Aborted,
       "IPC server task failed: task was aborted; rebuilding IPC listener in-process"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    Script script;
    script.endings = {c.ending};
    // The signal is set inside the second start, so the calls are exactly start, start, stop.
    script.shutdown_at_start = 2;
    auto result = script.run();
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(messages(capture, log::Level::Warn), std::vector<std::string>{c.warn});
    EXPECT_EQ(script.calls, (std::vector<std::string>{"start", "start", "stop"}));
    // The stop's task has been aborted once the stop succeeded.
    EXPECT_TRUE(test_support::eventually([&] { return script.last_task.is_finished(); }));
  }
}

TEST(ipc_supervisor, a_shutdown_during_a_pause_acts_after_the_rebuild) {
  log::Capture capture;
  Script script;
  script.endings = {Ending::Clean, Ending::Clean};
  // The first rebuild has no pause, so the first pause, index 0, comes before the second rebuild.
  script.shutdown_in_pause = 0;  // the pause after the second end
  auto result = script.run();
  ASSERT_TRUE(result) << result.error().chain();
  // The third start shows that the rebuild in progress is still completed; the shutdown is acted
  // on only after it.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"start", "start", "start", "stop"}));
  EXPECT_EQ(messages(capture, log::Level::Info),
            (std::vector<std::string>{
                "Starting IPC server...",
                "IPC server started successfully. Waiting for shutdown signal...",
                "IPC listener rebuilt successfully", "IPC listener rebuilt successfully",
                "Shutdown signal received. Stopping IPC server..."}));
}

TEST(ipc_supervisor, failed_starts_and_stops) {
  {
    Script script;
    // The very first start fails. The error gets the "failed to start" context, and the health
    // becomes Fatal.
    script.fail_start_at = 0;
    auto result = script.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "failed to start IPC server: Configuration error: no pipe name");
    EXPECT_EQ(ipc_health(), ServiceState::Fatal);
  }
  {
    Script script;
    script.endings = {Ending::Error};
    // The first server ends with an error, and the rebuild's start fails, so the error carries the
    // "failed to rebuild" context instead.
    script.fail_start_at = 1;
    auto result = script.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(),
              "failed to rebuild IPC server: Configuration error: no pipe name");
    EXPECT_EQ(ipc_health(), ServiceState::Fatal);
  }
  {
    log::Capture capture;
    Script script;
    script.fail_stop = true;
    // The signal is already set, so the supervisor goes straight from the first start to the stop,
    // which fails.
    script.shutdown->set();
    auto result = script.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Custom error: failed to kill child \"core\"");
    // A failed stop leaves the health as Running and does not abort the task; no end occurred, so
    // nothing was logged as a warning.
    EXPECT_EQ(ipc_health(), ServiceState::Running);
    // The server task is left serving.
    EXPECT_FALSE(script.last_task.is_finished());
    EXPECT_EQ(messages(capture, log::Level::Warn), std::vector<std::string>{});
  }
}

// next_rebuild_pause advances the counter it is given by reference. It returns 0 on the first
// call, then doubles from 100 ms and caps at 500 ms.
TEST(ipc_supervisor, pauses_follow_the_attempt_counter) {
  std::uint32_t attempt = 0;
  std::vector<long long> seen;
  for (int i = 0; i < 7; ++i) seen.push_back(next_rebuild_pause(attempt).count());
  EXPECT_EQ(seen, (std::vector<long long>{0, 100, 200, 400, 500, 500, 500}));
  // At the top of the counter's range, the pause stays at the 500 ms cap on every later call.
  attempt = UINT32_MAX;  // never wraps back to a short pause
  EXPECT_EQ(next_rebuild_pause(attempt).count(), 500);
  EXPECT_EQ(next_rebuild_pause(attempt).count(), 500);
}

// The single route that ping() uses to prove the server is answering.
asio::awaitable<HandlerResult> route_ping(Request) { co_return text_response(200, "pong"); }

// Each call of the returned builder makes a new Server; the pipe name is copied into the lambda,
// so the builder may outlive the caller's string.
ServerBuilder builder_for(std::wstring name) {
  return [name]() -> server_result<Server> {
    ServerConfig config = server_config_for(name);
    config.shutdown_grace = 300ms;
    config.request_logging = false;
    Router router;
    router.add("GET", "/ping", route_ping);
    return Server(std::move(config), std::move(router));
  };
}

// Yields the HTTP status, or 0 when no connection or no reply arrives within 5 s, so an EXPECT_EQ
// against 200 also fails when nothing is listening.
int ping(const std::wstring& name) {
  auto client = test_support::PipeHttpClient::connect(name, 5s);
  if (!client) return 0;
  client->send(test_support::http_request("GET", "/ping"));
  auto reply = client->read_reply(5s);
  return reply ? reply->status : 0;
}

struct StopRecord {
  std::vector<std::string> calls;
  // Set by stop_late_core, so a test can tell whether the server task had already finished when
  // that step ran.
  bool completed_before_late_stop = false;
};

// `record` is captured by reference and must outlive the stop. `task` is captured by value, so
// stop_late_core can check that handle after the caller's variable changes. With `fail_core_stop`,
// stop_core returns an OS error wrapped in a context.
IpcStopSteps recording_steps(StopRecord& record, const ServerTask& task, bool fail_core_stop) {
  IpcStopSteps steps;
  steps.stop_core = [&record, fail_core_stop]() -> asio::awaitable<result<void>> {
    record.calls.push_back("stop_core");
    if (fail_core_stop) {
      co_return Error::os(5).context("failed to kill child \"quarn-pelk.exe\"");
    }
    co_return ok();
  };
  steps.stop_late_core = [&record, task]() -> asio::awaitable<result<void>> {
    record.calls.push_back("stop_late_core");
    record.completed_before_late_stop = task.is_finished();
    co_return ok();
  };
  return steps;
}

// Two rounds on the same pipe name: the second start succeeds only if the stop released the slots
// and every pipe instance.
TEST(ipc_server_lifecycle, a_stop_empties_the_slots_and_a_fresh_start_serves_again) {
  test_support::ServiceLoop loop;
  const std::wstring name = test_support::unique_pipe_name("lifecycle");
  for (int round = 0; round < 2; ++round) {
    auto started = loop.run(start_ipc_server_with(builder_for(name)));
    ASSERT_TRUE(started) << started.error().message();
    ServerTask task = std::move(started).value();
    auto slots = loop.run(ipc_slots());
    // The server slot is empty because the server was moved into the running task.
    EXPECT_FALSE(slots.server);  // handed to the task
    EXPECT_TRUE(slots.shutdown_sender);
    EXPECT_TRUE(slots.server_task);
    EXPECT_EQ(ping(name), 200);

    StopRecord record;
    auto stopped = loop.run(stop_ipc_server_with(recording_steps(record, task, false)));
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(record.calls, (std::vector<std::string>{"stop_core", "stop_late_core"}));
    // The core is stopped again only once the server task has completed.
    EXPECT_TRUE(record.completed_before_late_stop);
    // The task was stopped through its shutdown sender, so it completes normally with a success
    // value rather than being aborted.
    auto joined = loop.run(task.join());
    ASSERT_TRUE(joined.completed());
    EXPECT_TRUE(joined.value->has_value());
    slots = loop.run(ipc_slots());
    EXPECT_FALSE(slots.server || slots.shutdown_sender || slots.server_task);
    // No instance of the pipe is left open after the stop, which lets the next round reuse the
    // name.
    EXPECT_EQ(open_pipe_instances(name), 0u);
    // Free: a start or stop would otherwise still hold it.
    EXPECT_TRUE(static_cast<bool>(loop.run(IPC_SERVER_LIFECYCLE().lock())));
  }
}

TEST(ipc_server_lifecycle, a_failed_core_stop_leaves_the_server_serving) {
  test_support::ServiceLoop loop;
  const std::wstring name = test_support::unique_pipe_name("lifecycle");
  auto started = loop.run(start_ipc_server_with(builder_for(name)));
  ASSERT_TRUE(started);
  ServerTask task = std::move(started).value();

  StopRecord record;
  auto stopped = loop.run(stop_ipc_server_with(recording_steps(record, task, true)));
  // When stop_core fails, the stop returns that error and does not run stop_late_core.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Custom error: failed to kill child \"quarn-pelk.exe\"");
  EXPECT_EQ(record.calls, std::vector<std::string>{"stop_core"});
  auto slots = loop.run(ipc_slots());
  // The slots keep their sender and task, which is why a later stop can still end this server, as
  // the retry below does.
  EXPECT_TRUE(slots.shutdown_sender && slots.server_task);
  EXPECT_EQ(ping(name), 200);
  EXPECT_FALSE(task.is_finished());

  StopRecord retry;
  ASSERT_TRUE(loop.run(stop_ipc_server_with(recording_steps(retry, task, false))));
  EXPECT_TRUE(task.is_finished());
}

TEST(ipc_server_lifecycle, a_task_gone_by_abort_or_replaced_by_a_start_still_completes) {
  test_support::ServiceLoop loop;
  const std::wstring name = test_support::unique_pipe_name("lifecycle");
  // A start while a server runs drops the old shutdown sender: the old task stops.
  auto first = loop.run(start_ipc_server_with(builder_for(name)));
  ASSERT_TRUE(first);
  // The second start reuses the same pipe name while the first server is still up.
  auto second = loop.run(start_ipc_server_with(builder_for(name)));
  ASSERT_TRUE(second);
  // The first server's task completes with success, showing it was shut down through its sender
  // and not aborted.
  auto first_end = loop.run(first->join());
  ASSERT_TRUE(first_end.completed());
  EXPECT_TRUE(first_end.value->has_value());
  EXPECT_EQ(ping(name), 200);

  // An aborted task drops its completion sender, which ends the stop's wait.
  second->abort();
  auto second_end = loop.run(second->join());
  EXPECT_TRUE(second_end.aborted());
  StopRecord record;
  // The handle passed in is the aborted one, so stop_late_core sees a finished task.
  auto stopped = loop.run(stop_ipc_server_with(recording_steps(record, *second, false)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(record.calls, (std::vector<std::string>{"stop_core", "stop_late_core"}));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
