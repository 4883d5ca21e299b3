/*
 * Tests for the process-wide core log writer. Each test first points the writer to a temporary
 * directory of its own, writes lines through write_core_log_line, flushes, and reads back
 * service_latest.log. The tests check the local-time stamp with milliseconds and its reuse within
 * one millisecond, that lines reach the disk without a flush, and that reconfiguring sends later
 * lines to the new directory after writing out the buffered ones. They also check that a failed
 * configuration keeps the current writer, and that size and count limits are clamped with one
 * warning.
 */
#include "core/core_log_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <thread>

#include "core/manager.hpp"
#include "core/platform/local_time.hpp"
#include "support/temp_dir.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;

// The writer is process-wide: every test points it to a directory of its own first.
void configure(const TempDir& dir, std::uint64_t max_size = 1 << 20, std::uint64_t max_files = 5) {
  // An ASSERT in this void helper returns only from the helper; the calling test goes on running.
  auto r = configure_core_log_writer(WriterConfig{dir.path(), max_size, max_files});
  ASSERT_TRUE(r) << r.error().chain();
}

TEST(core_log_file, lines_carry_the_local_time_with_milliseconds) {
  TempDir dir("format");
  configure(dir);
  // The machine's zone must show: this test runs with TZ set to a zone half an hour off UTC.
  TIME_ZONE_INFORMATION tz;
  ::GetTimeZoneInformation(&tz);
  // Bias is in minutes. A bias of -330 gives -330 % 60 = -30, which shows a zone half an hour off
  // whole hours is in effect.
  EXPECT_NE(tz.Bias % 60, 0) << "time zone bias " << tz.Bias;

  // The stamps are fixed-width, zero-padded text, so comparing them as strings follows time order
  // and brackets the two logged lines.
  const std::string before = format_log_time(platform::local_time_now());
  write_core_log_line(log::Level::Info, "listening");
  // The UTF-8 bytes must come out in the file unchanged, as the pattern below expects.
  write_core_log_line(log::Level::Error, "failed to bind: J\xC3\xB6rg");
  const std::string after = format_log_time(platform::local_time_now());
  // The flush makes both lines readable on disk before the file is read.
  ASSERT_TRUE(flush_core_log_writer());

  const std::string text = read_file(dir.file("service_latest.log"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] listening\n)"
                 R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] failed to bind: J\xC3\xB6rg\n)")))
      << text;
  EXPECT_LE(before, m[1].str());
  EXPECT_LE(m[1].str(), m[2].str());
  EXPECT_LE(m[2].str(), after);
}

TEST(core_log_file, format_reuses_the_text_within_a_millisecond_and_renews_it_after) {
  const auto t = std::chrono::system_clock::time_point(1740924187250ms);  // 2025-03-02 14:03:07.250Z
  std::string a, b, c;
  format_core_log_line(a, t, "listening");
  // 900 µs later is still within the same millisecond, so the same stamp text is expected.
  format_core_log_line(b, t + 900us, "ready");
  // A whole millisecond later the stamp is renewed and ends in .251.
  format_core_log_line(c, t + 1ms, "ready");
  const std::string stamp = "[" + format_log_time(platform::to_local_time(t)) + "] ";
  EXPECT_EQ(a, stamp + "listening");
  EXPECT_EQ(b, stamp + "ready");
  EXPECT_EQ(c, "[" + format_log_time(platform::to_local_time(t + 1ms)) + "] ready");
  EXPECT_TRUE(c.find(".251] ") != std::string::npos) << c;
}

