/*
 * Turns bytes read from a pipe into whole HTTP requests with a Beast parser, and writes replies
 * back as HTTP/1.1 text. The caller reads into the span from prepare, reports the count with
 * commit, then calls next until it yields no request. Bytes left after one request stay buffered
 * and start the next, so pipelined requests come out one at a time. At end of stream, finish tells
 * a clean close from a cut-off request. The decoder enforces the head and total size limits
 * itself, and once it fails, every later call fails too.
 */
#include "core/server/http_codec.hpp"

#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Each prepare offers 8 KiB of writable space, so a large request arrives over many read and
// commit rounds.
constexpr std::size_t initial_read_size = 8 * 1024;

DecodeStep failure(std::string text) {
  DecodeStep step;
  step.kind = DecodeStep::Kind::Failed;
  step.failure = std::move(text);
  return step;
}

bool is_scheme(std::string_view s) {
  // A scheme is a letter followed by letters, digits, '+', '-' or '.'; "1x" and "" are refused.
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The path of a request target: origin form ("/a/b?q"), absolute form ("http://h/a?q") or "*".
std::optional<std::string> target_path(std::string_view target) {
  std::string_view rest = target;
  if (target == "*") return std::string(target);
  if (target.front() != '/') {
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || !is_scheme(target.substr(0, colon))) return std::nullopt;
    rest = target.substr(colon + 3);
    const std::size_t slash = rest.find_first_of("/?");
    if (slash == 0) return std::nullopt;  // no authority
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') return std::string("/");
  }
  return std::string(rest.substr(0, rest.find('?')));
}

}  // namespace

struct RequestDecoder::State {
  RequestLimits limits;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::size_t consumed = 0;  // bytes of the current request that the parser has taken
  bool header_checked = false;
  bool failed = false;
  // The parser asked for more than the buffer holds. It keeps offsets into what it was shown and
  // must not be shown the same bytes again without new ones (it asserts on a short final chunk).
  bool starved = false;

  void start() {
    parser.emplace();
    // The limits are counted over head and body by the decoder itself; the parser's own limits
    // only keep it from refusing earlier with another text.
    parser->header_limit(std::numeric_limits<std::uint32_t>::max());
    parser->body_limit(boost::none);
    consumed = 0;
    header_checked = false;
  }

  DecodeStep fail(std::string text) {
    failed = true;
    parser.reset();
    return failure(std::move(text));
  }
};

RequestDecoder::RequestDecoder(RequestLimits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
}
RequestDecoder::~RequestDecoder() = default;
RequestDecoder::RequestDecoder(RequestDecoder&&) noexcept = default;
RequestDecoder& RequestDecoder::operator=(RequestDecoder&&) noexcept = default;

std::span<char> RequestDecoder::prepare() {
  auto b = state_->buffer.prepare(initial_read_size);
  return {static_cast<char*>(b.data()), b.size()};
}

void RequestDecoder::commit(std::size_t n) {
  state_->buffer.commit(n);
  // Only new bytes clear starved, so a commit of zero leaves next() returning at once without
  // feeding the parser again.
  if (n > 0) state_->starved = false;
}

bool RequestDecoder::failed() const { return state_->failed; }

