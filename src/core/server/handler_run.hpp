// The part of a pipe-server connection that needs no Windows call: the deadlines of its phases
// (reading a request, running its handler, writing the reply) and the run of a handler under its
// deadline. The connection's stream stays with the server; a deadline that passes while a read or a
// write is in progress calls the connection's own way of closing it.
//
// Everything here runs on the connection's strand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/server/http.hpp"
#include "core/server/router.hpp"

namespace tolm_quarn_service_ipc::core::server {

inline constexpr std::string_view pipe_server_log_target =
    "tolm_quarn_service_ipc::core::server::pipe_server";

struct HandlerRun;

// The deadline of each phase of a connection, on one timer whose single wait is rarely touched.
// Starting a phase only notes its due time; the timer is moved only when that is earlier than its
// expiry, and when it expires before the phase's due time it waits again for that. A request that
// takes less than the read deadline therefore costs the timer nothing. When a phase's deadline
// passes, a read or a write has its stream closed (closing, unlike cancelling, also stops a read
// that a guarded operation issues after the timer fired), and a handler is cancelled where it waits
// and its connection woken.
class PhaseDeadline {
 public:
  // `close_stream` ends the connection's stream; it is never called once this object has gone.
  PhaseDeadline(const boost::asio::any_io_executor& ex, std::function<void()> close_stream);
  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;
  ~PhaseDeadline();

  // Guards a read or a write.
  void start(std::chrono::milliseconds after);
  // Guards a handler that waits.
  void start(std::chrono::milliseconds after, std::shared_ptr<HandlerRun> handler);
  // Ends the phase; true when its deadline had passed.
  bool end();

  struct State;

 private:
  void begin(std::chrono::milliseconds after, std::shared_ptr<HandlerRun> handler);

  std::shared_ptr<State> state_;  // outlives this object for a timer completion already queued
};

// The handler's reply, or the server's own reply to its error (500) or its deadline (408). The
// handler starts at once on this strand; one that finishes without waiting (GET /version) is
// answered right away, with no deadline armed. One that waits runs on in its own coroutine under
// the handler deadline: when the deadline passes it is cancelled where it waits and the 408 goes
// out at once, even when it waits for blocking work that cannot be interrupted; such a handler
// releases its guards when its work returns.
boost::asio::awaitable<Response> run_handler(const RouteAdapter& adapter, Request request,
                                             PhaseDeadline& deadline,
                                             std::chrono::milliseconds handler_deadline);

}  // namespace tolm_quarn_service_ipc::core::server
