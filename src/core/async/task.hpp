// Spawned tasks that can be awaited and aborted.
//
//   TaskHandle<int> task = spawn_task(executor, count_lines(pipe));
//   task.abort();                                  // from any thread
//   Joined<int> end = co_await task.join();        // end.value, or end.aborted()
//
// Each task runs on a strand of its own over the given executor, so a multi-threaded context
// never runs one task on two threads at once. Aborting is cancellation: the task's pending
// operation completes with operation_aborted, and every later co_await in it throws that error,
// until the task ends. A task never begins on its spawner's stack, and a task that has not begun
// when it is aborted never runs its body. Dropping a handle detaches the task; it runs on.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/post_work.hpp"
#include "core/async/signal.hpp"

namespace tolm_quarn_service_ipc::core::async {

enum class TaskEnd {
  Completed,  // the body returned
  Aborted,    // abort() took effect before the body returned
  Failed,     // an exception escaped the body without an abort
};

// How a task ended; Joined<T> adds its value.
struct JoinStatus {
  TaskEnd end = TaskEnd::Completed;
  std::string failure;  // the escaped exception's text when Failed

  bool completed() const { return end == TaskEnd::Completed; }
  bool aborted() const { return end == TaskEnd::Aborted; }
  bool failed() const { return end == TaskEnd::Failed; }
  // "task was aborted" or "task failed: <text>"; empty for a completed task.
  std::string error_text() const {
    switch (end) {
      case TaskEnd::Completed: return {};
      case TaskEnd::Aborted: return "task was aborted";
      case TaskEnd::Failed: return "task failed: " + failure;
    }
    return {};
  }
};

template <class T>
struct Joined : JoinStatus {
  std::optional<T> value;  // set when Completed
};

template <>
struct Joined<void> : JoinStatus {};

namespace detail {

template <class T>
struct TaskState {
  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted only on the strand
  std::atomic<bool> abort_requested{false};
  std::mutex outcome_mutex;
  std::optional<Joined<T>> outcome;  // set once, before `finished`
  OneShotSignal finished;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  // Spawning from inside the context would otherwise run the body inline, up to its first wait,
  // before spawn_task returns; a task never runs on its spawner's stack.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Joined<T> joined;
  if (state->abort_requested.load()) {
    joined.end = TaskEnd::Aborted;
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
      } else {
        joined.value.emplace(co_await std::move(body));
      }
    } catch (const std::exception& e) {
      joined.end = state->abort_requested.load() ? TaskEnd::Aborted : TaskEnd::Failed;
      joined.failure = e.what();
    } catch (...) {
      joined.end = state->abort_requested.load() ? TaskEnd::Aborted : TaskEnd::Failed;
      joined.failure = "unknown exception";
    }
  }
  {
    std::lock_guard lock(state->outcome_mutex);
    state->outcome.emplace(std::move(joined));
  }
  state->finished.set();
}

}  // namespace detail

// Owns the right to await and abort one task; move-only.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Asks the task to stop; safe from any thread, any number of times. No effect on a finished
  // task.
  void abort() {
    if (!state_) return;
    state_->abort_requested.store(true);
    detail::post_from_any_thread(state_->strand, [s = state_] {
      // Checked on the strand, where the task also finishes: once it has, the signal may no
      // longer reach a live coroutine.
      if (!s->finished.is_set()) s->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return state_ && state_->finished.is_set(); }
  explicit operator bool() const { return static_cast<bool>(state_); }

  // Waits for the end of the task and gives how it ended. The value is handed out once; a join
  // that is itself cancelled leaves it for the next join.
  asio::awaitable<Joined<T>> join() {
    auto state = state_;
    co_await state->finished.wait();
    std::lock_guard lock(state->outcome_mutex);
    Joined<T> joined = std::move(*state->outcome);
    if constexpr (!std::is_void_v<T>) state->outcome->value.reset();
    co_return joined;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` on a new strand of `executor`. Pass an awaitable whose coroutine takes its
// arguments by value: the task may outlive the caller's frame.
template <class T>
TaskHandle<T> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(executor));
  auto slot = state->cancel.slot();
  // The completion handler keeps the state, and with it the cancellation signal, alive until the
  // spawned coroutine is gone.
  asio::co_spawn(state->strand, detail::run_task<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr) {}));
  return TaskHandle<T>(std::move(state));
}

}  // namespace tolm_quarn_service_ipc::core::async
