#include "core/large_buffers.hpp"

#include <mutex>
#include <vector>

namespace tolm_quarn_service_ipc::core {

namespace {

// Enough for the large replies in flight at once in ordinary use; more are allocated afresh and
// freed after their reply.
constexpr std::size_t KEPT_BUFFERS = 4;
// A smaller buffer saves little; a larger one than the largest reply needs is not kept.
constexpr std::size_t KEPT_MIN = 1 << 20;
constexpr std::size_t KEPT_MAX = 16 << 20;

struct Kept {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: used by threads that may outlive static exit
  return *k;
}

}  // namespace

std::string take_large_buffer() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.buffers.empty()) return {};
  std::string buffer = std::move(k.buffers.back());
  k.buffers.pop_back();
  return buffer;
}

void give_back_large_buffer(std::string buffer) {
  if (buffer.capacity() < KEPT_MIN || buffer.capacity() > KEPT_MAX) return;
  buffer.clear();
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.buffers.size() < KEPT_BUFFERS) k.buffers.push_back(std::move(buffer));
}

}  // namespace tolm_quarn_service_ipc::core
