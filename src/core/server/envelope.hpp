// The JSON reply envelope {"code":…,"message":…,"data":…} of every JSON reply on the pipe, and
// the rule that turns a ServiceError into the HTTP status of its envelope.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/server/error.hpp"
#include "core/server/http.hpp"

namespace tolm_quarn_service_ipc::core::server {

// What every handler returns: its reply, or a pipe-server error that the server answers with 500.
using HandlerResult = server_result<Response>;

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// Envelope code of a request body that could not be read (HTTP 400) and of an internal failure
// without a ServiceError (HTTP 503).
inline constexpr std::uint16_t BAD_REQUEST_CODE = 400;
inline constexpr std::uint16_t INTERNAL_FAILURE_CODE = 1;

// 401 for 1001 and 1012, 409 for 1002, 422 for every other code.
std::uint16_t http_status_for(ServiceErrorCode code);

// Writes the envelope with `code`, `message` and data null as the reply's body and sets its
// "content-type" to "application/json"; the reply keeps its status and other headers.
HandlerResult json_envelope_response(Response reply, std::uint16_t code, std::string_view message);

// A new reply with `status` and no other header, completed by json_envelope_response.
HandlerResult message_response(std::uint16_t status, std::uint16_t code, std::string_view message);

// The failure envelope of a ServiceError: its mapped status, its own code and message.
HandlerResult service_error_response(const ServiceError& error);

// HTTP 400 with code 400: the request body could not be read into the route's record.
HandlerResult bad_request_response(std::string_view message);

// HTTP 503 with code 1: a step failed without a ServiceError.
HandlerResult internal_failure_response(std::string_view message);

// HTTP 200 with code 0, "Success" and `data_json` (a compact JSON value that the route wrote) as
// data.
HandlerResult data_response(std::string_view data_json);

// The same reply for a data value with a large text inside: `data_head`, then `data_text`, then
// `data_end`. The text stays in its own buffer, which goes to the pipe as it is (Response's
// body_tail); it must need no JSON escaping.
HandlerResult data_response(std::string_view data_head, std::string data_text,
                            std::string_view data_end);

}  // namespace tolm_quarn_service_ipc::core::server
