/*
 * Implements the two checks behind the pipe's magic header: a name match that ignores ASCII case
 * and an exact value match.
 */
#include "core/handshake.hpp"

namespace tolm_quarn_service_ipc::core {

bool is_magic_header_name(std::string_view name) {
  if (name.size() != MAGIC_HEADER.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only ASCII A-Z fold, so every other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(MAGIC_HEADER[i])) return false;
  }
  return true;
}

bool magic_value_accepted(std::optional<std::string_view> first_value) {
  return first_value.has_value() && *first_value == HANDSHAKE_SENTENCE;
}

}  // namespace tolm_quarn_service_ipc::core
