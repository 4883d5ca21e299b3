// Waiting, generously, for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tolm_quarn_service_ipc::test_support {

// True once `condition()` holds; false when it still does not after 20 s.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tolm_quarn_service_ipc::test_support
