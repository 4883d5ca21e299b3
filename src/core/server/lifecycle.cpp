#include "core/server/lifecycle.hpp"

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/signal.hpp"
#include "core/async/task.hpp"
#include "core/server/config.hpp"
#include "core/server/router.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

// The pause that ends every stop.
constexpr std::chrono::milliseconds stop_settle{70};

}  // namespace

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
  ORVI_CO_TRY(Server built, build());
  {
    auto server = co_await IPC_SERVER().lock();
    *server = std::move(built);
  }
  auto shutdown_signal = std::make_shared<async::OneShotSignal>();
  async::OneShotReceiver shutdown_rx(shutdown_signal);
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
    server = std::exchange(*slot, std::nullopt);
  }
  if (!server) co_return ServerError::configuration("IPC server not initialized");
  const auto executor = co_await asio::this_coro::executor;
  auto serving =
      run_ipc_server_task(std::move(*server), std::move(shutdown_rx), std::move(completion_tx));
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
  if (auto stopped = co_await steps.stop_core(); !stopped) {
    co_return ServerError::custom(stopped.error().message());
  }
  {
    std::optional<ShutdownSender> sender;
    {
      auto slot = co_await IPC_SHUTDOWN_SENDER().lock();
      sender = std::exchange(*slot, std::nullopt);
    }
    if (sender) sender->send();
  }
  {
    auto slot = co_await IPC_SERVER_TASK().lock();
    if (std::optional<async::OneShotReceiver> completion = std::exchange(*slot, std::nullopt)) {
      co_await completion->wait();
    }
  }
  if (auto stopped = co_await steps.stop_late_core(); !stopped) {
    co_return ServerError::custom(stopped.error().message());
  }
  {
    auto slot = co_await IPC_SERVER().lock();
    slot->reset();
  }
  asio::steady_timer settle(co_await asio::this_coro::executor, stop_settle);
  co_await settle.async_wait(asio::use_awaitable);
  co_return server_result<void>{};
}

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
