// The pipe server, run for real under Wine on a pipe name of each test's own, with short
// deadlines and a route table of the test's own.
#include "core/server/pipe_server.hpp"

#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/blocking.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/platform/security.hpp"
#include "support/eventually.hpp"
#include "support/pipe_http_client.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::http_request;
using test_support::PipeHttpClient;

// Every log check below filters by this target, so lines from other targets never count.
constexpr std::string_view T = pipe_server_log_target;

// A function-local static, so one mutex is shared by every handler in the process. The hold routes
// keep it and /locked needs it, so a handler that kept it past its own deadline would stall
// /locked.
async::Mutex& shared_lock() {
  static async::Mutex m;
  return m;
}

// Waits on an asio timer on the coroutine's own executor, so the event loop keeps running other
// connections during the wait. This is unlike the thread sleep inside route_hold_blocking.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Always gives the fixed envelope; the first test expects it byte for byte as
// {"code":0,"message":"Success","data":null}.
asio::awaitable<HandlerResult> route_json(Request) { co_return message_response(200, 0, "Success"); }
// Returns the body unchanged, so a body holding CRLF shows that framing goes by Content-Length and
// not by line ends.
asio::awaitable<HandlerResult> route_echo(Request r) { co_return text_response(200, r.body); }
// Fails by returning an error value rather than throwing; the server answers 500 and logs "Handler
// error: Custom error: boom".
asio::awaitable<HandlerResult> route_fail(Request) { co_return ServerError::custom("boom"); }
// Throws before its co_return, which is there only to make this a coroutine; the server answers
// 500 and logs "task failed: handler threw".
asio::awaitable<HandlerResult> route_throw(Request) {
  throw std::runtime_error("handler threw");
  co_return text_response(200, "");
}
// Holds the shared lock far beyond any handler deadline, waiting on the event loop.
asio::awaitable<HandlerResult> route_hold_waiting(Request) {
  // The guard lives in the coroutine frame. The deadline test expects the lock to be free right
  // after the 408, so the abandoned frame must be destroyed at the deadline and not after 60 s.
  auto guard = co_await shared_lock().lock();
  co_await sleep_for(60s);
  co_return text_response(200, "late");
}
// Holds the shared lock while blocking work runs, which cannot be interrupted.
asio::awaitable<HandlerResult> route_hold_blocking(Request) {
  auto guard = co_await shared_lock().lock();
  // A thread sleep cannot be cut short, so the lock stays held until it returns. That is 1500 ms
  // after the request, long past the 400 ms deadline.
  auto work = [] { std::this_thread::sleep_for(1500ms); };
  co_await async::run_blocking(std::move(work));
  co_return text_response(200, "late");
}
asio::awaitable<HandlerResult> route_locked(Request) {
  // Answers only once it gets the shared lock, so its reply time shows when an earlier handler
  // released it.
  auto guard = co_await shared_lock().lock();
  co_return text_response(200, "locked");
}
asio::awaitable<HandlerResult> route_slow(Request) {
  // Takes 1500 ms, beyond the 400 ms of test_config. Tests that need it answered raise
  // handler_deadline to 8 s or 10 s.
  co_await sleep_for(1500ms);
  co_return text_response(200, "slow");
}

// Routes match on the exact method and path. The first test shows that POST /json, DELETE /json
// and GET /JSON get 404, while a query string does not affect matching.
Router test_router() {
  Router r;
  r.add("GET", "/json", route_json);
  r.add("POST", "/echo", route_echo);
  r.add("GET", "/fail", route_fail);
  r.add("GET", "/throw", route_throw);
  r.add("GET", "/hold-waiting", route_hold_waiting);
  r.add("GET", "/hold-blocking", route_hold_blocking);
  r.add("GET", "/locked", route_locked);
  r.add("GET", "/slow", route_slow);
  return r;
}

// Keeps server_config_for's defaults for the name but shortens the three deadlines, so timeouts
// show within seconds; single tests override further fields.
ServerConfig test_config(std::wstring name) {
  ServerConfig c = server_config_for(std::move(name));
  c.read_deadline = 1500ms;
  c.handler_deadline = 400ms;
  c.shutdown_grace = 600ms;
  return c;
}

