// A one-shot signal: set once, awaited by any number of coroutines on any threads. A wait that
// begins after the set completes at once, so a wake-up is never lost between a check and a wait.
// Typically shared (std::shared_ptr) between the side that sets it and the sides that wait.
#pragma once

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tolm_quarn_service_ipc::core::async {

class OneShotSignal {
 public:
  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  // Wakes every waiter, now and later. Later calls do nothing.
  void set();
  bool is_set() const;

  // Suspends until the signal is set. A cancelled wait throws boost::system::system_error with
  // operation_aborted; the signal must outlive its waiters.
  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this](auto handler) { start_wait(detail::make_completion<>(std::move(handler))); },
        asio::use_awaitable);
  }

 private:
  void start_wait(detail::CompletionPtr<> completion);
  void cancel_wait(std::uint64_t id);

  mutable std::mutex state_;  // guards the two fields below
  bool set_ = false;
  detail::WaitList<> waiters_;
};

}  // namespace tolm_quarn_service_ipc::core::async
