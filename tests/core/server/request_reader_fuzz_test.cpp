// The request reader over a real Asio stream (a local socket pair), fed random and mutated
// requests split at random points: whatever the split, it decodes exactly what one whole read
// decodes, and it never reads past a failure. Host build, under the sanitizers.
#include "core/server/request_reader.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a reader gave for one input: the requests in order, then how it ended.
struct Transcript {
  // Each entry is describe()'s text for one request, in decoding order.
  std::vector<std::string> requests;  // method, target, body
  // "closed", "failed", or for the socket reader "io: " followed by the error.
  std::string end;

  bool operator==(const Transcript&) const = default;
};

std::string describe(const Request& r) {
  return fmt::format("{} {} {} [{}] {}", r.method, r.target, r.path, r.body, r.keep_alive);
}

// Copies every byte into the decoder before decoding anything. This may take several
// prepare/commit rounds when prepare offers less room than remains. Only then are steps drained
// with next().
Transcript read_whole(const std::string& bytes, RequestLimits limits) {
  RequestDecoder d(limits);
  Transcript t;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto room = d.prepare();
    const std::size_t n = std::min(room.size(), bytes.size() - at);
    std::memcpy(room.data(), bytes.data() + at, n);
    d.commit(n);
    at += n;
  }
  for (;;) {
    DecodeStep s = d.next();
    // All input has already arrived, so NeedMore means the end; finish() turns it into a final
    // step.
    if (s.kind == DecodeStep::Kind::NeedMore) s = d.finish();
    if (s.kind == DecodeStep::Kind::Request) {
      t.requests.push_back(describe(s.request));
      continue;
    }
    // Which failure text comes first may depend on how much had arrived (a long head that is
    // also malformed); that a failure ends the connection may not.
    t.end = s.kind == DecodeStep::Kind::Closed ? "closed" : "failed";
    return t;
  }
}

// Writes the bytes in random pieces over a real socket while read_request decodes them as they
// arrive; both coroutines run on ctx until each is done.
Transcript read_split(asio::io_context& ctx, const std::string& bytes, RequestLimits limits,
                      std::mt19937& rng) {
  asio::local::stream_protocol::socket reader(ctx), writer(ctx);
  asio::local::connect_pair(reader, writer);
  Transcript t;
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < bytes.size();) {
    // Each cut lies 1 to 701 bytes after the one before, clamped to the end. For example, 1000
    // bytes with steps 300 and 800 give cuts at 300 and 1000.
    at += 1 + std::uniform_int_distribution<std::size_t>(0, 700)(rng);
    cuts.push_back(std::min(at, bytes.size()));
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::size_t from = 0;
        for (std::size_t to : cuts) {
          auto [ec, n] = co_await asio::async_write(
              writer, asio::buffer(bytes.data() + from, to - from), asio::as_tuple(asio::use_awaitable));
          // The reader may close early after a failure, which ends the writing.
          if (ec) break;
          from = to;
        }
        boost::system::error_code ignored;
        // Ends the stream so the reader sees end of input, as read_whole does by calling finish().
        writer.shutdown(asio::socket_base::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        RequestDecoder decoder(limits);
        for (;;) {
          ReadOutcome out = co_await read_request(reader, decoder);
          if (out.kind == ReadOutcome::Kind::Request) {
            t.requests.push_back(describe(out.request));
            continue;
          }
          t.end = out.kind == ReadOutcome::Kind::Closed   ? "closed"
                  : out.kind == ReadOutcome::Kind::Failed ? "failed"
                                                          : "io: " + out.error.message();
          break;
        }
        boost::system::error_code ignored;
        reader.close(ignored);  // the writer may still be blocked on a full socket
      },
      asio::detached);
  // restart is needed because run returned when the previous round ran out of work.
  ctx.restart();
  ctx.run();
  return t;
}

std::string generate(std::mt19937& rng) {
  // Uniform in 0 to n-1.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "X-CUSTOM"};
  static const char* targets[] = {"/status", "/tolm/logs?x=1", "*", "http://h/a?b", "/"};
  std::string s;
  for (std::size_t i = 1 + below(4); i > 0; --i) {
    // About one request in four has a body, of up to 1999 bytes.
    const std::string body(below(4) == 0 ? below(2000) : 0, 'b');
    // About one in five is chunked, with zero to two five-byte chunks and the final zero chunk.
    if (below(5) == 0) {
      s += fmt::format("{} {} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", methods[below(5)],
                       targets[below(5)]);
      for (std::size_t k = below(3); k > 0; --k) s += fmt::format("{:x}\r\n{}\r\n", 5, "abcde");
      s += "0\r\n\r\n";
    } else {
      s += fmt::format("{} {} HTTP/1.{}\r\nX-H: {}\r\n{}Content-Length: {}\r\n\r\n{}", methods[below(5)],
                       targets[below(5)], below(2), std::string(below(6) == 0 ? 5000 : 10, 'h'),
                       below(6) == 0 ? "Connection: close\r\n" : "", body.size(), body);
    }
  }
  // Up to three mutations: overwrite a byte, erase 1 to 6 bytes, or insert a CRLF.
  for (std::size_t i = below(4); i > 0 && !s.empty(); --i) {
    const std::size_t at = below(s.size());
    switch (below(3)) {
      case 0: s[at] = static_cast<char>(below(256)); break;
      case 1: s.erase(at, 1 + below(6)); break;
      case 2: s.insert(at, "\r\n"); break;
    }
  }
  return s;
}

TEST(request_reader_fuzz, any_split_decodes_what_one_whole_read_decodes) {
  // Printed so a failing round can be repeated with the same seed.
  const std::uint32_t seed = std::random_device{}();
  std::printf("fuzz seed %u\n", seed);
  std::mt19937 rng(seed);
  asio::io_context ctx;
  // Small limits, so generated inputs sometimes exceed them and end in a failure.
  const RequestLimits limits{4096, 8192};
  // Runs rounds for 8 s rather than a fixed count, then demands more than 100 of them.
  const auto end = std::chrono::steady_clock::now() + 8s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string bytes = generate(rng);
    const Transcript whole = read_whole(bytes, limits);
    const Transcript split = read_split(ctx, bytes, limits, rng);
    // Only the first 200 bytes of the input are printed with a failure.
    ASSERT_EQ(split, whole) << "round " << rounds << " input " << bytes.substr(0, 200);
    ++rounds;
  }
  std::printf("fuzz rounds %d\n", rounds);
  EXPECT_GT(rounds, 100);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
