/*
 * Checks the in-memory core log. Pushing 150 lines leaves only the newest 100, oldest first, and
 * clearing empties it. With four concurrent writers, a reader never sees more than 100 lines.
 */
#include "core/core_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolm_quarn_service_ipc::core {
namespace {

TEST(core_log, keeps_the_last_100_lines_oldest_first) {
  clear_core_log();
  for (int i = 0; i < 150; ++i) push_core_log_line("line " + std::to_string(i));
  const auto lines = core_log_lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 149");
  clear_core_log();
  EXPECT_TRUE(core_log_lines().empty());
}

TEST(core_log, never_holds_more_than_100_lines_under_concurrent_writers) {
  clear_core_log();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) push_core_log_line(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // These reads race the writers on purpose, since the cap must hold at every moment.
  for (int i = 0; i < 200; ++i) EXPECT_LE(core_log_lines().size(), 100u);
  for (auto& w : writers) w.join();
  EXPECT_EQ(core_log_lines().size(), 100u);
  clear_core_log();
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
