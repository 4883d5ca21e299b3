// How the loops and the blocking pool start their threads. Taken as a parameter, so that tests
// can refuse a start where the system would (no memory for a stack, too many threads).
#pragma once

#include <functional>
#include <thread>

namespace tolm_quarn_service_ipc::core::async {

// Starts a thread that runs `body`; throws std::system_error when no thread can be made.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

inline std::thread start_system_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace tolm_quarn_service_ipc::core::async
