#include "core/async/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/loop.hpp"
#include "core/error.hpp"
#include "support/start_gate.hpp"

namespace tolm_quarn_service_ipc::core::async {
namespace {

using namespace std::chrono_literals;

TEST(run_blocking, gives_the_result_and_resumes_on_the_callers_thread) {
  asio::io_context ctx;  // run on this thread only
  const auto caller = std::this_thread::get_id();
  std::thread::id worked_on, resumed_on;
  std::optional<result<std::string>> got;
  std::string thrown;
  bool void_done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // result<T> has no default value: it travels as it is.
        got = co_await run_blocking([&]() -> result<std::string> {
          worked_on = std::this_thread::get_id();
          std::this_thread::sleep_for(20ms);
          return std::string("read");
        });
        resumed_on = std::this_thread::get_id();
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("no such file"); });
        } catch (const std::runtime_error& e) {
          thrown = e.what();
        }
        co_await run_blocking([&] { void_done = true; });
      },
      asio::detached);
  ctx.run();  // the pending work keeps run() from returning early
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "read");
  EXPECT_NE(worked_on, caller);
  EXPECT_EQ(resumed_on, caller);
  EXPECT_EQ(thrown, "no such file");
  EXPECT_TRUE(void_done);
}

// Work whose last copy, when destroyed, waits for `release`: the pool thread that ran it is still
// inside the job while the loop goes on.
struct Lingering {
  std::shared_future<void> release;
  bool live = true;

  explicit Lingering(std::shared_future<void> r) : release(std::move(r)) {}
  Lingering(Lingering&& other) noexcept : release(other.release) { other.live = false; }
  Lingering& operator=(Lingering&&) = delete;
  ~Lingering() {
    if (live) release.wait();
  }
  void operator()() const {}
};

// A loop that is stopped and destroyed once the awaiting coroutine is done (as a runtime that
// blocks on one call does) must not wait for the pool thread to leave the job: the job holds no
// count of the loop's work after posting the completion. Held, destroying the loop would wait for
// the count to end, and its end after the stop would wake nothing.
TEST(run_blocking, a_loop_stopped_after_the_completion_is_destroyed_at_once) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> loop_gone;
  auto gone = loop_gone.get_future();
  std::thread loop([&] {
    {
      asio::io_context ctx;
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            Lingering work(released);
            co_await run_blocking(pool, std::move(work));
            ctx.stop();
          },
          asio::detached);
      ctx.run();
    }
    loop_gone.set_value();
  });
  const bool destroyed = gone.wait_for(10s) == std::future_status::ready;
  release.set_value();
  if (destroyed) {
    loop.join();
  } else {
    loop.detach();  // stuck for good in the loop's destructor
  }
  EXPECT_TRUE(destroyed) << "the loop's destructor waited for the pool thread's job";
}

std::thread refuse_every_start(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A pool that can start no thread: the awaiting coroutine gets the system's error as from the
// work itself, on a loop of one thread and of several, and nothing leaves the loop's run().
TEST(run_blocking, a_pool_that_cannot_start_a_thread_fails_the_call) {
  BlockingPool pool(4, 10s, refuse_every_start);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    asio::io_context loop(threads);
    auto extra = LoopThreads::start(loop, static_cast<unsigned>(threads - 1));
    ASSERT_TRUE(extra);
    std::vector<std::string> seen;
    auto calls = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        try {
          if (i == 0) {
            co_await run_blocking(pool, [] { return 1; });
          } else {
            co_await run_blocking(pool, [] {});
          }
          seen.push_back("returned");
        } catch (const std::system_error& e) {
          seen.push_back(e.code() == std::errc::resource_unavailable_try_again ? "refused"
                                                                                : e.what());
        }
      }
    };
    start_root(loop, calls(), [&loop](std::exception_ptr) { loop.stop(); });
    EXPECT_NO_THROW(loop.run());
    extra->stop_and_join();
    EXPECT_EQ(seen, (std::vector<std::string>{"refused", "refused"}));
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

// 64 jobs that can only finish together: the pool must grow past the processor count.
TEST(blocking_pool, grows_on_demand_and_stops_at_its_limit) {
  {
    BlockingPool pool(512);
    test_support::StartGate all_in(64);
    std::atomic<int> done{0};
    for (int i = 0; i < 64; ++i) {
      pool.submit_fn([&] {
        all_in.arrive_and_wait();
        done.fetch_add(1);
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.load() < 64 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(done.load(), 64);
    EXPECT_GE(pool.thread_count(), 64u);
  }
  std::atomic<int> running{0}, most{0}, done{0};
  {
    BlockingPool pool(4);
    for (int i = 0; i < 16; ++i) {
      pool.submit_fn([&] {
        int now = running.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(10ms);
        running.fetch_sub(1);
        done.fetch_add(1);
      });
    }
    EXPECT_LE(pool.thread_count(), 4u);
  }  // the destructor waits for the queued jobs
  EXPECT_EQ(done.load(), 16);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2);
}

TEST(blocking_pool, idle_threads_exit) {
  BlockingPool pool(8, 50ms);
  asio::io_context ctx;
  int sum = 0;
  for (int i = 1; i <= 8; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&, i]() -> asio::awaitable<void> {
          int v = co_await run_blocking(pool, [i] {
            std::this_thread::sleep_for(5ms);
            return i;
          });
          sum += v;  // strands of one context run on this one thread
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(sum, 36);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
