// One pipe server instance at a time, built and torn down through four process-wide slots:
// IPC_SERVER_LIFECYCLE (held for the whole of each start and stop, so that they never overlap),
// IPC_SERVER (the built server, only while a start hands it to its task), IPC_SHUTDOWN_SENDER
// (tells the current server task to stop) and IPC_SERVER_TASK (completes when that task has
// stopped). The task handle itself goes to the supervisor.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/async/oneshot.hpp"
#include "core/error.hpp"
#include "core/manager.hpp"
#include "core/server/error.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/supervisor.hpp"

namespace tolm_quarn_service_ipc::core::server {

async::Mutex& IPC_SERVER_LIFECYCLE();
async::Mutexed<std::optional<Server>>& IPC_SERVER();
async::Mutexed<std::optional<ShutdownSender>>& IPC_SHUTDOWN_SENDER();
async::Mutexed<std::optional<async::OneShotReceiver>>& IPC_SERVER_TASK();

// Builds a server (settings and route table); the service's builder is
// Server(ipc_server_config(), build_router()).
using ServerBuilder = std::function<server_result<Server>()>;

// A step of the stop that ends the core; fails with the error chain of the core stop.
using CoreStopStep = std::function<boost::asio::awaitable<result<void>>()>;

struct IpcStopSteps {
  // Stops the core before the server: no core outlives the pipe that controls it.
  CoreStopStep stop_core;
  // Runs once the server task has completed: waits for the starts that were still running (a
  // request served during the grace, a connection still busy after it) and stops a core that
  // one of them started meanwhile.
  CoreStopStep stop_late_core;
};

// The service's start: its settings (ipc_server_config, whose failure is the result) and route
// table (build_router).
boost::asio::awaitable<server_result<ServerTask>> start_ipc_server();

// Builds a server with `build`, spawns its task on the caller's executor and gives the task.
boost::asio::awaitable<server_result<ServerTask>> start_ipc_server_with(ServerBuilder build);

// Stops the core, then the server task, and waits for its completion. A failed core stop gives
// "Custom error: {}" with the stop error's outermost message; the server then keeps serving and
// the slots stay as they are.
boost::asio::awaitable<server_result<void>> stop_ipc_server_with(IpcStopSteps steps);

// The service's stop: stop_core on CORE_MANAGER(); once the server task has completed, waits for
// OWNER_AUTH_LOCK (every start holds it until its commit or roll-back has ended), then takes
// CORE_MANAGER() and stops the core again when one is tracked.
boost::asio::awaitable<server_result<void>> stop_ipc_server();

// The run sequences' supervision: start_ipc_server, stop_ipc_server and the steady clock.
boost::asio::awaitable<result<void>> supervise_ipc_server(ShutdownWait shutdown);

// Which slots hold something now; for tests.
struct IpcSlots {
  bool server = false;
  bool shutdown_sender = false;
  bool server_task = false;
};
boost::asio::awaitable<IpcSlots> ipc_slots();

}  // namespace tolm_quarn_service_ipc::core::server
