/*
 * Tests for the counting Semaphore: permits go to queued waiters in arrival order, a dropped
 * permit goes to the oldest waiter before it raises the count, and an aborted waiter leaves the
 * queue without using up a permit. The takers record who got a permit and park it in a shared
 * vector, so the test decides when each permit goes back by erasing or clearing that vector.
 * Between steps the test yields a few times on the single-threaded context so the woken takers can
 * run.
 */
#include "core/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/task.hpp"

namespace tolm_quarn_service_ipc::core::async {
namespace {

// Three posts give the other coroutines enough turns to reach their wait or to get past it.
asio::awaitable<void> yield_a_few() {
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> take(Semaphore& s, std::vector<int>& order, std::vector<SemaphorePermit>& kept,
                           int who) {
  SemaphorePermit p = co_await s.acquire();
  order.push_back(who);
  // The permit is kept in the vector and not dropped, so it is held until the test erases or
  // clears it.
  kept.push_back(std::move(p));
}

TEST(async_semaphore, permits_go_to_waiters_in_arrival_order_and_return_when_dropped) {
  asio::io_context ctx;
  Semaphore sem(2);
  std::vector<int> order;
  std::vector<SemaphorePermit> kept;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // With two permits, takers 0 and 1 get one each and takers 2, 3 and 4 queue in that order.
        for (int i = 0; i < 5; ++i) asio::co_spawn(ctx, take(sem, order, kept, i), asio::detached);
        co_await yield_a_few();
        EXPECT_EQ(order, (std::vector<int>{0, 1}));
        EXPECT_EQ(sem.available(), 0u);
        // One permit back: the first waiter gets it, not a newcomer that asks at the same time.
        SemaphorePermit returned = std::move(kept.front());
        kept.erase(kept.begin());
        // The released permit goes to queued taker 2, and 99, spawned right after, queues behind 3
        // and 4.
        returned.release();
        asio::co_spawn(ctx, take(sem, order, kept, 99), asio::detached);
        co_await yield_a_few();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        kept.clear();  // every permit back: the waiters in order, then the count
        co_await yield_a_few();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        // This drops the permits of 3 and 4: one goes to 99, the other back to the count.
        kept.clear();
        co_await yield_a_few();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
        kept.clear();
        co_await yield_a_few();
        // After 99's permit is dropped, both permits are back in the count.
        EXPECT_EQ(sem.available(), 2u);
      },
      asio::detached);
  ctx.run();
}

TEST(async_semaphore, an_aborted_waiter_leaves_the_queue_without_taking_a_permit) {
  asio::io_context ctx;
  Semaphore sem(1);
  std::vector<int> order;
  std::vector<SemaphorePermit> kept;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The test holds the only permit, so taker 1 and then taker 2 queue.
        SemaphorePermit held = co_await sem.acquire();
        auto waiter = spawn_task(ctx.get_executor(), take(sem, order, kept, 1));
        asio::co_spawn(ctx, take(sem, order, kept, 2), asio::detached);
        co_await yield_a_few();
        waiter.abort();
        auto end = co_await waiter.join();
        EXPECT_TRUE(end.aborted());
        // Taker 1 has been aborted, so the permit goes straight to taker 2.
        held.release();
        co_await yield_a_few();
        EXPECT_EQ(order, (std::vector<int>{2}));
        kept.clear();
        co_await yield_a_few();
        // Once taker 2's permit is dropped the count is back at one: the aborted waiter took none.
        EXPECT_EQ(sem.available(), 1u);
      },
      asio::detached);
  ctx.run();
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
