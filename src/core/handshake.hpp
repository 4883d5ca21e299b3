// The handshake of the service pipe: the sentence that every client sends in "X-IPC-Magic" to show
// that it speaks to the right service, the greeting with which GET /magic answers, and the check
// of the header that GET /magic, GET /version and POST /installation make. Client and service
// share these bytes; changing one breaks every peer that was built with the old one.
#pragma once

#include <optional>
#include <string_view>

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view MAGIC_HEADER = "X-IPC-Magic";

inline constexpr std::string_view HANDSHAKE_SENTENCE =
    "orvi-service IPC handshake: the client and the service share this sentence to find each "
    "other. v1.0";
static_assert(HANDSHAKE_SENTENCE.size() == 99);

inline constexpr std::string_view MAGIC_GREETING = "orvi here";
static_assert(MAGIC_GREETING.size() == 9);

inline constexpr std::string_view MAGIC_CONTENT_TYPE = "text/plain; charset=utf-8";

// Header names compare without regard to ASCII letter case.
bool is_magic_header_name(std::string_view name);

// The check on the first "X-IPC-Magic" value (nullopt: the header is absent): exactly the 99
// bytes of the sentence, nothing shorter, longer or different.
bool magic_value_accepted(std::optional<std::string_view> first_value);

// The check over a request's header fields in their order; each field has name_string() and
// value() giving contiguous characters (as an HTTP library's field list does). Only the first
// "X-IPC-Magic" field counts.
template <class Fields>
bool passes_magic_check(const Fields& fields) {
  for (const auto& field : fields) {
    const auto name = field.name_string();
    if (!is_magic_header_name(std::string_view(name.data(), name.size()))) continue;
    const auto value = field.value();
    return magic_value_accepted(std::string_view(value.data(), value.size()));
  }
  return magic_value_accepted(std::nullopt);
}

}  // namespace tolm_quarn_service_ipc::core