TEST(core_log_file, a_line_reaches_the_disk_without_an_explicit_flush) {
  TempDir dir("noflush");
  configure(dir);
  write_core_log_line(log::Level::Info, "on its way");
  // The writer is polled for up to 20 seconds, since nothing here forces the line out.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_file(dir.file("service_latest.log"));
    if (text.find("on its way\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(text.find("] on its way\n"), std::string::npos) << text;
}

TEST(core_log_file, a_new_directory_gets_later_lines_after_the_old_file_got_the_earlier_ones) {
  TempDir first("owner-a");
  TempDir second("owner-b");
  configure(first);
  write_core_log_line(log::Level::Info, "for the first owner");
  // Reconfiguring writes the buffered line into the first directory's file before the switch.
  configure(second);
  // No wait: the configuration itself wrote the buffered line out.
  EXPECT_NE(read_file(first.file("service_latest.log")).find("] for the first owner\n"),
            std::string::npos);
  write_core_log_line(log::Level::Info, "for the second owner");
  ASSERT_TRUE(flush_core_log_writer());
  const std::string second_text = read_file(second.file("service_latest.log"));
  EXPECT_NE(second_text.find("] for the second owner\n"), std::string::npos);
  // Neither file holds the other owner's line.
  EXPECT_EQ(second_text.find("first owner"), std::string::npos);
  EXPECT_EQ(read_file(first.file("service_latest.log")).find("second owner"), std::string::npos);
}

TEST(core_log_file, a_failed_configuration_keeps_the_writer_in_place) {
  TempDir dir("keep");
  configure(dir);
  // A subdirectory that does not exist cannot hold the log file, so opening fails with
  // ERROR_PATH_NOT_FOUND and the writer stays on the first directory.
  auto r = configure_core_log_writer(WriterConfig{dir.path() + "\\missing", 1 << 20, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ERROR_PATH_NOT_FOUND);
  EXPECT_NE(r.error().message().find("failed to open log file"), std::string::npos)
      << r.error().chain();
  write_core_log_line(log::Level::Info, "still here");
  ASSERT_TRUE(flush_core_log_writer());
  EXPECT_NE(read_file(dir.file("service_latest.log")).find("] still here\n"), std::string::npos);
}

// One requested pair of limits, with the values expected to be applied when a warning is due.
struct limits_case {
  const char* name;
  std::uint64_t size;
  std::uint64_t files;
  std::optional<std::uint64_t> applied_size;   // none: within bounds, no warning
  std::optional<std::uint64_t> applied_files;
};

class core_log_limits : public ::testing::TestWithParam<limits_case> {};

TEST_P(core_log_limits, are_applied_within_bounds_with_one_warning_naming_both) {
  const limits_case& c = GetParam();
  TempDir dir(c.name);
  // The capture collects log events while it lives, so it is created before configure emits any
  // warning.
  log::Capture events;
  configure(dir, c.size, c.files);
  std::vector<std::string> warnings;
  for (const auto& e : events.events()) {
    if (e.level == log::Level::Warn) warnings.push_back(e.target + ": " + e.message);
  }
  if (c.applied_size) {
    EXPECT_EQ(warnings,
              std::vector<std::string>{fmt::format(
                  "{}: Core log limits out of bounds: requested max_log_size {} and max_log_files "
                  "{}, applying max_log_size {} and max_log_files {}",
                  manager_log_target, c.size, c.files, *c.applied_size, *c.applied_files)});
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{});
  }
  // Whatever was asked, the size applied is at least 1 MiB: two short lines share one file.
  write_core_log_line(log::Level::Info, "first");
  write_core_log_line(log::Level::Info, "second");
  ASSERT_TRUE(flush_core_log_writer());
  EXPECT_EQ(dir.files(), std::vector<std::string>{"service_latest.log"});
  EXPECT_NE(read_file(dir.file("service_latest.log")).find("] second\n"), std::string::npos);
}

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t most = UINT64_MAX;

// Sizes below 1 MiB are raised to 1 MiB and sizes above 100 MiB are lowered to 100 MiB; counts are
// kept between 1 and 16. When either limit is out of bounds, the one warning names both the
// requested and the applied values, as in "one_byte", where the count of 3 is kept unchanged. The
// last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    cases, core_log_limits,
    ::testing::Values(
        limits_case{"the_defaults_of_a_start", 10 * MiB, 8, std::nullopt, std::nullopt},
        limits_case{"lower_bounds", MiB, 1, std::nullopt, std::nullopt},
        limits_case{"upper_bounds", 100 * MiB, 16, std::nullopt, std::nullopt},
        limits_case{"zero_size_would_never_rotate", 0, 0, MiB, 1},
        limits_case{"one_byte", 1, 3, MiB, 3},
        limits_case{"just_below", MiB - 1, 1, MiB, 1},
        limits_case{"just_above", 100 * MiB + 1, 17, 100 * MiB, 16},
        limits_case{"largest", most, most, 100 * MiB, 16},
        limits_case{"only_the_count", 4 * MiB, most, 4 * MiB, 16}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
