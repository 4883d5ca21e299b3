// The pipe server under as many clients at once as it admits, served by eight threads as the
// service's console mode serves on an eight-processor machine: every reply correct, the client
// past the limit held until a connection closes, and the server answering afterwards.
#include "core/server/pipe_server.hpp"

#include <windows.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async/task.hpp"
#include "core/handshake.hpp"
#include "core/log.hpp"
#include "core/server/routes.hpp"
#include "support/eventually.hpp"
#include "support/pipe_http_client.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::http_request;
using test_support::PipeHttpClient;

constexpr int worker_threads = 8;
constexpr std::chrono::milliseconds reply_limit = 30s;
constexpr std::chrono::milliseconds keep_alive_every = 2s;
constexpr std::chrono::milliseconds round_limit = 90s;

asio::awaitable<HandlerResult> route_wait(Request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return text_response(200, "waited");
}

Router load_router() {
  Router r;
  r.add("GET", "/magic", route_magic);
  r.add("GET", "/version", route_version);
  r.add("GET", "/wait", route_wait);
  return r;
}

const std::string magic_header =
    fmt::format("{}: {}\r\n", MAGIC_HEADER, HANDSHAKE_SENTENCE);

std::string version_request() { return http_request("GET", "/version", {}, magic_header); }

// The server on a context of eight threads; stopped and joined by the destructor.
class LoadedServer {
 public:
  explicit LoadedServer(ServerConfig config) : name_(config.endpoint) {
    Server server(std::move(config), load_router());
    stats_ = server.stats();
    auto [shutdown_tx, shutdown_rx] = async::make_oneshot();
    auto [done_tx, done_rx] = async::make_oneshot();
    shutdown_ = std::move(shutdown_tx);
    completion_ = std::move(done_rx);
    task_ = async::spawn_task(
        ctx_.get_executor(),
        run_ipc_server_task(std::move(server), std::move(shutdown_rx), std::move(done_tx)));
    for (int i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { ctx_.run(); });
    EXPECT_TRUE(test_support::eventually([&] { return open_pipe_instances(name_) > 0; }));
  }
  ~LoadedServer() {
    shutdown_.send();
    for (auto& w : workers_) w.join();
    EXPECT_TRUE(task_.is_finished());
  }

  const std::wstring& name() const { return name_; }
  const ServerStats& stats() const { return *stats_; }

 private:
  std::wstring name_;
  asio::io_context ctx_{worker_threads};
  std::shared_ptr<const ServerStats> stats_;
  async::OneShotSender shutdown_;
  async::OneShotReceiver completion_;
  async::TaskHandle<server_result<void>> task_;
  std::vector<std::thread> workers_;
};

// What the clients of one round saw wrong; the first few texts are kept.
struct Findings {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<int> count{0};

  void add(std::string text) {
    ++count;
    std::lock_guard lock(mutex);
    if (texts.size() < 10) texts.push_back(std::move(text));
  }
  std::string summary() {
    std::lock_guard lock(mutex);
    return fmt::format("{} wrong, first: {}", count.load(), fmt::join(texts, " | "));
  }
};

struct Expected {
  std::string request;
  int status;
  std::string body;  // compared only when `check_body`
  bool check_body;
};

// One request and its reply on an open connection, checked.
bool exchange(PipeHttpClient& client, const Expected& e, int id, Findings& findings) {
  if (!client.send(e.request)) {
    findings.add(fmt::format("client {}: cannot send {:?}", id, e.request.substr(0, 20)));
    return false;
  }
  auto reply = client.read_reply(reply_limit);
  if (!reply) {
    findings.add(fmt::format("client {}: no reply within 30 s to {:?}", id, e.request.substr(0, 20)));
    return false;
  }
  if (reply->status != e.status || (e.check_body && reply->body != e.body)) {
    findings.add(fmt::format("client {}: {:?} answered {} {:?}", id, e.request.substr(0, 20),
                             reply->status, reply->body));
    return false;
  }
  return true;
}

