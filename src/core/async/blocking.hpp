// Blocking work (file system calls, Windows calls that wait) run off the event loop on a pool of
// threads, awaited from a coroutine:
//
//   auto work = [path] { return read_file(path); };
//   result<Bytes> bytes = co_await run_blocking(std::move(work));
//
// Name the work first: g++ 12 destroys a lambda temporary with captures that own memory twice
// when it is made inside the co_await expression (a heap corruption seen under Wine).
//
// The process-wide pool creates a thread when work arrives and none is idle, up to 512 threads;
// beyond that work queues. A thread idle for 10 s exits. The awaiting coroutine resumes on its own
// executor. Blocking work cannot be interrupted: a coroutine aborted while it awaits such work
// resumes when the work has ended (and then sees the abort at its next co_await); an exception
// thrown by the work is rethrown in the coroutine, and so is the std::system_error of a pool that
// has no thread and can start none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/post_work.hpp"
#include "core/async/thread_start.hpp"

namespace tolm_quarn_service_ipc::core::async {

namespace asio = boost::asio;

class BlockingPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };

  // A job that the pool could not take: no thread exists and none could be started.
  struct Refused {
    std::unique_ptr<Job> job;
    std::error_code error;
  };

  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        ThreadStart start_thread = start_system_thread);
  // Waits until the queued work has run and every thread has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; starts a thread when none is idle and the limit allows. A job that no thread
  // can ever run (none exists and none can be started) is not queued: it comes back, with the
  // system's error.
  [[nodiscard]] std::optional<Refused> submit(std::unique_ptr<Job> job);

  // Queues a function; throws std::system_error when the pool refuses it.
  template <class F>
  void submit_fn(F fn) {
    struct FnJob final : Job {
      explicit FnJob(F f) : fn(std::move(f)) {}
      void run() noexcept override { fn(); }
      F fn;
    };
    if (auto refused = submit(std::make_unique<FnJob>(std::move(fn)))) {
      throw std::system_error(refused->error);
    }
  }

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;

 private:
  struct Shared;
  static void worker(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// The process-wide pool: at most 512 threads, created on first use, never destroyed.
BlockingPool& blocking_pool();

namespace detail {

// What the work gives, as it travels to the awaiting coroutine.
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One run_blocking call: the work, and the awaiting coroutine's handler with a count of its
// loop's outstanding work.
template <class Handler, class F>
struct BlockingCall final : BlockingPool::Job {
  using R = std::invoke_result_t<F&>;
  using Value = BlockingValue<R>;

  BlockingCall(Handler h, F w)
      : loop_work(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h)),
                               asio::execution::outstanding_work.tracked)),
        handler(std::move(h)),
        work(std::move(w)) {}

  void run() noexcept override {
    std::exception_ptr error;
    std::optional<Value> out;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        out.emplace();
      } else {
        out.emplace(work());
      }
    } catch (...) {
      error = std::current_exception();
    }
    complete(error, std::move(out));
  }

  // Resumes the awaiting coroutine on its own executor, never inline.
  void complete(std::exception_ptr error, std::optional<Value> out) {
    post_carrying_work(std::move(loop_work), [h = std::move(handler), error,
                                              out = std::move(out)]() mutable {
      std::move(h)(error, std::move(out));
    });
  }

  asio::any_io_executor loop_work;  // keeps the handler's loop running while the work runs
  Handler handler;
  F work;
};

}  // namespace detail

// Runs `fn` on `pool` and gives its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // The value travels in an optional: R need not be default-constructible.
  std::optional<detail::BlockingValue<R>> value = co_await asio::async_initiate<
      const asio::use_awaitable_t<>&,
      void(std::exception_ptr, std::optional<detail::BlockingValue<R>>)>(
      [&pool](auto handler, F work) {
        // This runs inside the loop's pump, after the coroutine suspended: what it threw would
        // leave the loop's run() rather than reach the coroutine. A refusal completes the call.
        using Call = detail::BlockingCall<decltype(handler), F>;
        auto call = std::make_unique<Call>(std::move(handler), std::move(work));
        if (auto refused = pool.submit(std::move(call))) {
          auto error = std::make_exception_ptr(std::system_error(refused->error));
          static_cast<Call&>(*refused->job).complete(error, std::nullopt);
        }
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// Runs `fn` on the process-wide pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(blocking_pool(), std::move(fn));
}

}  // namespace tolm_quarn_service_ipc::core::async
