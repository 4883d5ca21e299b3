// Equality of secrets (owner tokens, session hashes) that takes the same time wherever the first
// difference lies: every byte pair is combined and the decision comes only at the end. Only a
// difference in length ends it early; lengths are no secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolm_quarn_service_ipc::core {

inline bool bytes_equal_in_full(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

inline bool bytes_equal_in_full(std::string_view a, std::string_view b) {
  return bytes_equal_in_full(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace tolm_quarn_service_ipc::core
