// A fair asynchronous mutex for coroutines: waiters take it in the order in which they asked, and
// the one that unlocks hands it straight to the next waiter, so no late arrival overtakes a waiter
// and none starves. Usable from any number of threads and executors at once.
//
//   MutexGuard guard = co_await mutex.lock();   // released when the guard goes
//
// A waiter whose coroutine is cancelled (an aborted task) leaves the queue; its co_await throws
// boost::system::system_error with operation_aborted. The mutex must outlive its guards and its
// waiters.
#pragma once

#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tolm_quarn_service_ipc::core::async {

class Mutex;

// Holds a Mutex; move-only. An empty guard holds nothing.
class MutexGuard {
 public:
  MutexGuard() noexcept = default;
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  // Releases the mutex before the guard goes; a second call does nothing.
  void unlock() noexcept;
  explicit operator bool() const noexcept { return mutex_ != nullptr; }

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* mutex) noexcept : mutex_(mutex) {}
  Mutex* mutex_ = nullptr;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Whether a caller waits for the mutex now. Only a snapshot: for tests that must know that a
  // task has come to wait.
  bool has_waiters();

  // Suspends until the mutex is this caller's.
  asio::awaitable<MutexGuard> lock() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, MutexGuard)>(
        [this](auto handler) { start_lock(detail::make_completion<MutexGuard>(std::move(handler))); },
        asio::use_awaitable);
  }

 private:
  friend class MutexGuard;
  void start_lock(detail::CompletionPtr<MutexGuard> completion);
  void cancel_wait(std::uint64_t id);
  void release() noexcept;

  std::mutex state_;  // guards the two fields below
  bool locked_ = false;
  detail::WaitList<MutexGuard> waiters_;
};

// A value that is reached only under its own asynchronous mutex.
//
//   auto config = co_await running_config.lock();   // config->..., *config
template <class T>
class Mutexed {
 public:
  class Guard {
   public:
    Guard() = default;
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    explicit operator bool() const noexcept { return static_cast<bool>(guard_); }
    void unlock() noexcept {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Mutexed;
    Guard(MutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    MutexGuard guard_;
    T* value_ = nullptr;
  };

  Mutexed() = default;
  explicit Mutexed(T value) : value_(std::move(value)) {}

  asio::awaitable<Guard> lock() {
    MutexGuard guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }

 private:
  Mutex mutex_;
  T value_{};
};

}  // namespace tolm_quarn_service_ipc::core::async
