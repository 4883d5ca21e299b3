// A fair asynchronous counting semaphore for coroutines, the counting sibling of Mutex: waiters
// get permits in the order in which they asked, and a returned permit goes straight to the first
// waiter, so no late arrival overtakes one.
//
//   SemaphorePermit permit = co_await semaphore.acquire();   // returned when the permit goes
//
// A waiter whose coroutine is cancelled leaves the queue; its co_await throws
// boost::system::system_error with operation_aborted. The semaphore must outlive its permits and
// its waiters (share it through std::shared_ptr when permits travel to other tasks).
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tolm_quarn_service_ipc::core::async {

class Semaphore;

// One permit of a Semaphore; move-only. An empty permit holds nothing.
class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  void release() noexcept;
  explicit operator bool() const noexcept { return semaphore_ != nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* s) noexcept : semaphore_(s) {}
  Semaphore* semaphore_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Suspends until a permit is this caller's.
  asio::awaitable<SemaphorePermit> acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(error_code, SemaphorePermit)>(
        [this](auto handler) {
          start_acquire(detail::make_completion<SemaphorePermit>(std::move(handler)));
        },
        asio::use_awaitable);
  }

  // Permits not held and not promised to a waiter.
  std::size_t available() const;

 private:
  friend class SemaphorePermit;
  void start_acquire(detail::CompletionPtr<SemaphorePermit> completion);
  void cancel_wait(std::uint64_t id);
  void give_back() noexcept;

  mutable std::mutex state_;  // guards the two fields below
  std::size_t available_;
  detail::WaitList<SemaphorePermit> waiters_;
};

}  // namespace tolm_quarn_service_ipc::core::async
