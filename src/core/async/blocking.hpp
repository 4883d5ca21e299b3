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
// thrown by the work is rethrown in the coroutine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/post_work.hpp"

namespace tolm_quarn_service_ipc::core::async {

namespace asio = boost::asio;

class BlockingPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };

  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Waits until the queued work has run and every thread has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; starts a thread when none is idle and the limit allows. Throws
  // std::system_error only when no thread exists and none can be created.
  void submit(std::unique_ptr<Job> job);

  template <class F>
  void submit_fn(F fn) {
    struct FnJob final : Job {
      explicit FnJob(F f) : fn(std::move(f)) {}
      void run() noexcept override { fn(); }
      F fn;
    };
    submit(std::make_unique<FnJob>(std::move(fn)));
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

// Runs `fn` on `pool` and gives its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool](auto handler, F work) {
          auto ex = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
          pool.submit_fn([handler = std::move(handler), ex = std::move(ex),
                          work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            detail::post_carrying_work(std::move(ex),
                                       [handler = std::move(handler), error]() mutable {
                                         std::move(handler)(error);
                                       });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    // The value travels in an optional: R need not be default-constructible.
    std::optional<R> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
            [&pool](auto handler, F work) {
              auto ex = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
              pool.submit_fn([handler = std::move(handler), ex = std::move(ex),
                              work = std::move(work)]() mutable {
                std::exception_ptr error;
                std::optional<R> out;
                try {
                  out.emplace(work());
                } catch (...) {
                  error = std::current_exception();
                }
                detail::post_carrying_work(std::move(ex), [handler = std::move(handler), error,
                                                           out = std::move(out)]() mutable {
                  std::move(handler)(error, std::move(out));
                });
              });
            },
            asio::use_awaitable, std::move(fn));
    co_return std::move(*value);
  }
}

// Runs `fn` on the process-wide pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(blocking_pool(), std::move(fn));
}

}  // namespace tolm_quarn_service_ipc::core::async
