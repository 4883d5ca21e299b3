/*
 * These tests cover pure name helpers for rotating logs. Times are formatted zero-padded, the
 * current file is named base_latest.ext, and rotated files are named base_stamp.ext with an
 * optional ".restart-N" part. Parsing accepts only that rotated form. The helper that picks files
 * to remove keeps the given count of rotated files, ordered by file time and then by name.
 */
#include "core/rotating_log_names.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

// A millisecond of 9 is padded to ".009". The file time swaps colons and spaces for dashes and an
// underscore, since a colon cannot appear in a Windows file name.
TEST(log_times, are_zero_padded) {
  const LocalTime t{2025, 3, 2, 14, 3, 7, 250};
  EXPECT_EQ(format_log_time(t), "2025-03-02 14:03:07.250");
  EXPECT_EQ(format_log_time(LocalTime{2026, 12, 31, 23, 59, 59, 9}), "2026-12-31 23:59:59.009");
  EXPECT_EQ(format_file_time(t), "2025-03-02_14-03-07");
}

// Restart 0 adds no suffix, 1 is padded to "0001", and 12345 keeps all five digits.
TEST(rotating_log_names, current_and_rotated_names) {
  const LocalTime t{2025, 3, 2, 14, 3, 7, 250};
  EXPECT_EQ(current_log_name("service", "log"), "service_latest.log");
  EXPECT_EQ(rotated_log_name("service", "log", t, 0), "service_2025-03-02_14-03-07.log");
  EXPECT_EQ(rotated_log_name("service", "log", t, 1), "service_2025-03-02_14-03-07.restart-0001.log");
  EXPECT_EQ(rotated_log_name("service", "log", t, 12345),
            "service_2025-03-02_14-03-07.restart-12345.log");
}

struct parse_case {
  const char* name;
  const char* file;
  bool rotated;
  std::uint32_t restart;
};

class rotated_name_parse : public ::testing::TestWithParam<parse_case> {};

// has_value must equal the expected flag; the restart number is checked only for names that parse.
TEST_P(rotated_name_parse, recognises_only_rotated_files_of_the_log) {
  const auto parsed = parse_rotated_log_name("service", "log", GetParam().file);
  ASSERT_EQ(parsed.has_value(), GetParam().rotated);
  if (parsed) {
    EXPECT_EQ(parsed->restart, GetParam().restart);
  }
}

// The rejected cases are the current file, another base, another suffix, a single-digit month,
// extra text before the suffix, and a ".restart-" with no digits. The name generator reuses each
// case name.
INSTANTIATE_TEST_SUITE_P(
    cases, rotated_name_parse,
    ::testing::Values(parse_case{"plain", "service_2025-03-02_14-03-07.log", true, 0},
                      parse_case{"restart", "service_2025-03-02_14-03-07.restart-0002.log", true, 2},
                      parse_case{"current", "service_latest.log", false, 0},
                      parse_case{"other_base", "core_2025-03-02_14-03-07.log", false, 0},
                      parse_case{"other_suffix", "service_2025-03-02_14-03-07.txt", false, 0},
                      parse_case{"bad_stamp", "service_2025-3-02_14-03-07.log", false, 0},
                      parse_case{"trailing_text", "service_2025-03-02_14-03-07.old.log", false, 0},
                      parse_case{"empty_restart", "service_2025-03-02_14-03-07.restart-.log", false, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// "service_latest.log" and "notes.txt" are not rotated files, which leaves five with times 100 to
// 500. Keeping 3 removes the two oldest by time (02-40 at 100, 02-50 at 200), even though 02-10
// and 02-20 are older by name. Keeping 5 removes none; keeping 0 removes all five.
TEST(rotating_log_names, removes_the_oldest_by_file_time_beyond_the_kept_count) {
  // The clock went back between the third and the fourth file: by their names, the two newest
  // files would sort first.
  const std::vector<LogDirectoryEntry> files = {
      {"service_latest.log", 900},
      {"service_2025-10-26_02-40-00.log", 100},
      {"notes.txt", 1},
      {"service_2025-10-26_02-50-00.log", 200},
      {"service_2025-10-26_02-55-00.restart-0002.log", 300},
      {"service_2025-10-26_02-10-00.log", 400},
      {"service_2025-10-26_02-20-00.log", 500},
  };
  EXPECT_EQ(rotated_logs_to_remove("service", "log", files, 3),
            (std::vector<std::string>{"service_2025-10-26_02-40-00.log",
                                      "service_2025-10-26_02-50-00.log"}));
  EXPECT_TRUE(rotated_logs_to_remove("service", "log", files, 5).empty());
  EXPECT_EQ(rotated_logs_to_remove("service", "log", files, 0).size(), 5u);

  // Equal times: by name, the restart number counted as a number.
  const std::vector<LogDirectoryEntry> same_time = {
      {"service_2025-03-02_14-03-07.restart-0010.log", 7},
      {"service_2025-03-02_14-03-07.log", 7},
      {"service_2025-03-02_14-03-07.restart-0002.log", 7},
      {"service_2024-12-31_23-59-59.log", 7},
  };
  // With all times at 7, the order by name is the 2024 file, the plain 2025 file (restart 0), then
  // restart 2 and restart 10. Keeping 1 therefore removes the first three.
  EXPECT_EQ(rotated_logs_to_remove("service", "log", same_time, 1),
            (std::vector<std::string>{"service_2024-12-31_23-59-59.log",
                                      "service_2025-03-02_14-03-07.log",
                                      "service_2025-03-02_14-03-07.restart-0002.log"}));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
