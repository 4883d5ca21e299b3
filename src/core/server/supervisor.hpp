// Keeps the pipe server alive: starts it, rebuilds it in the same process whenever its task ends
// by itself (short, growing pauses; given up after 11 ends within 10 seconds) and stops it on
// the run's shutdown signal. IPC_HEALTH follows what the supervisor knows of the pipe side.
//
// This is the internal form, over given start and stop operations and a given clock, which
// serve the service and tests alike; the service's own form is supervise_ipc_server
// (lifecycle.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/task.hpp"
#include "core/error.hpp"
#include "core/server/error.hpp"

namespace tolm_quarn_service_ipc::core::server {

inline constexpr std::string_view supervisor_log_target = "tolm_quarn_service_ipc::core::server";

// The task that serves one server instance; it ends with the serving result.
using ServerTask = async::TaskHandle<server_result<void>>;

// Waits for the run's shutdown signal. Level-triggered: once the signal has come, every wait
// completes at once. A cancelled wait throws operation_aborted and loses nothing.
using ShutdownWait = std::function<boost::asio::awaitable<void>()>;

// Monotonic time and pauses; the service uses the steady clock and a timer.
struct SupervisorClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;

  static SupervisorClock steady();
};

struct IpcServerOps {
  std::function<boost::asio::awaitable<server_result<ServerTask>>()> start;
  std::function<boost::asio::awaitable<server_result<void>>()> stop;
  SupervisorClock clock;
};

// Ends within this window that make the supervisor give up when there are more than
// max_kept_server_ends of them.
inline constexpr std::chrono::seconds server_end_window{10};
inline constexpr std::size_t max_kept_server_ends = 10;

// The pause before the rebuild chosen by the attempt counter (0 means no pause); the counter is
// moved on.
std::chrono::milliseconds next_rebuild_pause(std::uint32_t& attempt);

// Supervises until the shutdown signal has stopped the server (success) or the supervision
// fails: "failed to start IPC server: {}", "failed to rebuild IPC server: {}", "IPC server
// restarted {} times in {}s", or the stop's own error message. A single-message error.
boost::asio::awaitable<result<void>> supervise_ipc_server_with(ShutdownWait shutdown,
                                                               IpcServerOps ops);

}  // namespace tolm_quarn_service_ipc::core::server
