/*
 * Set flips the flag once and drains the wait list under the lock; start_wait completes at once
 * after a set or queues with a cancel hook that cancel_wait serves.
 */
#include "core/async/signal.hpp"

#include <boost/asio/error.hpp>

namespace tolm_quarn_service_ipc::core::async {

void OneShotSignal::set() {
  std::list<detail::WaitList<>::Entry> woken;
  {
    std::lock_guard lock(state_);
    if (set_) return;
    set_ = true;
    woken = waiters_.take_all();
  }
  // Woken outside the lock, after set_ is visible, so no later wait can queue.
  for (auto& w : woken) w.completion->post({});
}

bool OneShotSignal::is_set() const {
  std::lock_guard lock(state_);
  return set_;
}

void OneShotSignal::start_wait(detail::CompletionPtr<> completion) {
  std::unique_lock lock(state_);
  if (set_) {
    lock.unlock();
    completion->post({});
    return;
  }
  waiters_.push(std::move(completion), [this](std::uint64_t id) { cancel_wait(id); });
}

void OneShotSignal::cancel_wait(std::uint64_t id) {
  detail::CompletionPtr<> c;
  {
    std::lock_guard lock(state_);
    c = waiters_.take(id);
  }
  if (c) c->post(asio::error::operation_aborted);
}

}  // namespace tolm_quarn_service_ipc::core::async
