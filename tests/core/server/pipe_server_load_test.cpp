// The pipe server under as many clients at once as it admits, served by eight threads as the
// service's console mode serves on an eight-processor machine: every reply correct, the client
// past the limit held until a connection closes, and the server answering afterwards.
#include "core/server/pipe_server.hpp"

#include <windows.h>

#include <chrono>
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
#include "support/load_rounds.hpp"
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

// A round as the service's clients would make it: GET /version first, then GET /magic with the
// right and with a wrong handshake, an unknown path, GET /version again and a handler that waits.
test_support::LoadRound load_round(const std::wstring& pipe, int clients) {
  const test_support::LoadExchange version{"GET /version", version_request(), 200, std::nullopt};
  return test_support::LoadRound{
      pipe,
      clients,
      version,
      {
          {"GET /magic", http_request("GET", "/magic", {}, magic_header), 200,
           std::string(MAGIC_GREETING)},
          {"GET /magic, wrong handshake",
           http_request("GET", "/magic", {}, fmt::format("{}: wrong\r\n", MAGIC_HEADER)), 401,
           ""},
          {"GET /nowhere", http_request("GET", "/nowhere"), 404, "Not Found"},
          version,
          {"GET /wait", http_request("GET", "/wait"), 200, "waited"},
      },
      reply_limit,
      keep_alive_every,
  };
}

TEST(pipe_server_load, every_client_of_a_full_server_is_answered_on_eight_threads) {
  log::Capture capture;  // the request log lines stay in memory rather than on the console
  ServerConfig config = server_config_for(test_support::unique_pipe_name("load"));
  const int clients = static_cast<int>(config.connection_limit);
  LoadedServer server(std::move(config));

  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    const auto outcome = test_support::run_load_round(load_round(server.name(), clients));
    EXPECT_EQ(outcome.wrong, 0) << "round " << round << ": " << outcome.summary();
    EXPECT_LT(outcome.took, round_limit) << "round " << round;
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
