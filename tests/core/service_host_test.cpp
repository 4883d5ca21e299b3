// The control handler's answers and its channel, and the console shutdown signal's listeners,
// called directly (the service manager of Wine cannot send most controls, and a test process has
// no console to raise close, logoff or shutdown events on).
#include "core/service_host.hpp"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "support/eventually.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::chrono_literals;

TEST(service_log, no_color_turns_colours_off_only_when_set_non_empty_and_valid) {
  EXPECT_TRUE(log_colour_for(nullptr));
  EXPECT_TRUE(log_colour_for(L""));
  EXPECT_FALSE(log_colour_for(L"1"));
  EXPECT_FALSE(log_colour_for(L"\U0001F600"));  // a surrogate pair
  const wchar_t lone_high[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  const wchar_t lone_low[] = {static_cast<wchar_t>(0xDC00), 0};
  const wchar_t high_at_end[] = {L'x', static_cast<wchar_t>(0xDBFF), 0};
  EXPECT_TRUE(log_colour_for(lone_high));
  EXPECT_TRUE(log_colour_for(lone_low));
  EXPECT_TRUE(log_colour_for(high_at_end));
}

TEST(service_control_handler, answers_and_stop_requests) {
  struct Case {
    DWORD control;
    DWORD answer;
    bool stops;
  } cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, true},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED, true},
      {0x1234, ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    ServiceControlChannel channel;
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &channel), c.answer);
    EXPECT_EQ(channel.stop->is_set(), c.stops);
    EXPECT_EQ(channel.released.load(), c.stops);
  }
}

TEST(service_control_handler, controls_after_the_release_leave_the_channel_alone) {
  ServiceControlChannel channel;
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &channel), NO_ERROR);
  // The receiver may be gone by now; what follows must not touch the channel.
  auto stop = std::move(channel.stop);
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &channel), NO_ERROR);
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &channel), NO_ERROR);
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &channel), NO_ERROR);
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_PAUSE, 0, nullptr, &channel),
            static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(channel.stop, nullptr);
}

TEST(service_control_handler, stop_from_another_thread_wakes_the_waiting_run) {
  ServiceControlChannel channel;
  test_support::ServiceLoop loop;
  auto waiting = async::spawn_task(loop.ctx.get_executor(), channel.stop->wait());
  std::thread dispatcher([&] {
    service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &channel);
    service_control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &channel);
  });
  dispatcher.join();
  EXPECT_TRUE(loop.run(waiting.join()).completed());
}

TEST(console_shutdown_signal, each_event_gives_its_line_and_releases_the_listeners) {
  struct Case {
    DWORD event;
    std::string line;
  } cases[] = {
      {CTRL_C_EVENT, "Received Ctrl+C"},
      {CTRL_BREAK_EVENT, "Received Ctrl+Break"},
      {CTRL_CLOSE_EVENT, "Received console close"},
      {CTRL_LOGOFF_EVENT, "Received logoff"},
      {CTRL_SHUTDOWN_EVENT, "Received system shutdown"},
  };
  test_support::ServiceLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log::Capture capture;
    ConsoleShutdownSignal signal;
    // Before the first wait the system's default handling stays.
    EXPECT_FALSE(console_event_routine(c.event));
    auto waiting = async::spawn_task(loop.ctx.get_executor(), signal.wait());
    ASSERT_TRUE(test_support::eventually([&] { return console_event_routine(c.event); }));
    ASSERT_TRUE(loop.run(waiting.join()).completed());
    std::vector<std::string> lines;
    for (const auto& e : capture.events()) lines.push_back(e.message);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    // Released: the default handling is back, and a later wait completes at once, silently.
    EXPECT_FALSE(console_event_routine(c.event));
    loop.run(signal.wait());
    EXPECT_EQ(capture.events().size(), 1u);
  }
}

TEST(console_shutdown_signal, a_cancelled_wait_loses_no_event) {
  test_support::ServiceLoop loop;
  ConsoleShutdownSignal signal;
  auto first = async::spawn_task(loop.ctx.get_executor(), signal.wait());
  // Long enough for the wait to have installed the listeners.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(first.is_finished());
  first.abort();
  EXPECT_TRUE(loop.run(first.join()).aborted());
  // The listeners stay installed between waits.
  EXPECT_TRUE(console_event_routine(CTRL_C_EVENT));
  log::Capture capture;
  loop.run(signal.wait());
  EXPECT_EQ(capture.find(log::Level::Info, "Received Ctrl+C", service_log_target).size(), 1u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
