// The service's own start and stop of the pipe server, bound to the core manager: a core that
// cannot be terminated fails the stop while the pipe keeps answering, and a start still running
// when the shutdown comes leaves no core once the stop has returned. The real pipe name and route
// table, over a service root of the program's own with the fake core approved.
#include "core/server/lifecycle.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/signal.hpp"
#include "core/async/task.hpp"
#include "core/handshake.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/server/owner_request.hpp"
#include "support/core_manager_calls.hpp"
#include "support/core_start_site.hpp"
#include "support/eventually.hpp"
#include "support/pipe_http_client.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/supervised_core.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::CoreStartSite;

int magic_status() {
  auto client = test_support::PipeHttpClient::connect(L"\\\\.\\pipe\\orvi-service", 10s);
  if (!client) return 0;
  client->send(test_support::http_request(
      "GET", "/magic", {}, fmt::format("{}: {}\r\n", MAGIC_HEADER, HANDSHAKE_SENTENCE)));
  const auto reply = client->read_reply();
  return reply ? reply->status : 0;
}

std::vector<DWORD> running_children() {
  std::vector<DWORD> running;
  for (const DWORD child : test_support::children_of(::GetCurrentProcessId())) {
    if (test_support::process_running(child)) running.push_back(child);
  }
  return running;
}

// A start as the start route makes it: OWNER_AUTH_LOCK first (signalled through `holding`), then,
// a little later, start_core under its own CORE_MANAGER guard, cut after `cut` when one is given.
// Its end goes to `outcome`.
asio::awaitable<void> start_in_flight(std::shared_ptr<async::OneShotSignal> holding,
                                      std::shared_ptr<std::optional<std::string>> outcome,
                                      TolmConfig config,
                                      std::optional<std::chrono::milliseconds> cut) {
  async::MutexGuard auth = co_await OWNER_AUTH_LOCK().lock();
  holding->set();
  asio::steady_timer later(co_await asio::this_coro::executor, 300ms);
  co_await later.async_wait(asio::use_awaitable);
  auto starting = test_support::locked_start_core(std::move(config),
                                                  test_support::current_user_sid());
  if (!cut) {
    const auto done = co_await std::move(starting);
    *outcome = done ? "started" : fmt::format("{:#}", done.error());
    co_return;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, *cut);
  auto first = co_await (std::move(starting) || deadline.async_wait(asio::use_awaitable));
  *outcome = first.index() == 1 ? "cut" : "ended before the cut";
}

class service_stop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.install_core());
    STARTUP_RECONCILED.store(true);
    ASSERT_TRUE(running_children().empty());
  }
  void TearDown() override {
    const auto stopped = loop.run(test_support::stop_core_now());
    EXPECT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
  }

  std::uint32_t core_pid() {
    return loop.run([]() -> asio::awaitable<std::uint32_t> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return manager->core_pid->load();
    }());
  }

  CoreStartSite& site = CoreStartSite::instance();
  test_support::ServiceLoop loop;
};

TEST_F(service_stop, a_core_that_cannot_be_terminated_fails_the_stop_and_the_pipe_keeps_answering) {
  auto started = loop.run(start_ipc_server());
  ASSERT_TRUE(started) << started.error().message();
  ServerTask task = std::move(started).value();
  ASSERT_TRUE(test_support::eventually([] { return magic_status() == 200; }));

  const auto core_started =
      loop.run(test_support::locked_start_core(site.config(""), test_support::current_user_sid()));
  ASSERT_TRUE(core_started) << fmt::format("{:#}", core_started.error());
  const std::uint32_t pid = core_pid();
  ASSERT_NE(pid, 0u);
  {
    test_support::ArmedTerminationFailure refuse(pid, ERROR_GEN_FAILURE);
    const auto stopped = loop.run(stop_ipc_server());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("Custom error: "))
        << stopped.error().message();
    EXPECT_EQ(magic_status(), 200);
    const auto slots = loop.run(ipc_slots());
    EXPECT_TRUE(slots.shutdown_sender && slots.server_task);
    EXPECT_FALSE(task.is_finished());
    EXPECT_TRUE(test_support::process_running(pid));
  }

  // Once the core can be ended, the stop goes through: no core, no server, empty slots.
  ASSERT_TRUE(loop.run(stop_ipc_server()));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(core_pid(), 0u);
  EXPECT_FALSE(test_support::process_running(pid));
  const auto slots = loop.run(ipc_slots());
  EXPECT_FALSE(slots.server || slots.shutdown_sender || slots.server_task);
}

// A start holds OWNER_AUTH_LOCK until its commit or roll-back has ended; this one gets to
// start_core only once the stop has already stopped the core (a request served during the grace,
// or a connection still busy after it), and its core makes its pipe late. Cut: the start is
// abandoned at a shortened deadline while the core has not made its pipe yet.
TEST_F(service_stop, a_start_running_at_the_shutdown_leaves_no_core_once_the_stop_returns) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::chrono::milliseconds> cut;
  };
  const Case cases[] = {
      {"pipe late", "pipe_delay_ms: 600\n", std::nullopt},
      {"cut at a shortened deadline", "pipe_delay_ms: 3000\n", 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = loop.run(start_ipc_server());
    ASSERT_TRUE(started) << started.error().message();

    auto holding = std::make_shared<async::OneShotSignal>();
    auto outcome = std::make_shared<std::optional<std::string>>();
    auto in_flight = async::spawn_task(
        loop.ctx.get_executor(), start_in_flight(holding, outcome, site.config(c.script), c.cut));
    loop.run(holding->wait());

    const auto stopped = loop.run(stop_ipc_server());
    ASSERT_TRUE(stopped) << stopped.error().message();
    // The stop waited for the start to end.
    EXPECT_TRUE(in_flight.is_finished());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, c.cut ? "cut" : "started");
    EXPECT_EQ(core_pid(), 0u);
    EXPECT_TRUE(running_children().empty()) << running_children().size();
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