// A server task on the test's event loop.
struct RunningServer {
  // The loop that runs the server task; join drives it.
  test_support::ServiceLoop& loop;
  std::wstring name;
  // Sending this asks run_ipc_server_task to stop; stop() does this for the caller, and join()
  // alone is for servers that end by themselves.
  async::OneShotSender shutdown;
  // The other end of done_tx, which was handed to the server task; tests check is_done() after
  // join.
  async::OneShotReceiver completion;
  async::TaskHandle<server_result<void>> task;
  // Taken from the Server before it is moved into the task, so the counters stay readable after
  // the task ends.
  std::shared_ptr<const ServerStats> stats;

  server_result<void> stop() {
    shutdown.send();
    return join();
  }
  server_result<void> join() {
    // Runs the loop until the task's join completes; the EXPECT reports a loop that stopped before
    // it did.
    auto joined = loop.run(task.join());
    EXPECT_TRUE(joined.completed()) << joined.error_text();
    return std::move(*joined.value);
  }
};

// Counts the name's open instances before the server exists. The wait below can then tell the new
// listening instance apart from instances left by an earlier server. The wait also ends when the
// task has already finished, as when binding fails, so start() never waits out the full poll.
// Passing create lets a test hook every pipe creation.
RunningServer start(test_support::ServiceLoop& loop, ServerConfig config, Router router = test_router(),
                    detail::CreatePipeInstance create = detail::create_named_pipe) {
  const std::wstring name = config.endpoint;
  const std::size_t before = open_pipe_instances(name);
  Server server(std::move(config), std::move(router), std::move(create));
  auto stats = server.stats();
  // Two one-shot pairs: one carries the shutdown request into the task, the other signals
  // completion back out.
  auto [shutdown_tx, shutdown_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(
      loop.ctx.get_executor(),
      run_ipc_server_task(std::move(server), std::move(shutdown_rx), std::move(done_tx)));
  RunningServer running{loop, name, std::move(shutdown_tx), std::move(done_rx), std::move(task),
                        stats};
  EXPECT_TRUE(eventually([&] {
    return open_pipe_instances(name) > before || running.task.is_finished();
  }));
  return running;
}

PipeHttpClient connect(const std::wstring& name) {
  auto c = PipeHttpClient::connect(name);
  // Records a non-fatal failure when the pipe cannot be opened.
  if (!c) ADD_FAILURE() << "cannot connect";
  return std::move(*c);
}

// The exact bytes the server must write: the status line, a lowercase content-type, then
// Content-Length, a blank line and the body. For example, "Not Found" gives "Content-Length: 9".
std::string expected_reply(std::string_view status_line, std::string_view type, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\ncontent-type: {}\r\nContent-Length: {}\r\n\r\n{}", status_line,
                     type, body.size(), body);
}

TEST(pipe_server, replies_byte_for_byte_and_routes_by_method_and_path) {
  test_support::ServiceLoop loop;
  log::Capture capture;
  auto server = start(loop, test_config(test_support::unique_pipe_name("routes")));
  // One connection serves every case in order, so each reply also shows that the connection stayed
  // open after the one before, 404 and 500 included.
  auto client = connect(server.name);

  struct Case {
    std::string request;
    std::string raw;
  };
  const std::string envelope = R"({"code":0,"message":"Success","data":null})";
  const std::vector<Case> cases = {
      {http_request("GET", "/json"), expected_reply("200 OK", "application/json", envelope)},
      {http_request("GET", "/json?x=1&y=2"), expected_reply("200 OK", "application/json", envelope)},
      {http_request("POST", "/echo", "a\r\nb"),
       expected_reply("200 OK", "text/plain; charset=utf-8", "a\r\nb")},
      {http_request("GET", "/other"),
       expected_reply("404 Not Found", "text/plain; charset=utf-8", "Not Found")},
      {http_request("POST", "/json", "{}"),
       expected_reply("404 Not Found", "text/plain; charset=utf-8", "Not Found")},
      {http_request("DELETE", "/json"),
       expected_reply("404 Not Found", "text/plain; charset=utf-8", "Not Found")},
      {http_request("GET", "/JSON"),
       expected_reply("404 Not Found", "text/plain; charset=utf-8", "Not Found")},
      {http_request("GET", "/fail"),
       expected_reply("500 Internal Server Error", "text/plain; charset=utf-8",
                      "Internal Server Error")},
      {http_request("GET", "/throw"),
       expected_reply("500 Internal Server Error", "text/plain; charset=utf-8",
                      "Internal Server Error")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->raw, c.raw) << c.request;
  }
  // Each error route logs exactly one error line carrying its own text.
  EXPECT_EQ(capture.find(log::Level::Error, "Handler error: Custom error: boom", T).size(), 1u);
  EXPECT_EQ(capture.find(log::Level::Error, "Handler error: task failed: handler threw", T).size(),
            1u);
  EXPECT_TRUE(server.stop());
}

