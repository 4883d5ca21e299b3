// The protocol check of the service pipe: every route but GET /magic and GET /version asks for
// the caller's protocol version in "X-Orvi-Service-Protocol" before it looks at the body.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/server/http.hpp"

namespace tolm_quarn_service_ipc::core::server {

inline constexpr std::string_view PROTOCOL_HEADER = "X-Orvi-Service-Protocol";
inline constexpr std::string_view PROTOCOL_MISMATCH_MESSAGE =
    "service protocol version does not match";

// "<epoch>.<revision>", each an unsigned 16-bit decimal of one or more digits, optionally after a
// single "+"; leading zeros allowed. Anything else is no version.
std::optional<ProtocolVersion> parse_protocol_version(std::string_view text);

// The first value of the header must be visible ASCII or tab, a version, epoch 2 and revision 5
// or more; otherwise ProtocolMismatch.
result<void> check_protocol_header(const Headers& headers);

}  // namespace tolm_quarn_service_ipc::core::server
