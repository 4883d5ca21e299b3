/*
 * Tests for spawn_task and its TaskHandle: join gives a task's value, its failure or its abort, an
 * abort sent before the task starts or while it is busy still ends it, and aborts sent from a
 * thread outside the context reach tasks running on many workers. Small coroutines sleep on steady
 * timers, return a value, throw, or set a flag, and each test aborts some of them and then joins
 * them all, checking what each join reports.
 */
#include "core/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolm_quarn_service_ipc::core::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> answer_after(std::chrono::steady_clock::duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

// The failure comes after a wait, so the task has already started and suspended once when it
// throws.
asio::awaitable<int> fail_with(std::string text) {
  co_await sleep_for(1ms);
  throw std::runtime_error(text);
}

// Sets the flag without suspending, so the flag stays false only if the task never began.
asio::awaitable<void> mark(std::atomic<bool>& ran) {
  ran = true;
  co_return;
}

// Runs `body` on a fresh single-threaded context to its end.
template <class F>
void run(F body) {
  // run returns once the body and every task it spawned have ended.
  asio::io_context ctx;
  asio::co_spawn(ctx, body(ctx.get_executor()), asio::detached);
  ctx.run();
}

TEST(task_handle, join_gives_the_value_the_failure_or_the_abort) {
  std::atomic<bool> never_ran{false};
  Joined<int> value, failed, slept, late_abort;
  Joined<void> before_start;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = spawn_task(ex, answer_after(1ms, 42));
    auto b = spawn_task(ex, fail_with("disk on fire"));
    auto c = spawn_task(ex, answer_after(1h, 7));
    auto d = spawn_task(ex, mark(never_ran));
    d.abort();  // before it had a chance to begin, though spawned from inside the context
    // After 5 ms, task a (1 ms) has completed and b has failed, while c still sleeps for an hour.
    co_await sleep_for(5ms);
    c.abort();
    // A repeated abort is harmless: c still ends as one plain abort.
    c.abort();
    value = co_await a.join();
    a.abort();  // after the end: changes nothing
    late_abort = co_await a.join();
    failed = co_await b.join();
    slept = co_await c.join();
    before_start = co_await d.join();
  });
  ASSERT_TRUE(value.completed());
  EXPECT_EQ(value.value, 42);
  EXPECT_TRUE(late_abort.completed());
  EXPECT_TRUE(failed.failed());
  // The join wraps the exception's text after the prefix "task failed: ".
  EXPECT_EQ(failed.error_text(), "task failed: disk on fire");
  EXPECT_FALSE(failed.value);
  EXPECT_TRUE(slept.aborted());
  EXPECT_EQ(slept.error_text(), "task was aborted");
  EXPECT_TRUE(before_start.aborted());
  EXPECT_FALSE(never_ran);
}

// An abort that arrives while the task is busy (not waiting) is not lost: it takes effect at the
// task's next wait.
TEST(task_handle, an_abort_during_work_stops_the_task_at_its_next_wait) {
  std::atomic<bool> started{false}, release{false}, passed_second_wait{false};
  asio::io_context ctx;
  auto body = [&]() -> asio::awaitable<void> {
    started = true;
    while (!release) std::this_thread::yield();  // busy, not waiting on anything
    // Long enough that only the abort can end it early; a lost abort fails after 10 s.
    co_await sleep_for(10s);
    passed_second_wait = true;
  };
  auto task = spawn_task(ctx.get_executor(), body());
  std::thread worker([&] { ctx.run(); });
  while (!started) std::this_thread::yield();
  // The abort arrives while the body spins on the worker thread, before it has reached any wait.
  task.abort();
  release = true;
  // The join returns quickly only if the pending abort cut the ten-second sleep short at the
  // task's first wait.
  worker.join();
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(passed_second_wait);
  Joined<void> end;
  // The context ran out of work and stopped, so it must be restarted before the joining coroutine
  // can run on it.
  ctx.restart();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { end = co_await task.join(); },
                 asio::detached);
  ctx.run();
  EXPECT_TRUE(end.aborted());
}

TEST(task_handle, aborts_from_a_foreign_thread_reach_tasks_on_many_workers) {
  asio::io_context ctx;
  constexpr int count = 200;
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < count; ++i) {
    // Even-numbered tasks finish after 1 ms, odd-numbered ones would sleep an hour, so the aborts
    // below should end exactly the odd half.
    tasks.push_back(spawn_task(ctx.get_executor(), answer_after(i % 2 ? 1h : 1ms, i)));
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { ctx.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < count; i += 2) {
    // Waiting for every even task to finish first makes their ends completions and not aborts.
    while (!tasks[i].is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Aborting tasks that have already finished does not change their result.
  for (auto& t : tasks) t.abort();
  for (auto& w : workers) w.join();  // run() returns: every task has ended

  int completed = 0, aborted = 0;
  // The joins run on a context of their own, since the workers have left ctx.
  asio::io_context joiner;
  asio::co_spawn(
      joiner,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          Joined<int> end = co_await tasks[i].join();
          if (end.completed() && end.value == i) ++completed;
          if (end.aborted()) ++aborted;
        }
      },
      asio::detached);
  joiner.run();
  // 200 tasks: 100 aborted sleepers and 100 completions that each carry their own index.
  EXPECT_EQ(aborted, count / 2);
  EXPECT_EQ(completed, count / 2);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
