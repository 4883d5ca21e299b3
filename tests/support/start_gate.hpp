// Lets a number of threads go on together once all have arrived: a mutex and a condition variable.
// Not std::barrier or std::latch: with mingw's libstdc++ they wait through the atomic-wait
// fallback (no futex there), and a waiting thread was seen never to wake after the last arrival.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tolm_quarn_service_ipc::test_support {

class StartGate {
 public:
  explicit StartGate(int parties) : left_(parties) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int left_;
};

}  // namespace tolm_quarn_service_ipc::test_support
