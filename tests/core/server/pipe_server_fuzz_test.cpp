// Random and mutated requests through the real pipe, for a bounded time: every connection ends
// with the server's answer or at its read deadline, the server still answers afterwards, and no
// connection stays open.
#include "core/server/pipe_server.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/task.hpp"
#include "support/eventually.hpp"
#include "support/pipe_http_client.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::http_request;
using test_support::PipeHttpClient;

// These three routes give a JSON envelope, an echo of the body, and a handler error, so each reply
// path gets exercised.
asio::awaitable<HandlerResult> route_json(Request) { co_return message_response(200, 0, "Success"); }
asio::awaitable<HandlerResult> route_echo(Request r) { co_return text_response(200, r.body); }
asio::awaitable<HandlerResult> route_fail(Request) { co_return ServerError::custom("fuzz"); }

class Generator {
 public:
  // Seeding from the printed seed plus the worker index makes a run repeatable.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Returns a uniform value in [0, n-1], so n must be at least 1.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Targets include unrouted paths, the asterisk form and an absolute URI, and methods include an
  // unregistered one. One request in three gets a body of up to 299 bytes, and one in eight asks
  // for the connection to close.
  std::string valid() {
    static const char* targets[] = {"/json", "/json?a=b", "/echo", "/fail", "/missing", "/", "*",
                                    "http://localhost/json"};
    static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "FOO"};
    std::string body = below(3) == 0 ? std::string(below(300), 'x') : "";
    std::string extra = below(8) == 0 ? "Connection: close\r\n" : "";
    if (below(6) == 0) {
      // One in six requests is chunked. The blank line after the optional extra header ends the
      // head, and the body chosen above goes unused.
      std::string chunked = fmt::format("{} {} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n{}\r\n",
                                        methods[below(6)], targets[below(8)], extra);
      for (std::size_t i = below(4); i > 0; --i) {
        const std::size_t n = 1 + below(40);
        // Chunk sizes are written in hex, each 1 to 40 bytes, with up to three chunks before the
        // closing zero chunk.
        chunked += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'));
      }
      return chunked + "0\r\n\r\n";
    }
    return http_request(methods[below(6)], targets[below(8)], body, extra);
  }

  // Makes 1 to 4 edits: overwrite a byte, erase up to 8, insert up to 8 copies of a random byte,
  // or insert a CRLF or a colon. It stops early if erasing leaves the string empty, since below(0)
  // must not be reached.
  std::string mutate(std::string s) {
    for (std::size_t i = 1 + below(4); i > 0 && !s.empty(); --i) {
      const std::size_t at = below(s.size());
      switch (below(4)) {
        case 0: s[at] = static_cast<char>(below(256)); break;
        case 1: s.erase(at, 1 + below(8)); break;
        case 2: s.insert(at, std::string(1 + below(8), static_cast<char>(below(256)))); break;
        case 3: s.insert(at, below(2) ? "\r\n" : ":"); break;
      }
    }
    return s;
  }

  // Returns 0 to 599 random bytes, so the scenario may send nothing at all.
  std::string random_bytes() {
    std::string s(below(600), '\0');
    for (auto& c : s) c = static_cast<char>(below(256));
    return s;
  }

  // Each of the eight scenarios has the same chance, and the default case sends a plain valid
  // request.
  std::string scenario() {
    switch (below(8)) {
      case 0: return random_bytes();
      case 1: return mutate(valid());
      case 2: return mutate(valid() + valid());
      case 3:  // oversized head
        // The header value is 4000 to 6999 bytes, and half the time the head is left without its
        // closing blank line.
        return "GET /json HTTP/1.1\r\nX-Big: " + std::string(4000 + below(3000), 'h') +
               (below(2) ? "\r\n\r\n" : "");
      case 4:  // oversized body
        // Announces 70000 to 70009 body bytes, past the 64 KiB total set for this server, without
        // sending any of them.
        return fmt::format("POST /echo HTTP/1.1\r\nContent-Length: {}\r\n\r\n", 70000 + below(10));
      case 5: {  // pipelined
        std::string s;
        for (std::size_t i = 1 + below(5); i > 0; --i) s += valid();
        return s;
      }
      case 6: return fmt::format("{} {} HTTP/1.1\r\n\r\n", below(2) ? "G\x01T" : "",
                                 below(2) ? "no-slash" : "/a b");
      default: return valid();
    }
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

TEST(pipe_server_fuzz, every_connection_ends_with_an_answer_or_its_read_deadline) {
  test_support::ServiceLoop loop;
  const std::wstring name = test_support::unique_pipe_name("fuzz");
  ServerConfig config = server_config_for(name);
  // Short deadlines let idle or stalled connections end well within the 3-second window each
  // client allows.
  config.read_deadline = 400ms;
  config.handler_deadline = 400ms;
  config.request_limits.total = 64 * 1024;
  config.request_logging = false;
  Router router;
  router.add("GET", "/json", route_json);
  router.add("POST", "/echo", route_echo);
  router.add("GET", "/fail", route_fail);
  Server server(config, std::move(router));
  auto stats = server.stats();
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(loop.ctx.get_executor(),
                                run_ipc_server_task(std::move(server), stop_rx, std::move(done_tx)));
  // Clients connect only once a pipe instance is waiting.
  ASSERT_TRUE(test_support::eventually([&] { return open_pipe_instances(name) > 0; }));

  const std::uint32_t seed = std::random_device{}();
  std::printf("fuzz seed %u\n", seed);
  const auto end = std::chrono::steady_clock::now() + 12s;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::atomic<int> connections{0};
  std::vector<std::thread> workers;
  // Six workers each get their own generator, so their scenarios differ while staying tied to the
  // one seed.
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      Generator gen(seed + static_cast<std::uint32_t>(w));
      while (std::chrono::steady_clock::now() < end) {
        const std::string bytes = gen.scenario();
        auto client = PipeHttpClient::connect(name);
        if (!client) {
          std::lock_guard lock(failures_mutex);
          failures.push_back("cannot connect");
          continue;
        }
        ++connections;
        // Split anywhere; sometimes dripped slowly. Sent beside the reads, so that a client that
        // does not read never holds up the server's replies.
        const bool drip = gen.below(6) == 0;
        std::vector<std::size_t> pieces;
        for (std::size_t at = 0; at < bytes.size();) {
          // Dripped pieces are 1 to 4 bytes and the others 1 to 2000. The pieces always add up to
          // the whole scenario.
          const std::size_t n = std::min(bytes.size() - at, 1 + gen.below(drip ? 4 : 2000));
          pieces.push_back(n);
          at += n;
        }
        std::atomic<bool> stop_sending{false};
        // The pieces are copied, while client, bytes and the flag are borrowed. The join before
        // the iteration ends keeps them alive for the whole send.
        std::thread sender([&client, &bytes, &stop_sending, pieces, drip] {
          std::size_t at = 0;
          for (std::size_t n : pieces) {
            if (stop_sending || !client->send(std::string_view(bytes).substr(at, n))) return;
            at += n;
            // A dripped piece waits 7 ms per byte, so a 4-byte piece pauses 28 ms.
            if (drip) std::this_thread::sleep_for(std::chrono::milliseconds(n * 7));
          }
        });
        // The server answers, then either closes or waits for the next request until its read
        // deadline: the pipe must close within the deadlines.
        const auto limit = std::chrono::steady_clock::now() + 3s;
        std::string problem;
        // Reads replies until the server closes the pipe, checking each one.
        while (!client->is_closed()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              limit - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            problem = "connection still open";
            break;
          }
          auto reply = client->read_reply(left);
          // With no reply in the time left, the loop checks again whether the pipe closed and how
          // much time remains.
          if (!reply) continue;
          static const std::set<int> allowed = {200, 400, 404, 408, 500};
          // Any other status, or raw text that does not start with the HTTP/1.1 status line, is a
          // problem. A later reply can overwrite the problem, and the loop keeps reading.
          if (!allowed.count(reply->status) || reply->raw.rfind("HTTP/1.1 ", 0) != 0) {
            problem = "unexpected reply " + reply->raw.substr(0, 40);
          }
        }
        // The flag stops the sender between pieces, and CancelIoEx ends a write that is already
        // under way.
        stop_sending = true;
        ::CancelIoEx(client->handle(), nullptr);  // ends a sender still blocked in a write
        sender.join();
        // Bytes left unparsed after the pipe closed mean a reply was cut short.
        if (problem.empty() && !client->pending().empty()) problem = "partial reply";
        if (!problem.empty()) {
          std::lock_guard lock(failures_mutex);
          std::string shown = bytes.substr(0, 120);
          // Bytes outside printable ASCII are shown as dots, so the failure text stays readable.
          for (auto& c : shown) {
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
          }
          failures.push_back(problem + " after: " + shown);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  std::printf("fuzz connections %d\n", connections.load());
  // gtest builds the streamed message only when the expectation fails, so front() is read only
  // when failures holds an entry.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_GT(connections.load(), 50);

  // The server still answers.
  auto control = PipeHttpClient::connect(name);
  ASSERT_TRUE(control);
  // One plain request after the fuzzing shows the server still serves.
  ASSERT_TRUE(control->send(http_request("GET", "/json")));
  auto reply = control->read_reply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  control->close();

  // Every connection, the control one included, must have been released before shutdown.
  ASSERT_TRUE(test_support::eventually([&] { return stats->open.load() == 0; }));
  // Stopping must let the server task finish with a true result and leave no pipe instance open.
  stop_tx.send();
  auto joined = loop.run(task.join());
  ASSERT_TRUE(joined.completed());
  EXPECT_TRUE(*joined.value);
  EXPECT_EQ(open_pipe_instances(name), 0u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
