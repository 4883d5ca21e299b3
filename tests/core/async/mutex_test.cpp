/*
 * Tests for the coroutine Mutex and its Mutexed wrapper: waiters enter in arrival order, aborted
 * waiters and holders leave without blocking the rest, the lock excludes across worker threads,
 * and the wrapper gives access to its value only through a lock. Each test spawns coroutines on an
 * io_context, lets them reach the lock's queue by posting a few times, and then checks what they
 * recorded. The shared helper takes the lock, notes who entered, and keeps the lock across one
 * more suspension, so the order recorded is the order the lock was handed over.
 */
#include "core/async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/task.hpp"

namespace tolm_quarn_service_ipc::core::async {
namespace {

using namespace std::chrono_literals;

// The guard lives until the coroutine ends, so the lock is released only after the extra post
// below, never right after the record.
asio::awaitable<void> take_and_record(Mutex& mutex, std::vector<int>& order, int who) {
  MutexGuard guard = co_await mutex.lock();
  order.push_back(who);
  // Stay a moment inside, so that the next waiter can only get in by the hand-over.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(async_mutex, waiters_enter_in_arrival_order_and_a_newcomer_queues_behind_them) {
  asio::io_context ctx;
  Mutex mutex;
  std::vector<int> order;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The test holds the lock first, so all ten spawned waiters must queue instead of entering
        // at once.
        MutexGuard guard = co_await mutex.lock();
        for (int i = 0; i < 10; ++i) {
          asio::co_spawn(ctx, take_and_record(mutex, order, i), asio::detached);
        }
        // Let all ten reach the queue.
        for (int i = 0; i < 3; ++i) co_await asio::post(ctx, asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        // The unlock hands the lock to waiter 0. The newcomer 99 is spawned only after that, so
        // the expected order checks that it cannot slip in ahead of waiters 1 to 9.
        guard.unlock();
        // Arrives while the first waiter has been handed the mutex but has not resumed yet.
        asio::co_spawn(ctx, take_and_record(mutex, order, 99), asio::detached);
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 99}));
}

TEST(async_mutex, an_aborted_waiter_leaves_the_queue_and_an_aborted_holder_releases) {
  asio::io_context ctx;
  Mutex mutex;
  std::vector<int> order;
  std::vector<JoinStatus> ends;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A holder that would keep the mutex for an hour.
        auto holder = spawn_task(ex, [](Mutex& m) -> asio::awaitable<void> {
          MutexGuard guard = co_await m.lock();
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          co_await t.async_wait(asio::use_awaitable);
        }(mutex));
        for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
        auto first = spawn_task(ex, take_and_record(mutex, order, 1));
        auto aborted = spawn_task(ex, take_and_record(mutex, order, 2));
        auto third = spawn_task(ex, take_and_record(mutex, order, 3));
        for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
        // Waiter 2 is aborted while still queued, and then the holder is aborted. When the
        // holder's guard goes, the lock must skip 2 and reach 1, and then 3.
        aborted.abort();
        holder.abort();
        ends.push_back(co_await holder.join());
        ends.push_back(co_await first.join());
        ends.push_back(co_await aborted.join());
        ends.push_back(co_await third.join());
        // Free again: taken at once.
        MutexGuard last = co_await mutex.lock();
        order.push_back(4);
      },
      asio::detached);
  ctx.run();
  // Waiter 2 never entered, and the lock was free again for the final take, recorded as 4.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_TRUE(ends[0].aborted());
  EXPECT_TRUE(ends[1].completed());
  EXPECT_TRUE(ends[2].aborted());
  EXPECT_TRUE(ends[3].completed());
}

TEST(async_mutex, excludes_across_worker_threads) {
  asio::io_context ctx;
  Mutex mutex;
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int tasks = 32;
  constexpr int rounds = 200;
  for (int t = 0; t < tasks; ++t) {
    // Each task gets its own strand, so the eight workers really run them in parallel and only the
    // mutex keeps them apart.
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            MutexGuard guard = co_await mutex.lock();
            // A second coroutine inside at once would raise `inside` above one; the split read and
            // write of `counter` would also lose increments, so the total matches 32 × 200 = 6400
            // only when every round was exclusive.
            if (inside.fetch_add(1) != 0) overlapped = true;
            long seen = counter;
            // Suspend inside: other threads run meanwhile and must stay out.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> workers;
  // No work guard: each worker's run returns once all 32 tasks have finished their rounds.
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { ctx.run(); });
  for (auto& w : workers) w.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{tasks} * rounds);
}

TEST(async_mutexed, guards_its_value) {
  asio::io_context ctx;
  Mutexed<std::optional<std::string>> cell;
  std::optional<std::string> seen;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        {
          // The inner block drops the first access before the second lock is asked for, so the
          // same coroutine does not wait on a lock it still holds.
          auto value = co_await cell.lock();
          *value = "config";
        }
        auto value = co_await cell.lock();
        seen = *value;
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(seen, "config");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
