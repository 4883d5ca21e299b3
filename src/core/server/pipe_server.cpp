#include "core/server/pipe_server.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/async/semaphore.hpp"
#include "core/async/task.hpp"
#include "core/large_buffers.hpp"
#include "core/log.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/server/http_codec.hpp"
#include "core/server/request_reader.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = pipe_server_log_target;

// Pipe instances of each name that this process holds open. The first instance of a server is
// created with FILE_FLAG_FIRST_PIPE_INSTANCE only when the count is 0: while instances of an
// earlier server live on (a rebuild), the name is still ours, since nobody else may add one.
struct InstanceRegistry {
  std::mutex mutex;  // held around each creation, so the count and the flag agree
  std::map<std::wstring, std::size_t, std::less<>> open;
};

InstanceRegistry& instance_registry() {
  static InstanceRegistry* registry = new InstanceRegistry;  // never destroyed: used at exit
  return *registry;
}

// The text of an I/O failure as the logs show it: the system's text and the error number.
std::string io_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return Error::os(static_cast<std::uint32_t>(ec.value())).message();
  }
  return ec.message();
}

}  // namespace

namespace detail {

HANDLE create_named_pipe(const PipeCreation& c) {
  return ::CreateNamedPipeW(c.name, c.open_mode, c.pipe_mode, c.max_instances, c.out_buffer,
                            c.in_buffer, c.default_timeout, c.security);
}

struct ServerShared {
  ServerShared(ServerConfig c, Router r, CreatePipeInstance f)
      : config(std::move(c)),
        router(std::move(r)),
        create(std::move(f)),
        stats(std::make_shared<ServerStats>()),
        permits(config.connection_limit) {}

  ServerConfig config;
  Router router;
  CreatePipeInstance create;
  std::shared_ptr<ServerStats> stats;
  async::Semaphore permits;
  platform::unique_security_descriptor descriptor;  // set when serving begins
  SECURITY_ATTRIBUTES attributes{};
};

}  // namespace detail

namespace {

using detail::ServerShared;

// One open pipe instance: its stream and its place in the registry's count.
class PipeInstance {
 public:
  PipeInstance(std::wstring name, asio::windows::stream_handle stream)
      : name_(std::move(name)), stream_(std::move(stream)) {}
  PipeInstance(PipeInstance&& o) noexcept
      : name_(std::exchange(o.name_, {})), stream_(std::move(o.stream_)) {}
  PipeInstance& operator=(PipeInstance&&) = delete;
  ~PipeInstance() {
    if (name_.empty()) return;  // moved from
    error_code ignored;
    stream_.close(ignored);
    auto& reg = instance_registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.open.find(name_);
    if (it != reg.open.end() && --it->second == 0) reg.open.erase(it);
  }

  asio::windows::stream_handle& stream() { return stream_; }

 private:
  std::wstring name_;  // empty once moved from: then it counts for nothing
  asio::windows::stream_handle stream_;
};

result<PipeInstance> create_instance(ServerShared& shared, const asio::any_io_executor& ex) {
  auto& reg = instance_registry();
  std::lock_guard lock(reg.mutex);
  const auto known = reg.open.find(shared.config.endpoint);
  const bool first = known == reg.open.end() || known->second == 0;
  detail::PipeCreation c{};
  c.name = shared.config.endpoint.c_str();
  c.open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                (first ? static_cast<DWORD>(FILE_FLAG_FIRST_PIPE_INSTANCE) : 0);
  c.pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  c.max_instances = PIPE_UNLIMITED_INSTANCES;
  c.out_buffer = 512;
  c.in_buffer = 512;
  c.default_timeout = 0;
  c.security = &shared.attributes;
  HANDLE h = shared.create(c);
  if (h == INVALID_HANDLE_VALUE) return platform::last_os_error();
  asio::windows::stream_handle stream(ex);
  error_code ec;
  stream.assign(h, ec);
  if (ec) {
    ::CloseHandle(h);
    return Error::os(static_cast<std::uint32_t>(ec.value()));
  }
  ++reg.open[shared.config.endpoint];
  return PipeInstance(shared.config.endpoint, std::move(stream));
}

// Waits for a client on a pipe instance (an overlapped ConnectNamedPipe). A client that came
// before the call (ERROR_PIPE_CONNECTED) or came and already left (ERROR_NO_DATA) counts as
// connected; the latter ends at its first read. Cancellation cancels the pending connect.
template <class Token>
auto async_connect_pipe(asio::windows::stream_handle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&pipe](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto handler_ex = asio::get_associated_executor(handler, pipe.get_executor());
        HANDLE h = pipe.native_handle();
        asio::windows::overlapped_ptr op(
            pipe.get_executor(),
            asio::bind_executor(handler_ex, [handler = std::move(handler), slot](
                                                error_code ec, std::size_t) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec);
            }));
        if (slot.is_connected()) {
          slot.assign([h](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) ::CancelIoEx(h, nullptr);
          });
        }
        const BOOL ok = ::ConnectNamedPipe(h, op.get());
        const DWORD err = ::GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          op.release();
        } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
          op.complete(error_code(), 0);
        } else {
          op.complete(error_code(static_cast<int>(err), boost::system::system_category()), 0);
        }
      },
      token);
}

