/*
 * Exercises the core manager's shared state: the health byte and its mapping to ServiceState, the
 * rule that a running configuration is reported only alongside a recorded process id, the status
 * snapshot built from zero-means-none cells, and ShutdownSender, which fires its signal when sent
 * or dropped. Each test builds a manager with init_core_manager and reads it through coroutines
 * driven to completion by run. Coroutines lock the manager first and then any inner cell, such as
 * running_config.
 */
#include "core/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;

// Blocks until the awaitable finishes and returns its value.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return test_support::run_to_completion(std::move(operation));
}

TolmConfig sample_config() {
  return TolmConfig{CoreConfig{"C:\\cores\\quarn-pelk.exe", "\\\\.\\pipe\\quarn-pelk-abc",
                               "C:\\run\\config.yaml", "C:\\run"},
                    WriterConfig{"C:\\logs", 1024, 3}};
}

// The health cell first: it must read Running before anything has written it.
TEST(core_health, starts_running_and_reads_unknown_bytes_as_starting) {
  EXPECT_EQ(core_health(), ServiceState::Running);

  struct Case {
    std::uint8_t byte;
    ServiceState state;
  };
  // Bytes 0 to 4 map to the five states in order; any other byte, including 5, 200 and 255, reads
  // as Starting.
  for (const auto& c : {Case{0, ServiceState::Starting}, Case{1, ServiceState::Running},
                        Case{2, ServiceState::RecoveringCore}, Case{3, ServiceState::RecoveringIpc},
                        Case{4, ServiceState::Fatal}, Case{5, ServiceState::Starting},
                        Case{200, ServiceState::Starting}, Case{255, ServiceState::Starting}}) {
    // Storing the raw byte bypasses set_core_health, so out-of-range values can be tested.
    CORE_HEALTH.store(c.byte);
    EXPECT_EQ(core_health(), c.state) << int(c.byte);
  }
  set_core_health(ServiceState::Fatal);
  // Fatal is stored as byte 4, the same mapping read above.
  EXPECT_EQ(CORE_HEALTH.load(), 4);
  // Restores Running so later tests in the process see the initial value.
  set_core_health(ServiceState::Running);
  // Setting the health leaves STARTUP_RECONCILED untouched.
  EXPECT_FALSE(STARTUP_RECONCILED.load());
}

// A stored configuration is never reported while no core process is recorded (a watchdog that
// gave up leaves the configuration behind with the id 0).
TEST(running_core_config, gives_a_configuration_only_with_a_process_id) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool stored;
    bool reported;
  };
  // Only a nonzero pid together with a stored configuration gives a reported configuration; the
  // pid is returned in every case.
  for (const auto& c : {Case{"gave up", 0, true, false}, Case{"idle", 0, false, false},
                        Case{"running", 4242, true, true}, Case{"no config", 4242, false, false}}) {
    SCOPED_TRACE(c.name);
    // A fresh manager per case, so one case's pid or configuration never leaks into the next.
    auto manager = init_core_manager();
    const auto got = run([&]() -> asio::awaitable<std::pair<std::uint32_t, std::optional<TolmConfig>>> {
      auto m = co_await manager->lock();
      m->core_pid->store(c.pid);
      if (c.stored) *co_await m->running_config.lock() = sample_config();
      co_return co_await m->running_core_config();
    }());
    EXPECT_EQ(got.first, c.pid);
    EXPECT_EQ(got.second, c.reported ? std::optional(sample_config()) : std::nullopt);
  }
}

TEST(core_status_snapshot, reads_zero_cells_as_none) {
  auto manager = init_core_manager();
  const auto fresh = run([&]() -> asio::awaitable<CoreStatusSnapshot> {
    auto m = co_await manager->lock();
    co_return co_await m->core_status_snapshot();
  }());
  // A new manager's zero cells read as an all-empty snapshot.
  EXPECT_EQ(fresh, CoreStatusSnapshot{});

  // After a stop: no core, but the history of the process stays.
  const auto after_stop = run([&]() -> asio::awaitable<CoreStatusSnapshot> {
    auto m = co_await manager->lock();
    *co_await m->last_core_exit_reason->lock() = "core exited with exit code: 1";
    m->restart_count->store(2);
    m->last_recovery_at->store(1'700'000'100);
    co_return co_await m->core_status_snapshot();
  }());
  // pid and start time still read as none, because their cells are zero, while the exit reason,
  // restart count and recovery time come through.
  EXPECT_EQ(after_stop, (CoreStatusSnapshot{std::nullopt, std::nullopt,
                                            "core exited with exit code: 1", 2, 1'700'000'100}));

  const auto running = run([&]() -> asio::awaitable<CoreStatusSnapshot> {
    auto m = co_await manager->lock();
    m->core_pid->store(77);
    m->core_started_at->store(1'700'000'000);
    co_return co_await m->core_status_snapshot();
  }());
  EXPECT_EQ(running.core_pid, 77u);
  EXPECT_EQ(running.core_started_at, 1'700'000'000u);
  // The same manager keeps the restart count of 2 set in the previous block.
  EXPECT_EQ(running.restart_count, 2u);
}

// The watchdog treats a dropped sender like a sent signal; a moved-from sender sends nothing.
TEST(shutdown_sender, sends_on_send_or_on_drop) {
  auto sent = std::make_shared<async::OneShotSignal>();
  auto dropped = std::make_shared<async::OneShotSignal>();
  auto moved = std::make_shared<async::OneShotSignal>();
  {
    ShutdownSender a(sent);
    a.send();
    EXPECT_TRUE(sent->is_set());
    // b is dropped at the end of the scope, which must set its signal.
    ShutdownSender b(dropped);
    ShutdownSender c(moved);
    // c is moved into d, so c's drop sends nothing and d's drop sets moved.
    ShutdownSender d(std::move(c));
    // Until the scope ends neither dropped nor moved is set: only send or destruction fires.
    EXPECT_FALSE(moved->is_set());
    EXPECT_FALSE(dropped->is_set());
  }
  EXPECT_TRUE(dropped->is_set());
  EXPECT_TRUE(moved->is_set());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
