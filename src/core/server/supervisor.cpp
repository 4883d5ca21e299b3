#include "core/server/supervisor.hpp"

#include <deque>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/manager.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

SupervisorClock SupervisorClock::steady() {
  return {
      [] { return Clock::now(); },
      [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
      },
  };
}

std::chrono::milliseconds next_rebuild_pause(std::uint32_t& attempt) {
  using std::chrono::milliseconds;
  if (attempt == 0) {
    attempt = 1;
    return milliseconds(0);
  }
  milliseconds pause = attempt == 1 ? milliseconds(100)
                       : attempt == 2 ? milliseconds(200)
                       : attempt == 3 ? milliseconds(400)
                                      : milliseconds(500);
  if (attempt != UINT32_MAX) ++attempt;
  return pause;
}

namespace {

// Which came first: the shutdown signal or the end of the server task.
struct Woken {
  bool shutdown = false;
  async::Joined<server_result<void>> end;
};

// Both waits are started; the one that completes first wins and the other is cancelled (a
// cancelled join leaves the task's outcome for the next join). The order in which the two are
// started is drawn anew every time, so that neither is always preferred when both are ready.
asio::awaitable<Woken> wait_for_shutdown_or_end(const ShutdownWait& shutdown, ServerTask& task) {
  thread_local std::minstd_rand coin{std::random_device{}()};
  Woken woken;
  if (coin() & 1) {
    auto first = co_await (shutdown() || task.join());
    if (first.index() == 0) {
      woken.shutdown = true;
    } else {
      woken.end = std::move(std::get<1>(first));
    }
  } else {
    auto first = co_await (task.join() || shutdown());
    if (first.index() == 1) {
      woken.shutdown = true;
    } else {
      woken.end = std::move(std::get<0>(first));
    }
  }
  co_return woken;
}

std::string end_reason(const async::Joined<server_result<void>>& end) {
  if (!end.completed() || !end.value) {
    return fmt::format("IPC server task failed: {}", end.error_text());
  }
  if (end.value->has_value()) return "IPC server exited cleanly";
  return fmt::format("IPC server returned error: {}", end.value->error().message());
}

}  // namespace

asio::awaitable<result<void>> supervise_ipc_server_with(ShutdownWait shutdown, IpcServerOps ops) {
  set_ipc_health(ServiceState::Starting);
  log::info(supervisor_log_target, "Starting IPC server...");
  auto started = co_await ops.start();
  if (!started) {
    set_ipc_health(ServiceState::Fatal);
    co_return Error::msg(
        fmt::format("failed to start IPC server: {}", started.error().message()));
  }
  ServerTask task = std::move(started).value();
  set_ipc_health(ServiceState::Running);
  log::info(supervisor_log_target,
            "IPC server started successfully. Waiting for shutdown signal...");

  std::deque<Clock::time_point> ends;
  std::uint32_t attempt = 0;
  for (;;) {
    Woken woken = co_await wait_for_shutdown_or_end(shutdown, task);
    if (woken.shutdown) {
      log::info(supervisor_log_target, "Shutdown signal received. Stopping IPC server...");
      auto stopped = co_await ops.stop();
      if (!stopped) co_return Error::msg(stopped.error().message());
      task.abort();
      co_return ok();
    }

    log::warn(supervisor_log_target, "{}; rebuilding IPC listener in-process",
              end_reason(woken.end));
    set_ipc_health(ServiceState::RecoveringIpc);

    const Clock::time_point now = ops.clock.now();
    // An entry from the clock's future has no age and stays.
    std::erase_if(ends, [&](Clock::time_point at) {
      return at <= now && now - at >= server_end_window;
    });
    if (ends.empty()) attempt = 0;
    ends.push_back(now);
    if (ends.size() > max_kept_server_ends) {
      set_ipc_health(ServiceState::Fatal);
      co_return Error::msg(fmt::format("IPC server restarted {} times in {}s", ends.size(),
                                       server_end_window.count()));
    }

    // The shutdown signal stays pending through the pause and the rebuild.
    auto pause = next_rebuild_pause(attempt);
    if (pause.count() > 0) co_await ops.clock.pause(pause);

    auto rebuilt = co_await ops.start();
    if (!rebuilt) {
      set_ipc_health(ServiceState::Fatal);
      co_return Error::msg(
          fmt::format("failed to rebuild IPC server: {}", rebuilt.error().message()));
    }
    task = std::move(rebuilt).value();  // the old handle is let go, not aborted
    set_ipc_health(ServiceState::Running);
    log::info(supervisor_log_target, "IPC listener rebuilt successfully");
  }
}

}  // namespace tolm_quarn_service_ipc::core::server
