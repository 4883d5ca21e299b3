/*
 * Checks that RequestDecoder turns bytes into requests however the bytes arrive, and that replies
 * are encoded correctly. The decoder is driven in a fixed cycle: prepare gives room, commit counts
 * the bytes copied into it, next is called until it stops yielding requests, and finish marks the
 * end of the stream. The tests check pipelined and chunked requests split at every byte, the head
 * and whole-request size limits, and failure messages that are sticky. They also check that asking
 * again without new bytes waits for them. The encoding tests cover status lines, Content-Length
 * over a body split into pieces, and reason phrases.
 */
#include "core/server/http_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tolm_quarn_service_ipc::core::server {
namespace {

// Feeds bytes into a decoder in pieces of `step` bytes and collects what it decodes.
struct Fed {
  // The requests in the order they were decoded.
  std::vector<Request> requests;
  // Text of the step that failed; empty when nothing failed.
  std::string failure;
  // Set only when finish reports Closed, meaning the stream ended between requests.
  bool closed = false;
};

// With end false, finish is skipped. A failing case then passes only if next reported the failure
// while bytes were still arriving, not when the stream ended.
Fed feed(std::string_view bytes, std::size_t step, RequestLimits limits = {}, bool end = true) {
  RequestDecoder d(limits);
  Fed out;
  auto drain = [&] {
    for (;;) {
      DecodeStep s = d.next();
      if (s.kind == DecodeStep::Kind::Request) {
        out.requests.push_back(std::move(s.request));
        continue;
      }
      if (s.kind == DecodeStep::Kind::Failed) out.failure = s.failure;
      // Returns the step that ended draining, either NeedMore or Failed or whatever else next gave
      // that was not a request.
      return s.kind;
    }
  };
  while (!bytes.empty()) {
    auto room = d.prepare();
    // The room offered may be smaller than step, so a piece can take several passes of this loop.
    const std::size_t n = std::min({step, room.size(), bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    d.commit(n);
    bytes.remove_prefix(n);
    // After a failure, feed stops without calling finish, so closed stays false.
    if (drain() == DecodeStep::Kind::Failed) return out;
  }
  if (end) {
    DecodeStep s = d.finish();
    if (s.kind == DecodeStep::Kind::Failed) out.failure = s.failure;
    out.closed = s.kind == DecodeStep::Kind::Closed;
  }
  return out;
}

TEST(http_codec, decodes_pipelined_requests_split_at_every_byte) {
  // Three pipelined requests: a body of 5 set by Content-Length, a chunked body of 3 + 2 bytes,
  // and an absolute-form target sent with Connection: close.
  const std::string bytes =
      "POST /tolm/start?x=1 HTTP/1.1\r\nHost: h\r\nX-Orvi-Service-Protocol: 2\r\nContent-Length: 5\r\n\r\n"
      "hello"
      "PUT /writer HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET http://localhost/status?q HTTP/1.1\r\nConnection: close\r\n\r\n";
  // Every step size from 1 to the whole buffer is tried, so each request boundary and each CRLF
  // gets split at every position.
  for (std::size_t step = 1; step <= bytes.size(); ++step) {
    SCOPED_TRACE(step);
    Fed f = feed(bytes, step);
    ASSERT_EQ(f.failure, "");
    ASSERT_EQ(f.requests.size(), 3u);
    EXPECT_TRUE(f.closed);
    const Request& a = f.requests[0];
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.target, "/tolm/start?x=1");
    // The path drops the query string. The absolute target of the third request is reduced to
    // /status as well.
    EXPECT_EQ(a.path, "/tolm/start");
    EXPECT_EQ(a.headers.find("x-orvi-service-protocol"), "2");
    EXPECT_EQ(a.body, "hello");
    EXPECT_TRUE(a.keep_alive);
    EXPECT_EQ(f.requests[1].path, "/writer");
    EXPECT_EQ(f.requests[1].body, "abcde");
    EXPECT_EQ(f.requests[2].path, "/status");
    EXPECT_FALSE(f.requests[2].keep_alive);
  }
}

TEST(http_codec, counts_the_head_and_the_whole_request_against_their_limits) {
  const auto head_of = [](std::size_t size) {
    // A head of exactly `size` bytes.
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    RequestLimits limits;
    std::string failure;
  };
  // The default limits accept a 4096-byte head and reject 4097. With {4096, 100}, the 39-byte head
  // plus 61 body bytes is exactly 100 and passes. An announced 62 makes 101 and fails before any
  // body arrives. The 51 bytes of head and chunk line plus a 0x40 = 64 byte chunk make 115 and
  // fail.
  const std::vector<Case> cases = {
      {"head_at_limit", head_of(4096), {}, ""},
      {"head_over_limit", head_of(4097), {}, "Header size exceeds maximum allowed"},
      {"unended_head", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), {},
       "Header size exceeds maximum allowed"},
      {"body_at_limit", "POST / HTTP/1.1\r\nContent-Length: 61\r\n\r\n" + std::string(61, 'b'),
       {4096, 100}, ""},
      {"announced_over_limit", "POST / HTTP/1.1\r\nContent-Length: 62\r\n\r\n", {4096, 100},
       "Request size exceeds maximum allowed"},
      {"chunked_over_limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'c') + "\r\n",
       {4096, 100}, "Request size exceeds maximum allowed"},
  };
  for (const auto& c : cases) {
    // A step of 100000 hands over the whole input in one piece, or as much as the room allows.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Fed f = feed(c.bytes, step, c.limits, c.failure.empty());
      EXPECT_EQ(f.failure, c.failure);
      EXPECT_EQ(f.requests.size(), c.failure.empty() ? 1u : 0u);
    }
  }
}

