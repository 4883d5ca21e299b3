/*
 * Checks two pieces of the logger: format_line, which renders an event as a timestamp, a padded
 * level, the target, the message and key=value fields, with or without colour; and Capture, which
 * collects events from any thread and filters them by level, message and target.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolm_quarn_service_ipc::log {
namespace {

constexpr std::string_view target = "tolm_quarn_service_ipc::core::manager";

TEST(log_line, plain_and_coloured_forms) {
  Event e{Level::Warn, std::string(target), "Core exited", {{"pid", "42"}}};
  // 2026-12-14T09:19:54.000123Z
  const long long micros = 1797239994LL * 1'000'000 + 123;
  // WARN is padded to five columns like ERROR, hence the two spaces after the timestamp.
  EXPECT_EQ(format_line(e, micros, false),
            "2026-12-14T09:19:54.000123Z  WARN tolm_quarn_service_ipc::core::manager: Core exited "
            "pid=42");
  e.level = Level::Error;
  e.fields.clear();
  // Zero microseconds renders the epoch; with no fields nothing follows the message.
  EXPECT_EQ(format_line(e, 0, false),
            "1970-01-01T00:00:00.000000Z ERROR tolm_quarn_service_ipc::core::manager: Core exited");
  const std::string coloured = format_line(e, 0, true);
  // The coloured form wraps the level in an ANSI colour escape.
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(log_capture, records_events_from_many_threads) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) info(target, "event {} {}", t, i);
    });
  }
  for (auto& t : threads) t.join();
  trace(target, "Received Status command");
  // 8 threads times 100 info events plus one trace event gives 801, so no concurrent event is lost
  // and trace events are captured too.
  EXPECT_EQ(capture.events().size(), 801u);
  EXPECT_EQ(capture.find(Level::Info, "event 3 99", target).size(), 1u);
  EXPECT_EQ(capture.find(Level::Trace, "Received Status command").size(), 1u);
  // find matches the level as well as the message.
  EXPECT_TRUE(capture.find(Level::Warn, "event 3 99").empty());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::log
