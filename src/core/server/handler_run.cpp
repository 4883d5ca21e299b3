#include "core/server/handler_run.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;
using boost::system::error_code;

// What a connection's handler left, shared between the connection and the coroutine that runs
// the handler.
struct HandlerRun {
  explicit HandlerRun(const asio::any_io_executor& ex) : wake(ex) {}

  bool ended = false;      // the handler returned or threw
  bool timed_out = false;  // the handler deadline passed first; what it returns is dropped
  std::optional<HandlerResult> value;
  std::string failure;  // the text of an exception that escaped it
  asio::cancellation_signal cancel;
  asio::steady_timer wake;  // the connection waits on it while the handler waits; cancelled to wake
};

struct PhaseDeadline::State {
  using clock = asio::steady_timer::clock_type;

  State(const asio::any_io_executor& ex, std::function<void()> close)
      : timer(ex), close_stream(std::move(close)) {}

  asio::steady_timer timer;
  std::function<void()> close_stream;  // empty once the connection has gone
  std::shared_ptr<HandlerRun> handler;  // set while a handler phase runs
  clock::time_point due;
  bool active = false;
  bool fired = false;
  bool waiting = false;
  std::uint64_t wait_number = 0;  // tells the current wait from one superseded by a move
};

namespace {

void wait_for_phase(const std::shared_ptr<PhaseDeadline::State>& state) {
  using clock = PhaseDeadline::State::clock;
  state->waiting = true;
  const std::uint64_t number = ++state->wait_number;
  state->timer.async_wait([state, number](error_code ec) {
    PhaseDeadline::State& s = *state;
    if (number != s.wait_number) return;
    s.waiting = false;
    if (ec || !s.active) return;
    if (clock::now() < s.due) {
      s.timer.expires_at(s.due);
      wait_for_phase(state);
      return;
    }
    if (s.handler && s.handler->ended) return;  // its end is on the way to the connection
    s.fired = true;
    if (s.handler) {
      s.handler->timed_out = true;
      s.handler->cancel.emit(asio::cancellation_type::terminal);
      s.handler->wake.cancel();
    } else if (s.close_stream) {
      s.close_stream();
    }
  });
}

}  // namespace

PhaseDeadline::PhaseDeadline(const asio::any_io_executor& ex, std::function<void()> close_stream)
    : state_(std::make_shared<State>(ex, std::move(close_stream))) {}

PhaseDeadline::~PhaseDeadline() {
  state_->close_stream = nullptr;
  state_->handler.reset();
  state_->active = false;
  state_->timer.cancel();
}

void PhaseDeadline::start(std::chrono::milliseconds after) { begin(after, nullptr); }

void PhaseDeadline::start(std::chrono::milliseconds after, std::shared_ptr<HandlerRun> handler) {
  begin(after, std::move(handler));
}

bool PhaseDeadline::end() {
  state_->active = false;
  state_->handler.reset();
  return state_->fired;
}

void PhaseDeadline::begin(std::chrono::milliseconds after, std::shared_ptr<HandlerRun> handler) {
  State& s = *state_;
  s.due = State::clock::now() + after;
  s.active = true;
  s.fired = false;
  s.handler = std::move(handler);
  if (!s.waiting || s.due < s.timer.expiry()) {
    s.timer.expires_at(s.due);  // a wait in progress completes aborted, and is ignored
    wait_for_phase(state_);
  }
}

namespace {

// Runs a handler to its end and records what it left; the connection wakes when it waits.
asio::awaitable<void> run_handler_body(std::shared_ptr<HandlerRun> run,
                                       asio::awaitable<HandlerResult> body) {
  try {
    run->value.emplace(co_await std::move(body));
  } catch (const std::exception& e) {
    run->failure = e.what();
  } catch (...) {
    run->failure = "unknown exception";
  }
  run->ended = true;
  run->wake.cancel();
}

}  // namespace

asio::awaitable<Response> run_handler(const RouteAdapter& adapter, Request request,
                                      PhaseDeadline& deadline,
                                      std::chrono::milliseconds handler_deadline) {
  constexpr std::string_view target = pipe_server_log_target;
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<HandlerRun>(ex);
  auto body = adapter(std::move(request));
  auto running = run_handler_body(run, std::move(body));
  // The spawned coroutine's cancellation state lives in `run->cancel`, and the coroutine uses it
  // after its body: a body that never waited resumes once more, through a post, after this
  // function has returned. Its completion handler therefore keeps `run` until it is done with it.
  asio::co_spawn(ex, std::move(running),
                 asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
  if (!run->ended) {
    deadline.start(handler_deadline, run);
    run->wake.expires_at(asio::steady_timer::time_point::max());
    while (!run->ended && !run->timed_out) {
      auto [ec] = co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // woken by a cancel, from the handler's end or from its deadline
    }
    deadline.end();
    // A handler cancelled at its deadline may have ended since, with the abort: still a timeout.
    if (run->timed_out) {
      log::warn(target, "Handler timeout");
      co_return text_response(408, "Handler timeout");
    }
  }
  if (run->value) {
    if (run->value->has_value()) co_return std::move(*run->value).value();
    log::error(target, "Handler error: {}", run->value->error().message());
  } else {
    log::error(target, "Handler error: task failed: {}", run->failure);
  }
  co_return text_response(500, "Internal Server Error");
}

}  // namespace tolm_quarn_service_ipc::core::server
