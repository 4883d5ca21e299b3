// The event loops of the programs: starting the root coroutine of a run, and the threads that run
// a loop.
//
//   asio::io_context loop(threads);
//   ORVI_TRY(auto extra, LoopThreads::start(loop, threads - 1));
//   start_root(loop, run(), [&](std::exception_ptr failure, result<void> outcome) {
//     ...
//     loop.stop();
//   });
//   loop.run();  // this thread is one of the loop's threads
//
// On a loop that several threads run, no coroutine and no completion handler runs on the loop's
// bare executor: each runs on a strand. Asio's parallel groups (and `||`) signal the losing
// branch's cancellation on the thread where the winner completed; without a strand, the loser's
// own completion can clear that cancellation slot on another thread while the signal is calling
// the handler in it. The root of a run is therefore started on a strand of its own, and what it
// spawns (spawn_task) gets strands nested within the root's.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/thread_start.hpp"
#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::async {

namespace asio = boost::asio;

// Starts `root` on a strand of its own over `loop`. `done` is called on that strand when the root
// has ended: `done(std::exception_ptr)` for an awaitable<void>, `done(std::exception_ptr, T)`
// otherwise (T default-constructible: it is T() when an exception escaped the root).
template <class T, class Done>
void start_root(asio::io_context& loop, asio::awaitable<T> root, Done done) {
  asio::co_spawn(asio::make_strand(loop), std::move(root), std::move(done));
}

// The text of an exception that escaped a root.
inline std::string exception_text(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Threads that run a loop beside its owner's. They keep the loop from running out of work while
// they live; the destructor stops the loop and joins them.
class LoopThreads {
 public:
  // Starts `count` threads running `loop`. When one cannot start, the loop is stopped, the threads
  // already started are joined, and the system's error is given: nothing is left running.
  static result<LoopThreads> start(asio::io_context& loop, unsigned count,
                                   const ThreadStart& start_thread = start_system_thread) {
    LoopThreads threads(loop);
    threads.threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) {
        threads.threads_.push_back(start_thread([&loop] { loop.run(); }));
      }
    } catch (const std::system_error& e) {
      return Error::msg(e.what()).context("failed to start a thread of the event loop");
    }
    return threads;
  }

  LoopThreads(LoopThreads&& other) noexcept
      : loop_(std::exchange(other.loop_, nullptr)),
        work_(std::move(other.work_)),
        threads_(std::move(other.threads_)) {}
  LoopThreads& operator=(LoopThreads&&) = delete;
  ~LoopThreads() { stop_and_join(); }

  std::size_t size() const { return threads_.size(); }

  // Stops the loop and waits for the threads to end; the destructor then does nothing more.
  void stop_and_join() {
    if (!loop_) return;
    work_.reset();
    loop_->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    loop_ = nullptr;
  }

 private:
  explicit LoopThreads(asio::io_context& loop)
      : loop_(&loop), work_(std::make_unique<WorkGuard>(loop.get_executor())) {}

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context* loop_;
  std::unique_ptr<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tolm_quarn_service_ipc::core::async
