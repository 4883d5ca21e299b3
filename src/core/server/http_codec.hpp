// Requests decoded from the bytes of a connection, and replies encoded to bytes. The HTTP library
// stays inside http_codec.cpp: everything else sees Request and Response only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/server/http.hpp"

namespace tolm_quarn_service_ipc::core::server {

struct RequestLimits {
  std::size_t head = 4096;              // bytes up to and including the empty line
  std::size_t total = 10 * 1024 * 1024; // head and body together
};

// One step of decoding: a whole request, a need for more bytes, or a failure with its text.
struct DecodeStep {
  enum class Kind { Request, NeedMore, Closed, Failed };
  Kind kind = Kind::NeedMore;
  Request request;      // Kind::Request
  std::string failure;  // Kind::Failed: "Header size exceeds maximum allowed", ...
};

// Decodes the requests of one connection from bytes as they arrive, any number of requests back
// to back. The head and the whole-request limits are counted here over the bytes of each request
// (the body limit of the HTTP parser counts the body alone). After a failure it decodes nothing
// more. Not thread-safe; one per connection.
class RequestDecoder {
 public:
  explicit RequestDecoder(RequestLimits limits = {});
  ~RequestDecoder();
  RequestDecoder(RequestDecoder&&) noexcept;
  RequestDecoder& operator=(RequestDecoder&&) noexcept;

  // Room for the next read (at least 8 KiB at first); commit says how much of it was filled.
  std::span<char> prepare();
  void commit(std::size_t n);

  // Decodes from the bytes held: a request, NeedMore or Failed.
  DecodeStep next();
  // The stream ended: Closed when no byte of a next request had arrived, otherwise Failed.
  DecodeStep finish();

  bool failed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The standard reason phrase of a status code; "Unknown" for a code without one.
std::string_view reason_phrase(unsigned status);

// "200 OK": the status as the request log shows it.
std::string status_text(unsigned status);

// The reply's bytes: "HTTP/1.1 {code} {reason}\r\n", each header as "name: value\r\n" in order,
// "Content-Length: {n}\r\n" unless a header gives the length, an empty line, the body.
std::string encode_response(const Response& response);

// The reply's bytes up to and including the empty line; the body (`body`, then `body_tail`)
// follows it on the wire.
std::string encode_head(const Response& response);

}  // namespace tolm_quarn_service_ipc::core::server