TEST(pipe_server, logs_two_info_lines_per_request_with_connections_numbered_from_one) {
  test_support::ServiceLoop loop;
  log::Capture capture;
  auto server = start(loop, test_config(test_support::unique_pipe_name("log")));
  // Two connections with one request each, so the connection number in the arrival line goes 1,
  // then 2.
  for (int i = 0; i < 2; ++i) {
    auto client = connect(server.name);
    ASSERT_TRUE(client.send(http_request("GET", "/json?q")));
    ASSERT_TRUE(client.read_reply());
  }
  // Stopping first makes sure the shutdown and stopped lines are logged before the events are
  // read.
  ASSERT_TRUE(server.stop());
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target == T && e.level == log::Level::Info) lines.push_back(e.message);
  }
  // Each request gives exactly two info lines: the arrival line with method, target and connection
  // number, then the reply line with the status.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("🚀 HTTP IPC Server listening on {}",
                                   core::platform::narrow(server.name)),
                       "👤 GET /json?q 1", "✅ GET /json?q - 200 OK", "👤 GET /json?q 2",
                       "✅ GET /json?q - 200 OK", "Server shutdown requested",
                       "HTTP IPC Server stopped"}));
  // accepted counts connections and replies_written counts replies; here both are 2.
  EXPECT_EQ(server.stats->accepted.load(), 2u);
  EXPECT_EQ(server.stats->replies_written.load(), 2u);
}

TEST(pipe_server, handler_deadline_answers_408_at_once_and_releases_the_handlers_lock) {
  // Each path runs with its own loop, log capture and pipe name, so the lock and the logs of one
  // run cannot affect the other.
  for (const char* path : {"/hold-waiting", "/hold-blocking"}) {
    SCOPED_TRACE(path);
    test_support::ServiceLoop loop;
    log::Capture capture;
    auto server = start(loop, test_config(test_support::unique_pipe_name("deadline")));
    auto first = connect(server.name);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.send(http_request("GET", path)));
    auto reply = first.read_reply();
    // Measured from send to full reply, so it includes the 400 ms deadline plus the server's and
    // client's own time.
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw,
              expected_reply("408 Request Timeout", "text/plain; charset=utf-8", "Handler timeout"));
    // The deadline is 400 ms; the blocking work would have taken 1500 ms.
    EXPECT_LT(took, 1200ms);
    // A timeout is logged once, as a warning.
    EXPECT_EQ(capture.find(log::Level::Warn, "Handler timeout", T).size(), 1u);

    // The same connection goes on; a request taking the dropped handler's lock gets it: at once
    // when the handler waited on the event loop, once its work has returned when it was blocking.
    if (std::string_view(path) == "/hold-blocking") std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(first.send(http_request("GET", "/locked")));
    // A longer wait than the default, since /locked can only answer once the lock is released.
    reply = first.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "locked");
    EXPECT_TRUE(server.stop());
  }
}

