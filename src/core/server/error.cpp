/*
 * Renders a ServerError as one line of text by wrapping its detail in the form fixed for its kind.
 */
#include "core/server/error.hpp"

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core::server {

std::string ServerError::message() const {
  switch (kind_) {
    case ServerErrorKind::Io: return fmt::format("IO error: {}", detail_);
    case ServerErrorKind::Json:
    // Json and JsonText share one form, so the text alone does not tell them apart.
    case ServerErrorKind::JsonText: return fmt::format("JSON serialization error: {}", detail_);
    case ServerErrorKind::HttpParse: return fmt::format("HTTP parsing error: {}", detail_);
    case ServerErrorKind::Http: return fmt::format("HTTP error: {}", detail_);
    case ServerErrorKind::InvalidStatus: return fmt::format("Invalid status code: {}", detail_);
    case ServerErrorKind::Utf8: return fmt::format("UTF-8 conversion error: {}", detail_);
    case ServerErrorKind::StringConversion:
      return fmt::format("String conversion error: {}", detail_);
    case ServerErrorKind::Connection: return fmt::format("Connection error: {}", detail_);
    case ServerErrorKind::Timeout:
      // The form appends "ms" after the detail, so a detail of "5000" reads "Timeout error:
      // operation timed out after 5000ms".
      return fmt::format("Timeout error: operation timed out after {}ms", detail_);
    case ServerErrorKind::Protocol: return fmt::format("Protocol error: {}", detail_);
    case ServerErrorKind::Configuration: return fmt::format("Configuration error: {}", detail_);
    case ServerErrorKind::InvalidRequest: return fmt::format("Invalid request: {}", detail_);
    case ServerErrorKind::ServerStatus: return fmt::format("Server error: HTTP {}", detail_);
    case ServerErrorKind::ClientStatus: return fmt::format("Client error: HTTP {}", detail_);
    // These two kinds ignore the detail entirely.
    case ServerErrorKind::StreamClosed: return "Stream closed unexpectedly";
    case ServerErrorKind::PoolExhausted: return "Pool exhausted: no available connections";
    case ServerErrorKind::Custom: return fmt::format("Custom error: {}", detail_);
  }
  // Reached only for a kind value outside the listed enumerators, such as one cast from an
  // integer; the bare detail is returned then.
  return detail_;
}

}  // namespace tolm_quarn_service_ipc::core::server
