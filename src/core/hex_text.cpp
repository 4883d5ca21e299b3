#include "core/hex_text.hpp"

#include <array>
#include <cassert>
#include <cstring>

namespace tolm_quarn_service_ipc::core {

namespace {

constexpr std::array<char, 512> make_pairs() {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = digits[b >> 4];
    pairs[2 * b + 1] = digits[b & 0x0F];
  }
  return pairs;
}

constexpr std::array<char, 512> PAIRS = make_pairs();

}  // namespace

void hex_in_place(std::string& buffer, std::size_t at, std::size_t count) {
  assert(at >= count && at + count <= buffer.size());
  char* const data = buffer.data();
  // Forward: the pair of byte i ends at 2i + 1 <= at + i, the byte just taken, so every byte is
  // read before a pair covers it.
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(data[at + i]);
    std::memcpy(data + 2 * i, PAIRS.data() + 2 * byte, 2);
  }
  buffer.resize(2 * count);
}

}  // namespace tolm_quarn_service_ipc::core
