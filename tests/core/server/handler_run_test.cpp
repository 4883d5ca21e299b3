#include "core/server/handler_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/task.hpp"
#include "core/server/envelope.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A wait that no cancellation reaches, as blocking work on another thread is.
asio::awaitable<void> sleep_uninterrupted(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                         asio::use_awaitable));
}

// Generous: a handler's first exception in a process can take long under the sanitizers.
constexpr std::chrono::milliseconds handler_deadline = 1s;

// The kinds of handler a connection meets, and what the connection must answer for each.
enum class Kind { AtOnce, Waits, Fails, FailsAtOnce, Throws, Overdue, OverdueUninterrupted };

struct Case {
  Kind kind;
  std::uint16_t status;
  std::string body;
};

const std::vector<Case> cases = {
    {Kind::AtOnce, 200, "at once"},
    {Kind::Waits, 200, "after a wait"},
    {Kind::Fails, 500, "Internal Server Error"},
    {Kind::FailsAtOnce, 500, "Internal Server Error"},
    {Kind::Throws, 500, "Internal Server Error"},
    {Kind::Overdue, 408, "Handler timeout"},
    {Kind::OverdueUninterrupted, 408, "Handler timeout"},
};

// Counts handlers that are still running, so that a test ends only after all have.
struct Running {
  std::atomic<int> count{0};
};

// Takes its arguments by value: an overdue handler runs on after its adapter has gone.
asio::awaitable<HandlerResult> handle(Kind kind, std::shared_ptr<Running> running) {
  ++running->count;
  struct Leave {
    std::shared_ptr<Running> running;
    ~Leave() { --running->count; }
  } leave{running};
  switch (kind) {
    case Kind::AtOnce: co_return text_response(200, "at once");
    case Kind::Waits: co_await sleep_for(1ms); co_return text_response(200, "after a wait");
    case Kind::Fails: co_await sleep_for(1ms); co_return ServerError::io("disk on fire");
    case Kind::FailsAtOnce: co_return ServerError::io("disk on fire");
    case Kind::Throws: co_await sleep_for(1ms); throw std::runtime_error("handler threw");
    case Kind::Overdue: co_await sleep_for(1h); co_return text_response(200, "too late");
    case Kind::OverdueUninterrupted:
      co_await sleep_uninterrupted(handler_deadline + 1s);
      co_return text_response(200, "too late");
  }
  co_return text_response(200, "unknown kind");
}

RouteAdapter adapter_for(Kind kind, std::shared_ptr<Running> running) {
  return [kind, running](Request) { return handle(kind, running); };
}

struct Outcome {
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::atomic<int> closed{0};
  std::string first_wrong;  // written by the first wrong answer only
};

// One connection: `rounds` requests through every kind of handler, each answered in turn, as the
// server's connection loop runs them (on the connection's strand, one phase deadline for all).
asio::awaitable<void> connection(std::shared_ptr<Running> running, std::shared_ptr<Outcome> out,
                                 int rounds) {
  auto ex = co_await asio::this_coro::executor;
  PhaseDeadline deadline(ex, [out] { ++out->closed; });
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      const RouteAdapter adapter = adapter_for(c.kind, running);
      auto handling = run_handler(adapter, Request{}, deadline, handler_deadline);
      Response reply = co_await std::move(handling);
      if (reply.status != c.status || reply.body != c.body) {
        if (out->wrong++ == 0) {
          out->first_wrong = std::to_string(static_cast<int>(c.kind)) + ": " +
                             std::to_string(reply.status) + " " + reply.body;
        }
      }
      ++out->answered;
    }
  }
}

// Serves `connections` connections at once on `threads` threads, each a task of its own spawned
// from one serving task, as the server spawns them; waits until every handler, overdue ones
// included, has ended.
void serve(int threads, int connections, int rounds) {
  asio::io_context ctx(threads);
  auto running = std::make_shared<Running>();
  auto out = std::make_shared<Outcome>();
  std::vector<async::TaskHandle<void>> tasks;
  auto spawner = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < connections; ++i) {
      tasks.push_back(async::spawn_task(ex, connection(running, out, rounds)));
    }
  };
  auto parent = async::spawn_task(ctx.get_executor(), spawner());
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& w : workers) w.join();

  for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(out->wrong.load(), 0) << out->first_wrong;
  EXPECT_EQ(out->answered.load(), connections * rounds * static_cast<int>(cases.size()));
  EXPECT_EQ(running->count.load(), 0);
  EXPECT_EQ(out->closed.load(), 0);  // a handler's deadline never closes the stream
}

TEST(handler_run, every_kind_of_handler_is_answered_on_one_thread) { serve(1, 8, 3); }

TEST(handler_run, every_kind_of_handler_is_answered_on_several_threads) { serve(4, 32, 3); }

// The 408 goes out at the deadline, while a handler that no cancellation reaches still runs; the
// handler's end later must find nothing of the connection's gone.
TEST(handler_run, an_overdue_handler_is_answered_before_it_ends) {
  asio::io_context ctx;
  auto running = std::make_shared<Running>();
  std::uint16_t status = 0;
  int still_running = -1;
  auto answer = [&]() -> asio::awaitable<void> {
    PhaseDeadline deadline(co_await asio::this_coro::executor, [] {});
    const RouteAdapter adapter = adapter_for(Kind::OverdueUninterrupted, running);
    auto handling = run_handler(adapter, Request{}, deadline, handler_deadline);
    Response reply = co_await std::move(handling);
    status = reply.status;
    still_running = running->count.load();
  };
  auto task = async::spawn_task(ctx.get_executor(), answer());
  ctx.run();
  EXPECT_EQ(status, 408);
  EXPECT_EQ(still_running, 1);
  EXPECT_EQ(running->count.load(), 0);
}

// A read or a write whose deadline passes has its stream closed; one that ends in time does not.
TEST(handler_run, a_read_or_write_past_its_deadline_closes_the_stream) {
  asio::io_context ctx;
  int closed = 0;
  bool late = false;
  bool in_time = true;
  auto phases = [&]() -> asio::awaitable<void> {
    PhaseDeadline deadline(co_await asio::this_coro::executor, [&closed] { ++closed; });
    deadline.start(1h);
    co_await sleep_for(5ms);
    in_time = deadline.end();
    deadline.start(5ms);
    co_await sleep_for(50ms);
    late = deadline.end();
    // A later phase starts afresh: a deadline that has passed before does not count for it.
    deadline.start(1h);
    in_time = in_time || deadline.end();
  };
  auto task = async::spawn_task(ctx.get_executor(), phases());
  ctx.run();
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(late);
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