// Leaves the count of open connections when the connection task is gone, however it ends (a
// task aborted before it began never runs its body, but its arguments are destroyed).
struct OpenConnection {
  std::shared_ptr<ServerStats> stats;
  explicit OpenConnection(std::shared_ptr<ServerStats> s) : stats(std::move(s)) { ++stats->open; }
  OpenConnection(OpenConnection&& o) noexcept : stats(std::move(o.stats)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (stats) --stats->open;
  }
};

// Gives the large buffers of a written reply back for the next one.
void keep_buffers(Response& reply) {
  for (std::string& piece : reply.body_tail) give_back_large_buffer(std::move(piece));
  reply.body_tail.clear();
}

// Writes a reply under the write deadline; false when the connection must end. The head and
// `body` go out together, each piece of `body_tail` as it is: one WriteFile each, since a pipe has
// no gathered write, and with no limit per write (Asio's own completion conditions would cut every
// write to 64 KiB).
asio::awaitable<bool> write_reply(asio::windows::stream_handle& stream, PhaseDeadline& deadline,
                                  Response& reply, const ServerConfig& config) {
  std::string head = encode_head(reply);
  head += reply.body;
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(1 + reply.body_tail.size());
  pieces.push_back(asio::buffer(head));
  for (const std::string& piece : reply.body_tail) {
    if (!piece.empty()) pieces.push_back(asio::buffer(piece));
  }
  const std::size_t total = asio::buffer_size(pieces);
  const auto whole_pieces = [total](const error_code& ec, std::size_t written) -> std::size_t {
    return ec ? 0 : total - written;
  };
  deadline.start(config.handler_deadline);
  auto [ec, n] = co_await asio::async_write(stream, pieces, whole_pieces,
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (deadline.end()) {
    log::error(target, "Response write timeout");
    co_return false;
  }
  if (ec) {
    log::error(target, "Failed to write response: {}", io_text(ec));
    co_return false;
  }
  keep_buffers(reply);
  co_return true;
}

asio::awaitable<server_result<void>> connection_loop(ServerShared& shared, PipeInstance& pipe,
                                                     std::uint64_t number) {
  const ServerConfig& config = shared.config;
  ServerStats& stats = *shared.stats;
  auto& stream = pipe.stream();
  PhaseDeadline deadline(co_await asio::this_coro::executor, [&stream] {
    error_code ignored;
    stream.close(ignored);
  });
  RequestDecoder decoder(config.request_limits);
  for (std::uint32_t served = 0; served < config.requests_per_connection; ++served) {
    deadline.start(config.read_deadline);
    ReadOutcome in = co_await read_request(stream, decoder);
    if (deadline.end()) {
      log::warn(target, "Read timeout on connection {}", number);
      co_return server_result<void>{};
    }
    switch (in.kind) {
      case ReadOutcome::Kind::Closed: co_return server_result<void>{};
      case ReadOutcome::Kind::IoError: co_return ServerError::io(io_text(in.error));
      case ReadOutcome::Kind::Failed: {
        log::error(target, "Failed to parse request: {}", in.failure);
        ++stats.bad_requests;
        Response bad = text_response(400, "Bad Request");
        if (co_await write_reply(stream, deadline, bad, config)) {
          ++stats.replies_written;
        }
        co_return server_result<void>{};
      }
      case ReadOutcome::Kind::Request: break;
    }
    ++stats.requests_read;
    Request& request = in.request;
    const std::string method = request.method;
    const std::string uri = request.target;
    const bool keep_alive = request.keep_alive;
    if (config.request_logging) log::info(target, "👤 {} {} {}", method, uri, number);

    Response reply;
    if (const RouteAdapter* adapter = shared.router.find(request.method, request.path)) {
      auto handling = run_handler(*adapter, std::move(request), deadline, config.handler_deadline);
      reply = co_await std::move(handling);
    } else {
      reply = text_response(404, "Not Found");
    }
    if (!co_await write_reply(stream, deadline, reply, config)) co_return server_result<void>{};
    ++stats.replies_written;
    if (config.request_logging) {
      log::info(target, "✅ {} {} - {}", method, uri, status_text(reply.status));
    }
    if (!keep_alive) break;
  }
  co_return server_result<void>{};
}

// What a connection task holds until it ends. Members go in reverse order: the server's shared
// state, which the permit returns to, goes last.
struct ConnectionSlot {
  std::shared_ptr<ServerShared> shared;
  OpenConnection open;
  async::SemaphorePermit permit;
  PipeInstance pipe;
};

asio::awaitable<void> serve_connection(ConnectionSlot slot, std::uint64_t number) {
  std::optional<ServerError> failure;
  try {
    auto done = co_await connection_loop(*slot.shared, slot.pipe, number);
    if (!done) failure = std::move(done).error();
  } catch (const std::exception& e) {
    failure = ServerError::io(e.what());
  }
  if (failure) log::error(target, "Connection {} error: {}", number, failure->message());
}

asio::awaitable<server_result<void>> serve(std::shared_ptr<ServerShared> shared,
                                           const async::OneShotReceiver& shutdown) {
  auto ex = co_await asio::this_coro::executor;
  const ServerConfig& config = shared->config;
  const std::string endpoint = platform::narrow(config.endpoint);

  auto descriptor = platform::security_descriptor_from_sddl(platform::widen(config.security_descriptor));
  if (!descriptor) {
    co_return ServerError::connection(fmt::format("Failed to bind server: {}", descriptor.error()));
  }
  shared->descriptor = std::move(*descriptor);
  shared->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  shared->attributes.lpSecurityDescriptor = shared->descriptor.get();
  shared->attributes.bInheritHandle = FALSE;

  auto first = create_instance(*shared, ex);
  if (!first) {
    co_return ServerError::connection(fmt::format("Failed to bind server: {}", first.error()));
  }
  std::optional<PipeInstance> listener(std::move(*first));
  shared->stats->started = std::chrono::system_clock::now().time_since_epoch().count();
  log::info(target, "🚀 HTTP IPC Server listening on {}", endpoint);

  for (;;) {
    auto permit_or_stop = co_await (shutdown.wait() || shared->permits.acquire());
    if (permit_or_stop.index() == 0) break;
    async::SemaphorePermit permit = std::move(std::get<1>(permit_or_stop));

    if (!listener) {
      // The last attempt to create the next instance failed; serving on without one would only
      // fail every accept, so one more attempt decides.
      auto again = create_instance(*shared, ex);
      if (!again) {
        log::error(target, "Failed to accept connection: {}", again.error());
        co_return ServerError::io(again.error());
      }
      listener.emplace(std::move(*again));
    }
    auto connected = co_await (shutdown.wait() ||
                               async_connect_pipe(listener->stream(),
                                                  asio::as_tuple(asio::use_awaitable)));
    if (connected.index() == 0) break;
    const error_code ec = std::get<0>(std::get<1>(connected));
    if (ec) {
      log::error(target, "Failed to accept connection: {}", io_text(ec));
      listener.reset();  // a failed instance is never waited on again
      continue;
    }
    PipeInstance client = std::move(*listener);
    listener.reset();
    // The next instance exists before this client is served, so the name never goes missing.
    auto next = create_instance(*shared, ex);
    if (next) {
      listener.emplace(std::move(*next));
    } else {
      log::trace(target, "Failed to create the next pipe instance: {}", next.error());
    }
    const std::uint64_t number = ++shared->stats->accepted;
    ConnectionSlot slot{shared, OpenConnection(shared->stats), std::move(permit),
                        std::move(client)};
    async::spawn_task(ex, serve_connection(std::move(slot), number));
  }

  log::info(target, "Server shutdown requested");
  const auto grace_end = std::chrono::steady_clock::now() + config.shutdown_grace;
  asio::steady_timer poll(ex);
  while (shared->stats->open.load() > 0 && std::chrono::steady_clock::now() < grace_end) {
    poll.expires_after(config.shutdown_poll);
    co_await poll.async_wait(asio::use_awaitable);
  }
  if (const auto open = shared->stats->open.load(); open > 0) {
    log::warn(target, "Shutting down with {} active connections", open);
  }
  log::info(target, "HTTP IPC Server stopped");
  listener.reset();
  co_return server_result<void>{};
}

}  // namespace

Server::Server(ServerConfig config, Router router)
    : Server(std::move(config), std::move(router), detail::create_named_pipe) {}

Server::Server(ServerConfig config, Router router, detail::CreatePipeInstance create)
    : shared_(std::make_shared<detail::ServerShared>(std::move(config), std::move(router),
                                                     std::move(create))) {}

const ServerConfig& Server::config() const { return shared_->config; }

std::shared_ptr<const ServerStats> Server::stats() const { return shared_->stats; }

asio::awaitable<server_result<void>> run_ipc_server_task(Server server,
                                                         async::OneShotReceiver shutdown,
                                                         async::OneShotSender completion) {
  auto outcome = co_await serve(server.shared_, shutdown);
  completion.send();
  co_return outcome;
}

std::size_t open_pipe_instances(std::wstring_view name) {
  auto& reg = instance_registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.open.find(name);
  return it == reg.open.end() ? 0 : it->second;
}

}  // namespace tolm_quarn_service_ipc::core::server