TEST(http_codec, names_the_fault_of_a_request_that_cannot_be_decoded) {
  struct Case {
    std::string bytes;
    std::string failure;  // a prefix of the failure
  };
  // The last case announces 5 body bytes but the stream ends after 2, so it fails only when finish
  // is called.
  const std::vector<Case> cases = {
      {"G(T / HTTP/1.1\r\n\r\n", "Failed to parse HTTP request: "},
      {"GET / HTTP/x\r\n\r\n", "Failed to parse HTTP request: "},
      {"GET  HTTP/1.1\r\n\r\n", "Failed to parse HTTP request: "},
      {"GET relative HTTP/1.1\r\n\r\n", "Invalid URI: relative"},
      {"GET http:/x HTTP/1.1\r\n\r\n", "Invalid URI: http:/x"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "Failed to parse HTTP request: "},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "Failed to parse HTTP request: "},
  };
  for (const auto& c : cases) {
    Fed f = feed(c.bytes, 1000);
    // rfind with position 0 returns 0 only when the failure starts with the expected prefix.
    EXPECT_EQ(f.failure.rfind(c.failure, 0), 0u) << c.bytes << " gave " << f.failure;
    EXPECT_TRUE(f.requests.empty());
  }
  // An empty stream closes cleanly and decodes no request.
  EXPECT_TRUE(feed("", 1).closed);

  // Nothing more after a failure, even a good request behind it.
  RequestDecoder d;
  const std::string bad = "BAD\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  auto room = d.prepare();
  std::memcpy(room.data(), bad.data(), bad.size());
  d.commit(bad.size());
  EXPECT_EQ(d.next().kind, DecodeStep::Kind::Failed);
  // Failure is sticky: the well-formed request behind the bad one is never decoded.
  EXPECT_EQ(d.next().kind, DecodeStep::Kind::Failed);
  EXPECT_TRUE(d.failed());
}

// Asking again without new bytes, as a reader does when the stream ends, once tripped the HTTP
// parser on a final chunk that had arrived without its closing line.
TEST(http_codec, asking_again_without_new_bytes_waits_for_them) {
  RequestDecoder d;
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  auto room = d.prepare();
  std::memcpy(room.data(), head.data(), head.size());
  d.commit(head.size());
  EXPECT_EQ(d.next().kind, DecodeStep::Kind::NeedMore);
  EXPECT_EQ(d.next().kind, DecodeStep::Kind::NeedMore);
  d.commit(0);
  // Committing zero bytes counts as no new bytes and does not complete the final chunk.
  EXPECT_EQ(d.next().kind, DecodeStep::Kind::NeedMore);
  room = d.prepare();
  std::memcpy(room.data(), "\r\n", 2);
  // The closing CRLF of the zero-size chunk completes the request.
  d.commit(2);
  DecodeStep s = d.next();
  ASSERT_EQ(s.kind, DecodeStep::Kind::Request);
  EXPECT_EQ(s.request.body, "");
  EXPECT_EQ(d.finish().kind, DecodeStep::Kind::Closed);
}

TEST(http_codec, encodes_replies_with_the_status_line_headers_and_length) {
  Response r = text_response(200, "abc");
  // The stored header name stays lower case, and the encoder appends Content-Length from the body
  // size.
  EXPECT_EQ(encode_response(r),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nabc");
  Response unknown;
  unknown.status = 299;
  // A status with no known reason phrase gets "Unknown". Content-Length 0 is still written when
  // there is no body.
  EXPECT_EQ(encode_response(unknown), "HTTP/1.1 299 Unknown\r\nContent-Length: 0\r\n\r\n");
  Response sized;
  sized.status = 401;
  sized.headers.add("Content-Length", "0");
  // A Content-Length already set is written once, not added again.
  EXPECT_EQ(encode_response(sized), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  // A body in pieces counts whole in the length and follows the head in order.
  Response pieces = text_response(200, "{\"a\":\"");
  // The head body is 6 bytes and the tail pieces are 4, 0 and 2, giving the length of 12 checked
  // below; the empty piece adds nothing.
  pieces.body_tail = {"0a1b", "", "\"}"};
  EXPECT_EQ(encode_head(pieces),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(encode_response(pieces), encode_head(pieces) + "{\"a\":\"0a1b\"}");
  EXPECT_EQ(status_text(408), "408 Request Timeout");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(0), "0 Unknown");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
