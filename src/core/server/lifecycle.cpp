/*
 * Starts and stops the single pipe server through process-wide slots, always under
 * IPC_SERVER_LIFECYCLE, so a start and a stop never interleave. A start builds the server and
 * parks it in IPC_SERVER. It installs a fresh shutdown signal and completion receiver, then takes
 * the server back out and spawns the task that serves it. A stop ends the core, signals the task,
 * waits for it to complete, stops any core that was started late, clears IPC_SERVER and then
 * pauses.
 */
#include "core/server/lifecycle.hpp"

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/signal.hpp"
#include "core/async/task.hpp"
#include "core/server/config.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/router.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

// The pause that ends every stop.
constexpr std::chrono::milliseconds stop_settle{70};

// The manager lock is held for the whole of the core stop.
asio::awaitable<result<void>> stop_managed_core() {
  auto manager = co_await CORE_MANAGER()->lock();
  co_return co_await manager->stop_core();
}

// Whether the manager still supervises a core or keeps one it could not terminate.
asio::awaitable<bool> core_tracked(CoreManager& manager) {
  // Three checks in turn: a nonzero pid, a watchdog task still present, or a core kept as tracked.
  // Each lock is released before the next one is taken.
  if (manager.core_pid->load() != 0) co_return true;
  {
    auto watchdog = co_await manager.watchdog_task.lock();
    if (watchdog->has_value()) co_return true;
  }
  auto tracked = co_await manager.tracked_core->lock();
  co_return tracked->has_value();
}

// A start that was still running when the core was stopped (served during the grace, or by a
// connection still busy after it) may have started a core since. Once every start has ended,
// no core may outlive the server.
asio::awaitable<result<void>> stop_late_started_core() {
  // OWNER_AUTH_LOCK is taken before CORE_MANAGER, the order that handlers follow. Getting it means
  // every start that held it has finished its commit or roll-back.
  async::MutexGuard auth = co_await OWNER_AUTH_LOCK().lock();
  auto manager = co_await CORE_MANAGER()->lock();
  if (!co_await core_tracked(*manager)) co_return ok();
  co_return co_await manager->stop_core();
}

}  // namespace

// Function-local statics are built on first use, and their initialization is thread-safe under the
// language rules.
async::Mutex& IPC_SERVER_LIFECYCLE() {
  static async::Mutex slot;
  return slot;
}
async::Mutexed<std::optional<Server>>& IPC_SERVER() {
  static async::Mutexed<std::optional<Server>> slot;
  return slot;
}
async::Mutexed<std::optional<ShutdownSender>>& IPC_SHUTDOWN_SENDER() {
  static async::Mutexed<std::optional<ShutdownSender>> slot;
  return slot;
}
async::Mutexed<std::optional<async::OneShotReceiver>>& IPC_SERVER_TASK() {
  static async::Mutexed<std::optional<async::OneShotReceiver>> slot;
  return slot;
}

asio::awaitable<server_result<ServerTask>> start_ipc_server_with(ServerBuilder build) {
  async::MutexGuard lifecycle = co_await IPC_SERVER_LIFECYCLE().lock();
  // A build failure returns before any slot is touched. The lifecycle guard is released on return.
  ORVI_CO_TRY(Server built, build());
  {
    auto server = co_await IPC_SERVER().lock();
    *server = std::move(built);
  }
  auto shutdown_signal = std::make_shared<async::OneShotSignal>();
  async::OneShotReceiver shutdown_rx(shutdown_signal);
  // The sender goes to the serving task. The receiver is parked in IPC_SERVER_TASK for a later
  // stop to wait on.
  auto [completion_tx, completion_rx] = async::make_oneshot();
  {
    // Replacing an earlier sender drops it, which tells its task to stop.
    auto sender = co_await IPC_SHUTDOWN_SENDER().lock();
    *sender = ShutdownSender(shutdown_signal);
  }
  {
    auto task = co_await IPC_SERVER_TASK().lock();
    *task = std::move(completion_rx);
  }
  std::optional<Server> server;
  {
    auto slot = co_await IPC_SERVER().lock();
    // Taking the server back out leaves IPC_SERVER empty once the task owns it.
    server = std::exchange(*slot, std::nullopt);
  }
  if (!server) co_return ServerError::configuration("IPC server not initialized");
  const auto executor = co_await asio::this_coro::executor;
  auto serving =
      run_ipc_server_task(std::move(*server), std::move(shutdown_rx), std::move(completion_tx));
  // The task is spawned on the caller's executor, and its handle is the result.
  co_return async::spawn_task(executor, std::move(serving));
}

asio::awaitable<server_result<ServerTask>> start_ipc_server() {
  return start_ipc_server_with([]() -> server_result<Server> {
    ORVI_TRY(ServerConfig config, ipc_server_config());
    return Server(std::move(config), build_router());
  });
}

asio::awaitable<server_result<void>> stop_ipc_server_with(IpcStopSteps steps) {
  async::MutexGuard lifecycle = co_await IPC_SERVER_LIFECYCLE().lock();
  // A failed core stop returns before the sender is touched, so the server keeps serving and every
  // slot stays filled.
  if (auto stopped = co_await steps.stop_core(); !stopped) {
    co_return ServerError::custom(stopped.error().message());
  }
  {
    std::optional<ShutdownSender> sender;
    {
      auto slot = co_await IPC_SHUTDOWN_SENDER().lock();
      // The sender is taken out of its slot before it signals. If no start installed one, nothing
      // is sent.
      sender = std::exchange(*slot, std::nullopt);
    }
    if (sender) sender->send();
  }
  {
    auto slot = co_await IPC_SERVER_TASK().lock();
    if (std::optional<async::OneShotReceiver> completion = std::exchange(*slot, std::nullopt)) {
      // IPC_SERVER_TASK stays locked while the task winds down, so ipc_slots waits until
      // completion.
      co_await completion->wait();
    }
  }
  // This runs only after the serving task has completed, so no connection is left that could start
  // yet another core.
  if (auto stopped = co_await steps.stop_late_core(); !stopped) {
    co_return ServerError::custom(stopped.error().message());
  }
  {
    auto slot = co_await IPC_SERVER().lock();
    // A failed late stop returns before this point and leaves IPC_SERVER as it was.
    slot->reset();
  }
  // Every successful stop ends with the stop_settle pause of 70 ms.
  asio::steady_timer settle(co_await asio::this_coro::executor, stop_settle);
  co_await settle.async_wait(asio::use_awaitable);
  co_return server_result<void>{};
}

asio::awaitable<server_result<void>> stop_ipc_server() {
  return stop_ipc_server_with(IpcStopSteps{stop_managed_core, stop_late_started_core});
}

asio::awaitable<result<void>> supervise_ipc_server(ShutdownWait shutdown) {
  // Supervision wired to the real start, the real stop and the steady clock.
  IpcServerOps ops{start_ipc_server, stop_ipc_server, SupervisorClock::steady()};
  return supervise_ipc_server_with(std::move(shutdown), std::move(ops));
}

// Each slot is read under its own lock, one after another, so the three flags are not one atomic
// snapshot.
asio::awaitable<IpcSlots> ipc_slots() {
  IpcSlots slots;
  {
    auto server = co_await IPC_SERVER().lock();
    slots.server = server->has_value();
  }
  {
    auto sender = co_await IPC_SHUTDOWN_SENDER().lock();
    slots.shutdown_sender = sender->has_value();
  }
  {
    auto task = co_await IPC_SERVER_TASK().lock();
    slots.server_task = task->has_value();
  }
  co_return slots;
}

}  // namespace tolm_quarn_service_ipc::core::server