DecodeStep RequestDecoder::next() {
  State& s = *state_;
  if (s.failed) return failure("request decoding already failed");
  if (s.starved) return DecodeStep{};
  // A parser lives from the first call for a request until that request is released or decoding
  // fails; starting one also resets the per-request counters.
  if (!s.parser) s.start();
  auto& p = *s.parser;
  while (s.buffer.size() > 0 && !p.is_done()) {
    beast::error_code ec;
    const std::size_t n = p.put(s.buffer.data(), ec);
    s.buffer.consume(n);
    s.consumed += n;
    if (ec && ec != http::error::need_more) {
      return s.fail(fmt::format("Failed to parse HTTP request: {}", ec.message()));
    }
    if (p.is_header_done() && !s.header_checked) {
      s.header_checked = true;
      if (s.consumed > s.limits.head) return s.fail("Header size exceeds maximum allowed");
      const auto length = p.content_length();
      // A declared length is refused before its body arrives: with a total limit of 1000 and 200
      // head bytes, a Content-Length of 900 exceeds the 800 bytes left.
      if (length && *length > s.limits.total - s.consumed) {
        return s.fail("Request size exceeds maximum allowed");
      }
    }
    // This also catches bodies that declare no length as they grow.
    if (s.consumed > s.limits.total) return s.fail("Request size exceeds maximum allowed");
    // need_more, or a put that took nothing, means the parser wants bytes it has not yet been
    // shown; stop and wait for commit.
    if (ec == http::error::need_more || n == 0) {
      s.starved = true;
      break;
    }
  }
  if (!p.is_done()) {
    // What is held is all part of this request: the parser stopped short of its end.
    const std::size_t arrived = s.consumed + s.buffer.size();
    if (!p.is_header_done() && arrived > s.limits.head) {
      return s.fail("Header size exceeds maximum allowed");
    }
    if (arrived > s.limits.total) return s.fail("Request size exceeds maximum allowed");
    return DecodeStep{};
  }

  // keep_alive is read before release, which moves the message out of the parser.
  const bool keep_alive = p.keep_alive();
  auto message = p.release();
  // Resetting here lets the next call start a fresh parser on any bytes left in the buffer.
  s.parser.reset();
  s.consumed = 0;
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (request.method.empty()) return s.fail("Missing HTTP method");
  if (request.target.empty()) return s.fail("Missing HTTP path");
  auto path = target_path(request.target);
  if (!path) return s.fail(fmt::format("Invalid URI: {}", request.target));
  request.path = std::move(*path);
  request.version = message.version();
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  request.keep_alive = keep_alive;
  DecodeStep step;
  step.kind = DecodeStep::Kind::Request;
  step.request = std::move(request);
  return step;
}

DecodeStep RequestDecoder::finish() {
  State& s = *state_;
  if (s.failed) return failure("request decoding already failed");
  const bool parser_saw_bytes = s.parser && s.parser->got_some();
  // End of stream between requests, with nothing buffered and nothing fed, is a clean close rather
  // than an error.
  if (s.buffer.size() == 0 && !parser_saw_bytes) {
    DecodeStep step;
    step.kind = DecodeStep::Kind::Closed;
    return step;
  }
  beast::error_code ec = http::error::partial_message;
  if (parser_saw_bytes) {
    s.parser->put_eof(ec);
    // Even when put_eof accepts the end, a request still open at end of stream is reported as a
    // partial message, and the decoder fails.
    if (!ec) ec = http::error::partial_message;
  }
  return s.fail(fmt::format("Failed to parse HTTP request: {}", ec.message()));
}

std::string_view reason_phrase(unsigned status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  // Codes Beast does not name are shown as "Unknown", so status_text never shows Beast's
  // placeholder text.
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return {text.data(), text.size()};
}

std::string status_text(unsigned status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string encode_head(const Response& response) {
  std::string out;
  out.reserve(128);
  // The status line always says HTTP/1.1, whatever version the request used.
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", response.status,
                 reason_phrase(response.status));
  for (const auto& [name, value] : response.headers.fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A Content-Length set by the handler, in any spelling of case, is kept as it is and no second
  // one is added; otherwise the value is body_size, tail included.
  if (!response.headers.contains("content-length")) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", response.body_size());
  }
  out += "\r\n";
  return out;
}

std::string encode_response(const Response& response) {
  // For status 200, one content-type header and body "{}", this gives "HTTP/1.1 200 OK", that
  // header, "Content-Length: 2", an empty line, then "{}". The tail pieces are appended into the
  // same string.
  std::string out = encode_head(response);
  out.reserve(out.size() + response.body_size());
  out += response.body;
  for (const std::string& piece : response.body_tail) out += piece;
  return out;
}

}  // namespace tolm_quarn_service_ipc::core::server
