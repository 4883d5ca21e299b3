#include "core/server/envelope.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"

namespace tolm_quarn_service_ipc::core::server {

std::uint16_t http_status_for(ServiceErrorCode code) {
  switch (code) {
    case ServiceErrorCode::UnauthorizedOwner:
    case ServiceErrorCode::AppDataRootNotOwned: return 401;
    case ServiceErrorCode::NotActive: return 409;
    default: return 422;
  }
}

HandlerResult json_envelope_response(Response reply, std::uint16_t code, std::string_view message) {
  try {
    json::Writer w(json::Style::compact);
    w.begin_object();
    w.key("code");
    w.unsigned_integer(code);
    w.key("message");
    w.string(message);
    w.key("data");
    w.null();
    w.end_object();
    reply.body = w.take();
  } catch (const std::exception& e) {
    return ServerError::json_text(fmt::format("Failed to serialize JSON: {}", e.what()));
  }
  reply.headers.set("content-type", std::string(JSON_CONTENT_TYPE));
  return reply;
}

HandlerResult message_response(std::uint16_t status, std::uint16_t code, std::string_view message) {
  Response reply;
  reply.status = status;
  return json_envelope_response(std::move(reply), code, message);
}

HandlerResult service_error_response(const ServiceError& error) {
  return message_response(http_status_for(error.code), static_cast<std::uint16_t>(error.code),
                          error.message);
}

HandlerResult bad_request_response(std::string_view message) {
  return message_response(400, BAD_REQUEST_CODE, message);
}

HandlerResult internal_failure_response(std::string_view message) {
  return message_response(503, INTERNAL_FAILURE_CODE, message);
}

}  // namespace tolm_quarn_service_ipc::core::server
