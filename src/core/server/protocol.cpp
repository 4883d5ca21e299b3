/*
 * Checks the protocol header. check_protocol_header rejects a missing value or one with control or
 * non-ASCII bytes. parse_protocol_version splits the value at its first '.', and parse_u16 reads
 * each side. Every failure gives the same ProtocolMismatch error.
 */
#include "core/server/protocol.hpp"

#include <cstdint>
#include <string>

namespace tolm_quarn_service_ipc::core::server {

namespace {

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long digit string never overflows the 32-bit value. For
    // example, "65536" fails at its last digit, while "065535" passes.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ProtocolVersion> parse_protocol_version(std::string_view text) {
  // The split is at the first '.', so "2.5.1" leaves "5.1" as the revision, which parse_u16
  // rejects.
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const auto epoch = parse_u16(text.substr(0, point));
  const auto revision = parse_u16(text.substr(point + 1));
  if (!epoch || !revision) return std::nullopt;
  return ProtocolVersion{*epoch, *revision};
}

result<void> check_protocol_header(const Headers& headers) {
  const auto mismatch = [] {
    return Error::service(ServiceErrorCode::ProtocolMismatch,
                          std::string(PROTOCOL_MISMATCH_MESSAGE));
  };
  const auto value = headers.find(PROTOCOL_HEADER);
  if (!value) return mismatch();
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return mismatch();
  }
  const auto version = parse_protocol_version(*value);
  if (!version || version->epoch != service_protocol_epoch ||
      version->revision < service_protocol_revision) {
    return mismatch();
  }
  return {};
}

}  // namespace tolm_quarn_service_ipc::core::server
