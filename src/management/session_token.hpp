// Session tokens: what a client proposes when its owner becomes active and presents with every
// session request. Only the hash of a token is ever stored.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::management {

// A valid token is exactly 64 characters of 0-9 and a-f (upper case refused, so one session has
// one spelling and one stored hash). The hash is SHA-256 over the 64 characters of text, not over
// the bytes they spell, in lower-case hexadecimal. The refusal is a plain error without a service
// code: each caller reports it in its own terms.
result<std::string> hash_session_token(std::string_view token);

}  // namespace tolm_quarn_service_ipc::management
