#include "core/async/mutex.hpp"

#include <boost/asio/error.hpp>

namespace tolm_quarn_service_ipc::core::async {

void MutexGuard::unlock() noexcept {
  if (Mutex* m = std::exchange(mutex_, nullptr)) m->release();
}

bool Mutex::has_waiters() {
  std::lock_guard lock(state_);
  return !waiters_.empty();
}

void Mutex::start_lock(detail::CompletionPtr<MutexGuard> completion) {
  std::unique_lock lock(state_);
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    // Posted like every other completion, so that the caller resumes on its own executor.
    completion->post({}, MutexGuard(this));
    return;
  }
  waiters_.push(std::move(completion), [this](std::uint64_t id) { cancel_wait(id); });
}

void Mutex::cancel_wait(std::uint64_t id) {
  detail::CompletionPtr<MutexGuard> c;
  {
    std::lock_guard lock(state_);
    c = waiters_.take(id);
  }
  // Null: already handed the mutex; the guard is on its way and releases it when dropped.
  if (c) c->post(asio::error::operation_aborted, MutexGuard());
}

void Mutex::release() noexcept {
  std::unique_lock lock(state_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand-over: the mutex stays locked and now belongs to the first waiter. Should its completion
  // never run (its context destroyed), the guard inside it is destroyed and unlocks again.
  detail::CompletionPtr<MutexGuard> next = waiters_.pop_front();
  lock.unlock();
  next->post({}, MutexGuard(this));
}

}  // namespace tolm_quarn_service_ipc::core::async
