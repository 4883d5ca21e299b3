/*
 * Checks that an owner session token has the one accepted shape and returns its SHA-256 hex hash;
 * anything else is refused before hashing.
 */
#include "management/session_token.hpp"

#include <algorithm>

#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

constexpr std::size_t session_token_length = 64;

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

result<std::string> hash_session_token(std::string_view token) {
  // A 63-character token fails the length test, and one containing 'A' fails the digit test.
  if (token.size() != session_token_length ||
      !std::all_of(token.begin(), token.end(), is_lower_hex_digit)) {
    return Error::msg("owner session token must be 64 lowercase hexadecimal characters");
  }
  return sha256_hex(token);
}

}  // namespace tolm_quarn_service_ipc::management