TEST(pipe_server, oversized_head_or_request_gets_400_and_a_close) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string failure;
  };
  // 4100 bytes on their own are already more than the 4096-byte head limit.
  const std::string long_value(4100, 'a');
  const std::vector<Case> cases = {
      // Never ends its head: more than 4096 bytes without the empty line.
      {"unended_head", "GET /json HTTP/1.1\r\nX-Long: " + long_value,
       "Header size exceeds maximum allowed"},
      // A whole head, but longer than 4096 bytes.
      {"long_head", "GET /json HTTP/1.1\r\nX-Long: " + long_value + "\r\n\r\n",
       "Header size exceeds maximum allowed"},
      // Announces more than the limit: refused before the body is sent.
      {"announced_body", "POST /echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
       "Request size exceeds maximum allowed"},
      // Chunked, growing beyond the limit.
      {"chunked_body",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string s;
             // Each chunk is 0x1000 = 4096 bytes, so 20 chunks give 81920 bytes of body, beyond
             // the 65536 total set below.
             for (int i = 0; i < 20; ++i) s += "1000\r\n" + std::string(4096, 'b') + "\r\n";
             return s;
           }(),
       "Request size exceeds maximum allowed"},
      {"bad_method", "G(T /json HTTP/1.1\r\n\r\n", ""},
      {"bad_target", "GET json HTTP/1.1\r\n\r\n", ""},
  };
  test_support::ServiceLoop loop;
  log::Capture capture;
  ServerConfig config = test_config(test_support::unique_pipe_name("limits"));
  // 64 KiB, so both the announced 70000 bytes and the 81920 chunked bytes exceed it.
  config.request_limits.total = 64 * 1024;
  auto server = start(loop, config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the capture so each case's log check sees only its own lines.
    capture.clear();
    auto client = connect(server.name);
    client.send(c.bytes);  // the server may close before it has taken every byte
    auto reply = client.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw,
              expected_reply("400 Bad Request", "text/plain; charset=utf-8", "Bad Request"));
    // After a 400 the server also closes the connection, so a later request on it cannot be read.
    EXPECT_TRUE(client.closed_within(5s));
    auto errors = capture.events();
    bool logged = false;
    for (const auto& e : errors) {
      // rfind with position 0 succeeds only when the message starts with the prefix.
      if (e.level == log::Level::Error && e.message.rfind("Failed to parse request: ", 0) == 0) {
        logged = true;
        if (!c.failure.empty()) {
          EXPECT_EQ(e.message, "Failed to parse request: " + c.failure);
        }
      }
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(server.stop());
}

TEST(pipe_server, silent_client_is_dropped_at_the_read_deadline_counting_idle_time) {
  test_support::ServiceLoop loop;
  log::Capture capture;
  ServerConfig config = test_config(test_support::unique_pipe_name("idle"));
  // 800 ms, so the checks below bracket it: still open at 400 ms and closed no sooner than about
  // 750 ms.
  config.read_deadline = 800ms;
  auto server = start(loop, config);

  auto silent = connect(server.name);
  auto start_wait = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.closed_within(400ms));  // not before the deadline
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start_wait, 750ms);
  // The server wrote nothing to the silent client before closing.
  EXPECT_TRUE(silent.pending().empty());
  // The pipe closes as the deadline passes; the line follows.
  EXPECT_TRUE(eventually(
      [&] { return capture.find(log::Level::Warn, "Read timeout on connection 1", T).size() == 1; }));

  // Idle time after a reply counts: a request every 500 ms keeps the connection, with a partial
  // request in between too; a pause beyond the deadline ends it.
  auto client = connect(server.name);
  // Three rounds of 500 ms make 1500 ms in all, beyond the 800 ms deadline. The connection
  // survives only because each pause is shorter than the deadline, not because time is counted
  // from the connect.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(client.send(http_request("GET", "/json")));
    ASSERT_TRUE(client.read_reply());
  }
  ASSERT_TRUE(client.send("GET /json HTTP/1.1\r\n"));  // started, never finished
  start_wait = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_within(5s));
  // A started head does not hold the connection open: it still closes well within 1500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start_wait, 1500ms);
  // The pipe closes as the deadline passes; the line follows.
  EXPECT_TRUE(eventually(
      [&] { return capture.find(log::Level::Warn, "Read timeout on connection 2", T).size() == 1; }));
  EXPECT_TRUE(server.stop());
}

// The phases of a connection share one timer: a read deadline shorter than the handler phase
// before it must still end the connection at its own time, not when the handler's would have.
TEST(pipe_server, read_deadline_after_a_longer_handler_phase_keeps_its_own_time) {
  test_support::ServiceLoop loop;
  log::Capture capture;
  ServerConfig config = test_config(test_support::unique_pipe_name("phases"));
  // The read deadline is 500 ms and the handler deadline 8 s; /slow's 1500 ms is past the first
  // but well inside the second.
  config.read_deadline = 500ms;
  config.handler_deadline = 8s;
  auto server = start(loop, config);

  auto client = connect(server.name);
  ASSERT_TRUE(client.send(http_request("GET", "/slow")));  // 1500 ms: past the read deadline
  auto reply = client.read_reply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
  // Silent now: dropped after the read deadline, long before the handler deadline would end.
  const auto replied = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_within(5s));
  // 4 s is far below the 8 s handler deadline, so the close must come from the read deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - replied, 4s);
  EXPECT_TRUE(eventually(
      [&] { return capture.find(log::Level::Warn, "Read timeout on connection 1", T).size() == 1; }));
  EXPECT_TRUE(server.stop());
}

