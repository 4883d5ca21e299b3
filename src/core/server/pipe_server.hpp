// The HTTP/1.1 server over the service's named pipe: one serving task per server instance
// (run_ipc_server_task), one connection task per connected client, each request routed through
// the route table to its handler. A handler that finishes without waiting is answered at once; one
// that waits runs on in a coroutine of its own under the handler deadline.
//
// A server instance is used once. Its connections outlive it: after the shutdown grace they end
// by themselves (a deadline, the client, the request limit) or with the process.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/oneshot.hpp"
#include "core/server/config.hpp"
#include "core/server/error.hpp"
#include "core/server/handler_run.hpp"
#include "core/server/router.hpp"

namespace tolm_quarn_service_ipc::core::server {

// Counters of one server instance; atomic, readable from any thread.
struct ServerStats {
  std::atomic<std::uint64_t> accepted{0};  // also numbers the connections, from 1
  std::atomic<std::uint64_t> open{0};      // connections open now
  std::atomic<std::uint64_t> requests_read{0};
  std::atomic<std::uint64_t> replies_written{0};
  std::atomic<std::uint64_t> bad_requests{0};
  std::atomic<std::chrono::system_clock::rep> started{0};  // system clock ticks at listening
};

namespace detail {

// The arguments of one CreateNamedPipeW call.
struct PipeCreation {
  const wchar_t* name;
  DWORD open_mode;
  DWORD pipe_mode;
  DWORD max_instances;
  DWORD out_buffer;
  DWORD in_buffer;
  DWORD default_timeout;
  SECURITY_ATTRIBUTES* security;
};

// Makes one pipe instance: CreateNamedPipeW in the service. The internal form of the server takes
// another, through which tests see the flags passed or fail a creation (returning
// INVALID_HANDLE_VALUE with the last error set).
using CreatePipeInstance = std::function<HANDLE(const PipeCreation&)>;

HANDLE create_named_pipe(const PipeCreation& c);

struct ServerShared;

}  // namespace detail

class Server {
 public:
  Server(ServerConfig config, Router router);
  // The internal form: the same server with its own way of creating pipe instances.
  Server(ServerConfig config, Router router, detail::CreatePipeInstance create);

  const ServerConfig& config() const;
  std::shared_ptr<const ServerStats> stats() const;

 private:
  friend boost::asio::awaitable<server_result<void>> run_ipc_server_task(
      Server, async::OneShotReceiver, async::OneShotSender);
  std::shared_ptr<detail::ServerShared> shared_;
};

// Serves until the shutdown signal (sent, or its sender dropped); then waits up to the grace
// period for open connections, logs its stop, sends the completion signal and returns. Ends with
// an error when no pipe instance can be created. The completion signal is sent however it ends.
boost::asio::awaitable<server_result<void>> run_ipc_server_task(Server server,
                                                                async::OneShotReceiver shutdown,
                                                                async::OneShotSender completion);

// Instances of the pipe `name` that this process holds open now (listeners and connections of
// every server instance).
std::size_t open_pipe_instances(std::wstring_view name);

}  // namespace tolm_quarn_service_ipc::core::server