// One client of a round: connects when all do, asks GET /version and keeps its connection alive
// with one every two seconds until every client has had its first answer, then goes through
// each kind of request in turn.
void client_round(const std::wstring& name, int id, int clients, std::atomic<int>& answered,
                  std::barrier<>& start, Findings& findings) {
  const Expected version{version_request(), 200, {}, false};
  const std::vector<Expected> in_turn = {
      {http_request("GET", "/magic", {}, magic_header), 200, std::string(MAGIC_GREETING), true},
      {http_request("GET", "/magic", {}, fmt::format("{}: wrong\r\n", MAGIC_HEADER)), 401, "",
       true},
      {http_request("GET", "/nowhere"), 404, "Not Found", true},
      version,
      {http_request("GET", "/wait"), 200, "waited", true},
  };
  start.arrive_and_wait();
  auto client = PipeHttpClient::connect(name, reply_limit);
  if (!client) {
    findings.add(fmt::format("client {}: cannot connect", id));
    ++answered;  // so that the others do not wait for it
    return;
  }
  const bool first = exchange(*client, version, id, findings);
  ++answered;
  if (!first) return;
  while (answered.load() < clients) {
    const auto until = std::chrono::steady_clock::now() + keep_alive_every;
    while (answered.load() < clients && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (answered.load() < clients && !exchange(*client, version, id, findings)) return;
  }
  for (const Expected& e : in_turn) {
    if (!exchange(*client, e, id, findings)) return;
  }
}

TEST(pipe_server_load, every_client_of_a_full_server_is_answered_on_eight_threads) {
  log::Capture capture;  // the request log lines stay in memory rather than on the console
  ServerConfig config = server_config_for(test_support::unique_pipe_name("load"));
  const int clients = static_cast<int>(config.connection_limit);
  LoadedServer server(std::move(config));

  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    const auto began = std::chrono::steady_clock::now();
    Findings findings;
    std::atomic<int> answered{0};
    std::barrier start(clients);
    std::vector<std::thread> threads;
    for (int id = 0; id < clients; ++id) {
      threads.emplace_back([&, id] {
        client_round(server.name(), id, clients, answered, start, findings);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.count.load(), 0) << "round " << round << ": " << findings.summary();
    EXPECT_LT(std::chrono::steady_clock::now() - began, round_limit) << "round " << round;
  }

  for (const log::Event& e : capture.events()) {
    EXPECT_NE(e.level, log::Level::Error) << e.message;
  }
  // Every permit is back once the clients have gone.
  EXPECT_TRUE(test_support::eventually([&] { return server.stats().open.load() == 0; }));
  auto after = PipeHttpClient::connect(server.name());
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->send(version_request()));
  auto reply = after->read_reply(reply_limit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// While as many connections are open as the server admits, the next client is not served; it is
// as soon as one of them closes.
TEST(pipe_server_load, the_client_past_the_limit_waits_until_a_connection_closes) {
  log::Capture quiet;
  ServerConfig config = server_config_for(test_support::unique_pipe_name("limit"));
  const int limit = static_cast<int>(config.connection_limit);
  // Idle connections stay open for the whole test, rather than ending at the read deadline.
  config.read_deadline = 10min;
  LoadedServer server(std::move(config));

  std::vector<PipeHttpClient> open;
  for (int i = 0; i < limit; ++i) {
    auto client = PipeHttpClient::connect(server.name(), reply_limit);
    ASSERT_TRUE(client) << "client " << i;
    ASSERT_TRUE(client->send(version_request()));
    auto reply = client->read_reply(reply_limit);
    ASSERT_TRUE(reply) << "client " << i;
    ASSERT_EQ(reply->status, 200);
    open.push_back(std::move(*client));
  }
  auto extra = PipeHttpClient::connect(server.name(), reply_limit);
  ASSERT_TRUE(extra);
  ASSERT_TRUE(extra->send(version_request()));
  EXPECT_FALSE(extra->read_reply(3s));
  open.front().close();
  auto reply = extra->read_reply(reply_limit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
