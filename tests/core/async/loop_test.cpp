#include "core/async/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/signal.hpp"

namespace tolm_quarn_service_ipc::core::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Two threads that act at one moment, round after round, so that the two completions they cause
// meet on the loop. They act a little after they are told to, by a delay that changes round by
// round: the awaiting coroutine has by then suspended in most rounds, its waits queued, and in
// others not yet.
class TwoHands {
 public:
  TwoHands() {
    for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { serve(i); });
  }
  ~TwoHands() {
    wait_until_free();
    quit_.store(true);
    for (auto& t : threads_) t.join();
  }

  // Has `left` and `right` done together, once both hands are free.
  void act(std::function<void()> left, std::function<void()> right) {
    wait_until_free();
    actions_[0] = std::move(left);
    actions_[1] = std::move(right);
    at_ = std::chrono::steady_clock::now() + (issued_ % 25) * 4us;
    round_.store(++issued_);
  }

  // Waits (spinning) until both hands have done what they were given: what they touched may go.
  void wait_until_free() const {
    while (done_.load() != 2 * issued_) std::this_thread::yield();
  }

 private:
  void serve(int hand) {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t round = 0;
      while ((round = round_.load()) == seen) {
        if (quit_.load()) return;
        std::this_thread::yield();
      }
      seen = round;
      arrived_.fetch_add(1);
      while (arrived_.load() < 2 * round) std::this_thread::yield();
      while (std::chrono::steady_clock::now() < at_) {
      }
      actions_[hand]();
      done_.fetch_add(1);
    }
  }

  std::function<void()> actions_[2];
  std::chrono::steady_clock::time_point at_;
  std::uint64_t issued_ = 0;  // the acting side's own count
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::uint64_t> arrived_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> quit_{false};
  std::thread threads_[2];
};

asio::awaitable<void> take_lock(Mutex& mutex) { MutexGuard guard = co_await mutex.lock(); }
asio::awaitable<void> take_permit(Semaphore& semaphore) {
  SemaphorePermit permit = co_await semaphore.acquire();
}
asio::awaitable<void> wait_for(OneShotSignal& signal) { co_await signal.wait(); }

// `||` of two signals that are set at once from two threads.
asio::awaitable<void> either_of_two_signals(TwoHands& hands, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto a = std::make_shared<OneShotSignal>();
    auto b = std::make_shared<OneShotSignal>();
    hands.act([a] { a->set(); }, [b] { b->set(); });
    auto either = a->wait() || b->wait();
    co_await std::move(either);
  }
  hands.wait_until_free();
}

// A parallel group of the project's waiters and a timer, two of which complete at once.
asio::awaitable<void> first_of_a_group(TwoHands& hands, int rounds) {
  const auto ex = co_await asio::this_coro::executor;
  for (int r = 0; r < rounds; ++r) {
    Mutex mutex;
    Semaphore semaphore(1);
    OneShotSignal signal;
    asio::steady_timer timer(ex, 1h);
    MutexGuard held = co_await mutex.lock();
    SemaphorePermit permit = co_await semaphore.acquire();
    switch (r % 3) {
      case 0:
        hands.act([&] { signal.set(); }, [&] { held.unlock(); });
        break;
      case 1:
        hands.act([&] { held.unlock(); }, [&] { permit.release(); });
        break;
      default:
        timer.expires_after(0ms);
        hands.act([&] { permit.release(); }, [&] { signal.set(); });
        break;
    }
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, wait_for(signal), asio::deferred),
        asio::co_spawn(ex, take_lock(mutex), asio::deferred),
        asio::co_spawn(ex, take_permit(semaphore), asio::deferred),
        timer.async_wait(asio::deferred));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    hands.wait_until_free();  // before the waiters they touched go
  }
}

// A root on a loop of four threads whose awaited completions meet, round after round: the
// losing branch's cancellation and its own completion must never run at once.
TEST(start_root, completions_that_meet_on_four_threads) {
  asio::io_context loop(4);
  auto threads = LoopThreads::start(loop, 3);
  ASSERT_TRUE(threads) << threads.error().chain();
  TwoHands hands;
  std::promise<std::exception_ptr> ended;
  auto rounds = [&hands]() -> asio::awaitable<void> {
    co_await either_of_two_signals(hands, 2000);
    co_await first_of_a_group(hands, 2000);
  };
  start_root(loop, rounds(), [&ended](std::exception_ptr escaped) { ended.set_value(escaped); });
  auto end = ended.get_future();
  // The loop's threads run it; this one only waits.
  ASSERT_EQ(end.wait_for(300s), std::future_status::ready);
  EXPECT_FALSE(end.get());
  threads->stop_and_join();
}

TEST(start_root, calls_done_on_the_roots_strand_with_what_escaped) {
  asio::io_context loop;
  std::exception_ptr escaped;
  int value = 0;
  bool on_strand = false;
  start_root(loop, []() -> asio::awaitable<int> { co_return 7; }(),
             [&](std::exception_ptr e, int v) {
               escaped = e;
               value = v;
             });
  auto failing = []() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("broken");
  };
  std::string text;
  start_root(loop, failing(), [&](std::exception_ptr e) { text = exception_text(e); });
  auto where = []() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    co_return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
  };
  start_root(loop, where(), [&](std::exception_ptr, bool strand) { on_strand = strand; });
  loop.run();
  EXPECT_FALSE(escaped);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(text, "broken");
  EXPECT_TRUE(on_strand);
}

// Starts the first `allowed` threads and refuses the others as the system does.
struct RefusingStart {
  int allowed = 0;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  std::thread operator()(std::function<void()> body) const {
    if (started->load() >= allowed) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    started->fetch_add(1);
    return std::thread([body = std::move(body), ended = ended] {
      body();
      ended->fetch_add(1);
    });
  }
};

// A runtime whose second thread cannot start fails its creation: the first thread is stopped
// and joined, and the process goes on.
TEST(loop_threads, a_thread_that_cannot_start_fails_the_start_and_leaves_nothing_running) {
  asio::io_context loop;
  RefusingStart start{1};
  auto threads = LoopThreads::start(loop, 4, start);
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().message(), "failed to start a thread of the event loop");
  EXPECT_EQ(start.started->load(), 1);
  EXPECT_EQ(start.ended->load(), 1);
  EXPECT_TRUE(loop.stopped());
}

TEST(loop_threads, run_the_loop_until_stopped_and_joined) {
  asio::io_context loop;
  RefusingStart start{3};
  auto threads = LoopThreads::start(loop, 3, start);
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->size(), 3u);
  // No work of its own: the threads keep the loop running anyway.
  std::promise<std::thread::id> ran_on;
  start_root(loop, []() -> asio::awaitable<void> { co_return; }(),
             [&](std::exception_ptr) { ran_on.set_value(std::this_thread::get_id()); });
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(60s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_EQ(start.ended->load(), 0);
  threads->stop_and_join();
  EXPECT_EQ(start.ended->load(), 3);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
