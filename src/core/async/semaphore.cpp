#include "core/async/semaphore.hpp"

#include <boost/asio/error.hpp>

namespace tolm_quarn_service_ipc::core::async {

void SemaphorePermit::release() noexcept {
  if (Semaphore* s = std::exchange(semaphore_, nullptr)) s->give_back();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_);
  return available_;
}

void Semaphore::start_acquire(detail::CompletionPtr<SemaphorePermit> completion) {
  std::unique_lock lock(state_);
  // Only when nobody waits: a free permit never lets a newcomer pass a waiter.
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    lock.unlock();
    completion->post({}, SemaphorePermit(this));
    return;
  }
  waiters_.push(std::move(completion), [this](std::uint64_t id) { cancel_wait(id); });
}

void Semaphore::cancel_wait(std::uint64_t id) {
  detail::CompletionPtr<SemaphorePermit> c;
  {
    std::lock_guard lock(state_);
    c = waiters_.take(id);
  }
  // Null: already handed a permit; it is returned when the permit inside the completion goes.
  if (c) c->post(asio::error::operation_aborted, SemaphorePermit());
}

void Semaphore::give_back() noexcept {
  std::unique_lock lock(state_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  detail::CompletionPtr<SemaphorePermit> next = waiters_.pop_front();
  lock.unlock();
  next->post({}, SemaphorePermit(this));
}

}  // namespace tolm_quarn_service_ipc::core::async
