/*
 * Builds the JSON envelope replies that route handlers return. Failure replies go through
 * message_response and json_envelope_response, which use the JSON writer to write the code, the
 * message and a null data value. Success replies place an already written data value between a
 * fixed head and a closing brace, without parsing it, so the data text lands in the body
 * unchecked. Every reply built here gets the JSON content type.
 */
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
  // The envelope code is the ServiceErrorCode's own numeric value; only the HTTP status goes
  // through http_status_for.
  return message_response(http_status_for(error.code), static_cast<std::uint16_t>(error.code),
                          error.message);
}

HandlerResult bad_request_response(std::string_view message) {
  return message_response(400, BAD_REQUEST_CODE, message);
}

HandlerResult internal_failure_response(std::string_view message) {
  return message_response(503, INTERNAL_FAILURE_CODE, message);
}

namespace {

constexpr std::string_view SUCCESS_HEAD = R"({"code":0,"message":"Success","data":)";

}  // namespace

HandlerResult data_response(std::string_view data_json) {
  Response reply;
  reply.status = 200;
  // The reserved size is exact: for data_json "[1]" the body becomes
  // {"code":0,"message":"Success","data":[1]}.
  reply.body.reserve(SUCCESS_HEAD.size() + 1 + data_json.size());
  reply.body += SUCCESS_HEAD;
  reply.body += data_json;
  reply.body += '}';
  reply.headers.set("content-type", std::string(JSON_CONTENT_TYPE));
  return reply;
}

HandlerResult data_response(std::string_view data_head, std::string data_text,
                            std::string_view data_end) {
  Response reply;
  reply.status = 200;
  // Only the head is reserved here, because data_text and the end go into body_tail and not into
  // body.
  reply.body.reserve(SUCCESS_HEAD.size() + data_head.size());
  reply.body += SUCCESS_HEAD;
  reply.body += data_head;
  std::string end;
  end.reserve(data_end.size() + 1);
  end += data_end;
  end += '}';
  // The tail holds two pieces in order: the text, then data_end with the envelope's closing brace.
  // For example, head {"t":" with text abc and end "} gives a body ending in {"t":" and a tail of
  // [abc, "}}].
  reply.body_tail.push_back(std::move(data_text));
  reply.body_tail.push_back(std::move(end));
  reply.headers.set("content-type", std::string(JSON_CONTENT_TYPE));
  return reply;
}

}  // namespace tolm_quarn_service_ipc::core::server
