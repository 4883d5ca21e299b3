/*
 * Tests for OneShotSignal: setting it wakes every current waiter, later waiters pass straight
 * through, a cancelled wait leaves nothing behind, and a set racing with waiters that are just
 * arriving on other threads loses no wake-up. The waiters are coroutines spawned on an io_context;
 * the tests drive the context with poll or run and check counters of woken waiters.
 */
#include "core/async/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/task.hpp"

namespace tolm_quarn_service_ipc::core::async {
namespace {

using namespace std::chrono_literals;

TEST(one_shot_signal, wakes_every_waiter_and_lets_later_ones_pass) {
  asio::io_context ctx;
  OneShotSignal signal;
  int woken = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await signal.wait();
          ++woken;
        },
        asio::detached);
  }
  // poll runs the five waiters until they suspend and returns without blocking; once it has run
  // out of work the context counts as stopped, so restart is needed before each further poll or
  // run.
  ctx.poll();
  EXPECT_EQ(woken, 0);
  signal.set();
  // A second set changes nothing: still five wake-ups, not ten.
  signal.set();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woken, 5);
  EXPECT_TRUE(signal.is_set());

  // Spawned after the set, this waiter must pass without suspending.
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { co_await signal.wait(); ++woken; }, asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woken, 6);
}

TEST(one_shot_signal, a_cancelled_wait_is_aborted_and_forgotten) {
  asio::io_context ctx;
  auto signal = std::make_shared<OneShotSignal>();
  std::optional<JoinStatus> end;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto task = spawn_task(co_await asio::this_coro::executor,
                               [](std::shared_ptr<OneShotSignal> s) -> asio::awaitable<void> {
                                 co_await s->wait();
                               }(signal));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        task.abort();
        end = co_await task.join();
      },
      asio::detached);
  ctx.run();  // returns: the aborted waiter holds no work
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->aborted());
  signal->set();  // nobody left to wake
  ctx.restart();
  // Zero handlers ran: the set found no waiter left to schedule.
  EXPECT_EQ(ctx.poll(), 0u);
}

// The set races with waiters that are just arriving on other threads; every waiter must wake.
TEST(one_shot_signal, loses_no_wake_up_when_set_races_with_waiters) {
  asio::io_context ctx;
  // The work guard keeps the eight workers inside run while rounds are spawned and between rounds.
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { ctx.run(); });

  constexpr int rounds = 300;
  constexpr int waiters = 6;
  std::atomic<int> woken{0};
  for (int r = 0; r < rounds; ++r) {
    auto signal = std::make_shared<OneShotSignal>();
    for (int w = 0; w < waiters; ++w) {
      asio::co_spawn(
          asio::make_strand(ctx),
          [signal, &woken]() -> asio::awaitable<void> {
            co_await signal->wait();
            woken.fetch_add(1);
          },
          asio::detached);
    }
    // Set right after spawning, while most of this round's waiters are still arriving.
    signal->set();
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polling against a deadline makes a lost wake-up fail the test after 30 seconds rather than
  // hang it.
  while (woken.load() < rounds * waiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(woken.load(), rounds * waiters);
  // Dropping the guard and stopping the context lets each worker's run return so the workers can
  // be joined.
  work.reset();
  ctx.stop();
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