TEST(pipe_server, closes_after_the_32nd_reply_and_honours_connection_close) {
  test_support::ServiceLoop loop;
  auto server = start(loop, test_config(test_support::unique_pipe_name("limit32")));
  auto client = connect(server.name);
  for (int i = 0; i < 32; ++i) {
    // Even rounds ask for /nowhere and get 404, odd rounds /json. Error replies count toward the
    // 32 as well.
    ASSERT_TRUE(client.send(http_request("GET", i % 2 ? "/json" : "/nowhere"))) << i;
    ASSERT_TRUE(client.read_reply()) << i;
  }
  EXPECT_TRUE(client.closed_within(5s));

  auto once = connect(server.name);
  // The extra header argument adds Connection: close, after which the server closes following its
  // single reply.
  ASSERT_TRUE(once.send(http_request("GET", "/json", "", "Connection: close\r\n")));
  ASSERT_TRUE(once.read_reply());
  EXPECT_TRUE(once.closed_within(5s));
  EXPECT_TRUE(server.stop());
}

TEST(pipe_server, client_beyond_the_connection_limit_waits_until_a_connection_ends) {
  test_support::ServiceLoop loop;
  ServerConfig config = test_config(test_support::unique_pipe_name("permits"));
  // Only two connections are served at once. The 10 s read deadline keeps a and b from timing out
  // while the third client waits.
  config.connection_limit = 2;
  config.read_deadline = 10s;
  auto server = start(loop, config);
  auto a = connect(server.name);
  auto b = connect(server.name);
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->send(http_request("GET", "/json")));
    ASSERT_TRUE(c->read_reply());
  }
  auto waiting = connect(server.name);
  ASSERT_TRUE(waiting.send(http_request("GET", "/json")));
  // No reply within 700 ms shows the third connection is waiting for a free slot, not being
  // served.
  EXPECT_FALSE(waiting.read_reply(700ms));
  a.close();
  EXPECT_TRUE(waiting.read_reply(5s));
  // Closing the rest before stop keeps the shutdown from having to wait for them.
  b.close();
  waiting.close();
  EXPECT_TRUE(server.stop());
}

TEST(pipe_server, shutdown_waits_the_grace_period_for_a_busy_connection) {
  test_support::ServiceLoop loop;
  log::Capture capture;
  ServerConfig config = test_config(test_support::unique_pipe_name("shutdown"));
  // Raised so /slow's 1500 ms is not cut off at the usual 400 ms.
  config.handler_deadline = 10s;
  auto server = start(loop, config);
  auto busy = connect(server.name);
  ASSERT_TRUE(busy.send(http_request("GET", "/slow")));
  // Waits for the arrival line, so the connection is busy in its handler when shutdown is asked.
  ASSERT_TRUE(eventually([&] { return !capture.find(log::Level::Info, "👤 GET /slow 1", T).empty(); }));

  const auto asked = std::chrono::steady_clock::now();
  server.shutdown.send();
  // The grace period of 600 ms passes with the connection still busy.
  auto result = server.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(server.completion.is_done());
  // 550 ms rather than the full 600 ms grace leaves room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 550ms);
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    // Trace lines and the per-request lines are left out, so the list does not depend on when
    // /slow finishes relative to the shutdown lines.
    if (e.target == T && e.level != log::Level::Trace && e.message.rfind("👤", 0) != 0 &&
        e.message.rfind("✅", 0) != 0) {
      lines.push_back(e.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("🚀 HTTP IPC Server listening on {}",
                                   core::platform::narrow(server.name)),
                       "Server shutdown requested", "Shutting down with 1 active connections",
                       "HTTP IPC Server stopped"}));
  // The connection goes on by itself and is answered.
  auto reply = busy.read_reply(5s);
  // The reply arrives after join returned, so the server task ended while this connection was
  // still being handled.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
}

