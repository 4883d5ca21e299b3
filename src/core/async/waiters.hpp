// The queue of suspended awaiters behind Mutex and OneShotSignal. A waiter is a type-erased
// completion: the awaiting coroutine's handler, its cancellation slot and a work-tracking copy of
// its executor. The owner of the queue keeps it under its own std::mutex.
//
// Completions are always posted to the waiter's executor, never run inline: the thread that
// wakes a waiter (an unlock, a set) may be any thread, and the woken coroutine must resume on its
// own executor. The cancellation slot is cleared on that executor too, right before the handler
// runs, because a slot may only be touched from the executor of the operation that owns it; and
// the waiter's count of outstanding work travels with the posted handler and ends there.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/post_work.hpp"

namespace tolm_quarn_service_ipc::core::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

template <class... Args>
struct Completion {
  virtual ~Completion() = default;
  // Posts the handler with these arguments; called at most once.
  virtual void post(error_code ec, Args... args) = 0;
  asio::cancellation_slot slot;
};

template <class Handler, class... Args>
struct CompletionFor final : Completion<Args...> {
  explicit CompletionFor(Handler h)
      : work(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h)),
                          asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {
    this->slot = asio::get_associated_cancellation_slot(handler);
  }

  void post(error_code ec, Args... args) override {
    post_carrying_work(std::move(work), [h = std::move(handler), slot = this->slot, ec,
                                         ... args = std::move(args)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(args)...);
    });
  }

  asio::any_io_executor work;  // keeps the handler's context running while it waits
  Handler handler;
};

template <class... Args>
using CompletionPtr = std::unique_ptr<Completion<Args...>>;

template <class... Args, class Handler>
CompletionPtr<Args...> make_completion(Handler handler) {
  return std::make_unique<CompletionFor<Handler, Args...>>(std::move(handler));
}

// Not thread-safe by itself: the owner holds its lock around every call.
template <class... Args>
class WaitList {
 public:
  struct Entry {
    std::uint64_t id = 0;
    CompletionPtr<Args...> completion;
  };

  // Queues a waiter at the back. `on_cancel(id)` is installed in its cancellation slot when it
  // has one; it runs on the waiter's executor.
  template <class OnCancel>
  void push(CompletionPtr<Args...> completion, OnCancel on_cancel) {
    const std::uint64_t id = ++last_id_;
    if (completion->slot.is_connected()) {
      completion->slot.assign([on_cancel = std::move(on_cancel), id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) on_cancel(id);
      });
    }
    entries_.push_back(Entry{id, std::move(completion)});
  }

  bool empty() const { return entries_.empty(); }

  CompletionPtr<Args...> pop_front() {
    CompletionPtr<Args...> c = std::move(entries_.front().completion);
    entries_.pop_front();
    return c;
  }

  // Takes out the waiter with this id; null when it has already left the queue.
  CompletionPtr<Args...> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        CompletionPtr<Args...> c = std::move(it->completion);
        entries_.erase(it);
        return c;
      }
    }
    return nullptr;
  }

  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  std::list<Entry> entries_;
  std::uint64_t last_id_ = 0;
};

}  // namespace detail
}  // namespace tolm_quarn_service_ipc::core::async
