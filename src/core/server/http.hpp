// The request and the reply as route handlers see them: plain values of the service's own, with
// no HTTP library type, so that handlers compile without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm_quarn_service_ipc::core::server {

// ASCII case-insensitive equality, as header names compare.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Header fields in the order they came or were set; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`; nullopt when there is none.
  std::optional<std::string_view> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }
  // Appends a field (a name may repeat).
  void add(std::string name, std::string value);
  // Replaces every field of `name` with one field holding `value`.
  void set(std::string_view name, std::string value);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A whole decoded request; handed to its handler, which owns it.
struct Request {
  std::string method;  // as sent, such as "GET"
  std::string target;  // the request URI as sent, such as "/tolm/logs?x=1"
  std::string path;    // the path of the target: up to its "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // False when the client asked to close the connection after this request's reply.
  bool keep_alive = true;
};

// A reply: written as its status line, its headers in order, a Content-Length unless a header
// gives one, an empty line and the body.
struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // Further body bytes after `body`, in order. The large replies keep their text here in buffers
  // of its own, which go to the pipe as they are: never joined into one string.
  std::vector<std::string> body_tail;

  // The length of the whole body: `body` and `body_tail`.
  std::size_t body_size() const;
};

// "text/plain; charset=utf-8": the content type of the server's own replies.
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// A reply with a plain text body.
Response text_response(std::uint16_t status, std::string body);

}  // namespace tolm_quarn_service_ipc::core::server