TEST(pipe_server, every_instance_carries_the_pipe_descriptor) {
  test_support::ServiceLoop loop;
  auto server = start(loop, test_config(test_support::unique_pipe_name("sd")));
  // The first round's client takes the instance made at start, the second the instance made after
  // the first was accepted.
  for (int i = 0; i < 2; ++i) {  // the first instance, then the next one
    // READ_CONTROL is asked for so GetSecurityInfo can read the DACL through the client's handle.
    auto client = PipeHttpClient::connect(server.name, 10s, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
    ASSERT_TRUE(client);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetSecurityInfo(client->handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    core::platform::unique_security_descriptor owned(sd);
    auto text = core::platform::sddl_from_security_descriptor(sd, DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(text);
    // Compared as the text the conversion gives back, which may spell the access mask differently
    // from the configured string tested at the end.
    EXPECT_EQ(*text, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)");
    ASSERT_TRUE(client->send(http_request("GET", "/json")));
    ASSERT_TRUE(client->read_reply());
  }
  EXPECT_TRUE(server.stop());
}

// Records each creation's open mode and fails those whose number is in `failing` (1-based).
struct CreationLog {
  // Guards the vectors below; both hook and first_flags lock it.
  std::mutex mutex;
  std::vector<DWORD> open_modes;
  std::vector<DWORD> pipe_modes;
  // Creation numbers that fail, counted from 1 in the order creations are asked for.
  std::vector<int> failing;

  detail::CreatePipeInstance hook() {
    // The lambda keeps this, so the CreationLog must outlive the server; each test declares it
    // before start and joins the server before it goes out of scope.
    return [this](const detail::PipeCreation& c) -> HANDLE {
      std::lock_guard lock(mutex);
      open_modes.push_back(c.open_mode);
      pipe_modes.push_back(c.pipe_mode);
      // Counted after this call is recorded, so the first creation is number 1.
      const int n = static_cast<int>(open_modes.size());
      if (std::find(failing.begin(), failing.end(), n) != failing.end()) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      // Every creation not listed in failing goes to the real create_named_pipe.
      return detail::create_named_pipe(c);
    };
  }
  // For each creation in order, whether FILE_FLAG_FIRST_PIPE_INSTANCE was set.
  std::vector<bool> first_flags() {
    std::lock_guard lock(mutex);
    std::vector<bool> out;
    for (DWORD m : open_modes) out.push_back((m & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0);
    return out;
  }
};

TEST(pipe_server, a_failed_next_instance_ends_serving_instead_of_looping) {
  test_support::ServiceLoop loop;
  log::Capture capture;
  CreationLog creations;
  creations.failing = {2, 3};  // the next instance after the first client, then the retry
  auto server = start(loop, test_config(test_support::unique_pipe_name("nextfail")), test_router(),
                      creations.hook());
  auto client = connect(server.name);
  ASSERT_TRUE(client.send(http_request("GET", "/json")));
  EXPECT_TRUE(client.read_reply());  // the connected client is still served
  auto result = server.join();       // no shutdown sent: serving ends by itself
  ASSERT_FALSE(result);
  // The OS text for access denied; the join result and the log line are both built from it.
  const std::string io = Error::os(ERROR_ACCESS_DENIED).message();
  EXPECT_EQ(result.error().message(), "IO error: " + io);
  EXPECT_EQ(capture.find(log::Level::Error, "Failed to accept connection: " + io, T).size(), 1u);
  EXPECT_TRUE(server.completion.is_done());
  // Exactly three creations: the first, the failed next one and one retry. After that the server
  // stopped trying instead of looping.
  EXPECT_EQ(creations.first_flags().size(), 3u);

  // A first instance that cannot be created ends serving at once.
  CreationLog refused;
  // Failing creation 1 means the very first instance cannot be made.
  refused.failing = {1};
  auto unbound = start(loop, test_config(test_support::unique_pipe_name("bindfail")), test_router(),
                       refused.hook());
  // No stop is sent; start already returned because the task had finished.
  auto bind = unbound.join();
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().message(), "Connection error: Failed to bind server: " + io);
}

TEST(pipe_server, first_instance_flag_only_when_the_process_holds_no_instance_of_the_name) {
  test_support::ServiceLoop loop;
  const std::wstring name = test_support::unique_pipe_name("flags");
  ServerConfig config = test_config(name);
  config.read_deadline = 20s;  // the old connection stays open across the rebuild
  config.shutdown_grace = 100ms;

  CreationLog first;
  auto a = start(loop, config, test_router(), first.hook());
  auto old_client = connect(name);
  ASSERT_TRUE(old_client.send(http_request("GET", "/json")));
  ASSERT_TRUE(old_client.read_reply());
  ASSERT_TRUE(a.stop());
  // Only the first instance carries the flag; the one made after the client connected does not.
  EXPECT_EQ(first.first_flags(), (std::vector<bool>{true, false}));
  // Every instance uses the same pipe mode.
  for (DWORD mode : first.pipe_modes) {
    EXPECT_EQ(mode, static_cast<DWORD>(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS));
  }
  // With the flag masked off, the first open mode is duplex and overlapped and nothing else.
  EXPECT_EQ(first.open_modes[0] & ~static_cast<DWORD>(FILE_FLAG_FIRST_PIPE_INSTANCE),
            static_cast<DWORD>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED));

  // A rebuild while the old server's connection is still open.
  ASSERT_EQ(open_pipe_instances(name), 1u);
  // The old client still holds one instance of the name, so none of the rebuild's instances
  // carries the flag, as first_flags shows below.
  CreationLog rebuild;
  auto b = start(loop, config, test_router(), rebuild.hook());
  auto new_client = connect(name);
  ASSERT_TRUE(new_client.send(http_request("GET", "/json")));
  ASSERT_TRUE(new_client.read_reply());
  new_client.close();
  old_client.close();
  ASSERT_TRUE(b.stop());
  EXPECT_EQ(rebuild.first_flags(), (std::vector<bool>{false, false}));

  // Once every instance has closed, the next server's first instance carries the flag again.
  ASSERT_TRUE(eventually([&] { return open_pipe_instances(name) == 0; }));
  CreationLog after;
  // Stopped before any client connects, so exactly one creation takes place.
  auto c = start(loop, config, test_router(), after.hook());
  ASSERT_TRUE(c.stop());
  EXPECT_EQ(after.first_flags(), (std::vector<bool>{true}));
}

TEST(pipe_server, config_of_the_service_and_the_endpoint_check) {
  // The pipe side's health starts as Starting, until the supervisor first writes it.
  EXPECT_EQ(ipc_health(), ServiceState::Starting);
  // Pins each default of the service's configuration.
  auto config = ipc_server_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint, L"\\\\.\\pipe\\orvi-service");
  EXPECT_EQ(config->security_descriptor, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;AU)");
  EXPECT_EQ(config->read_deadline, 5s);
  EXPECT_EQ(config->handler_deadline, 25s);
  EXPECT_EQ(config->shutdown_grace, 3s);
  EXPECT_EQ(config->connection_limit, 128u);
  EXPECT_EQ(config->request_limits.head, 4096u);
  EXPECT_EQ(config->request_limits.total, 10485760u);
  EXPECT_EQ(config->requests_per_connection, 32u);
  EXPECT_TRUE(config->request_logging);

  struct Case {
    std::wstring name;
    bool valid;
  };
  // A path is valid only in the form \\host\pipe\name with a non-empty name. A host other than "."
  // passes, and "pipe" matches in any case. The length of 12 keeps the embedded NUL in the string.
  const std::vector<Case> cases = {
      {L"\\\\.\\pipe\\orvi-service", true},   {L"\\\\server\\PIPE\\x", true},
      {L"\\\\.\\pipe\\", false},              {L"\\\\\\pipe\\x", false},
      {L"\\\\.\\pipes\\x", false},            {L"\\.\\pipe\\x", false},
      {L"C:\\pipe\\x", false},                {std::wstring(L"\\\\.\\pipe\\a\0b", 12), false},
      {L"", false},
  };
  for (const auto& c : cases) {
    auto checked = check_ipc_endpoint(c.name);
    EXPECT_EQ(checked.has_value(), c.valid) << core::platform::narrow(c.name);
    if (!checked) {
      // Every invalid case gets the same message.
      EXPECT_EQ(checked.error().message(),
                "Configuration error: Invalid IPC endpoint: not a named pipe path");
    }
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
