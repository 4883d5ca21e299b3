/*
 * These tests run RotatingLog against real temporary folders, with base "service" and suffix
 * "log". Opening sets any existing current file aside, reusing it only when it is empty. Appending
 * rotates before a line would push the current file past the size limit; the rotated file is named
 * by local time, with a restart number when the name is taken. Clean-up keeps the given count of
 * rotated files by file time. reset moves writing to another folder, and a reader holding the
 * current file open must not block rotation.
 */
#include "core/rotating_log.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"
#include "core/rotating_log_names.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

RotatingLogSettings settings_in(const TempDir& dir, std::uint64_t max_size,
                                std::uint64_t max_files) {
  // The base and suffix are fixed so that rotated_files can parse every name the log produces.
  return RotatingLogSettings{dir.path(), "service", "log", max_size, max_files};
}

// On failure the error chain is recorded as a non-fatal failure and nullptr is returned, so the
// caller's ASSERT_TRUE(log) stops the test.
std::unique_ptr<RotatingLog> open_log(const RotatingLogSettings& settings) {
  auto log = RotatingLog::open(settings);
  if (!log) ADD_FAILURE() << log.error().chain();
  return log ? std::move(*log) : nullptr;
}

// The size includes the newline, so line_of('a', 40) is exactly 40 bytes, which keeps the limit
// arithmetic exact.
std::string line_of(char c, std::size_t size) { return std::string(size - 1, c) + "\n"; }

std::vector<std::string> rotated_files(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& n : dir.files()) {
    if (parse_rotated_log_name("service", "log", n)) out.push_back(n);
  }
  return out;
}

using test_support::eventually;

// With a limit of 100: 40 + 60 = 100 reaches the limit but does not pass it, so both lines stay;
// adding 40 more would make 140, so the file rotates first. The stamps taken before and after
// bracket the rotation time, and plain string comparison works because the stamps are zero-padded
// and fixed width.
TEST(rotating_log, rotates_before_a_line_would_pass_the_limit_into_a_file_named_by_local_time) {
  TempDir dir("rotate");
  const std::string before = format_file_time(platform::local_time_now());
  auto log = open_log(settings_in(dir, 100, 10));
  ASSERT_TRUE(log);
  log->append(line_of('a', 40));
  log->append(line_of('b', 60));  // exactly at the limit: still the same file
  log->append(line_of('c', 40));  // would pass it: a new file
  ASSERT_TRUE(log->flush());
  const std::string after = format_file_time(platform::local_time_now());

  EXPECT_EQ(read_file(dir.file("service_latest.log")), line_of('c', 40));
  const auto rotated = rotated_files(dir);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(service_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
      << rotated[0];
  // "service_" is 8 characters, and the stamp "YYYY-MM-DD_HH-MM-SS" is 19.
  const std::string stamp = rotated[0].substr(8, 19);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(read_file(dir.file(rotated[0])), line_of('a', 40) + line_of('b', 60));

  // A single line larger than the limit is written whole, into a file of its own.
  log->append(line_of('d', 250));
  log->append(line_of('e', 10));
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(read_file(dir.file("service_latest.log")), line_of('e', 10));
  EXPECT_EQ(rotated_files(dir).size(), 3u);
}

// Names for the next seconds are taken already: the rotation must add the ".restart-" number
// instead of overwriting. The file found at opening is set aside, not truncated.
TEST(rotating_log, a_taken_name_gets_a_restart_number_and_the_previous_file_survives_opening) {
  TempDir dir("clash");
  const auto now = std::chrono::system_clock::now();
  // The plain names for every second from one before to eight after now are taken, so whatever
  // second the opening falls in, its plain name clashes.
  for (int s = -1; s <= 8; ++s) {
    const LocalTime t = platform::to_local_time(now + std::chrono::seconds(s));
    write_file(dir.file(rotated_log_name("service", "log", t, 0)), "older\n");
  }
  write_file(dir.file("service_latest.log"), "previous run\n");

  // The limit is large, so any rotation here comes from the opening, not from size.
  auto log = open_log(settings_in(dir, 1 << 20, 100));
  ASSERT_TRUE(log);
  EXPECT_EQ(read_file(dir.file("service_latest.log")), "");
  std::vector<std::string> restarted;
  // Every plain-stamped file must still hold "older", proving that none was overwritten.
  for (const auto& n : rotated_files(dir)) {
    if (n.find(".restart-") != std::string::npos) restarted.push_back(n);
    else EXPECT_EQ(read_file(dir.file(n)), "older\n") << n;
  }
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_TRUE(std::regex_match(restarted[0],
                               std::regex(R"(service_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.restart-0001\.log)")))
      << restarted[0];
  EXPECT_EQ(read_file(dir.file(restarted[0])), "previous run\n");
}

// The empty current file produces no rotated file, and a limit of 0 turns rotation off: 300 lines
// of 1000 bytes make 300,000 bytes in one file.
TEST(rotating_log, an_empty_current_file_is_reused_and_size_zero_never_rotates) {
  TempDir dir("norotate");
  write_file(dir.file("service_latest.log"), "");
  auto log = open_log(settings_in(dir, 0, 3));
  ASSERT_TRUE(log);
  const std::string line = line_of('x', 1000);
  for (int i = 0; i < 300; ++i) log->append(line);
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(dir.files(), std::vector<std::string>{"service_latest.log"});
  EXPECT_EQ(read_file(dir.file("service_latest.log")).size(), 300'000u);
}

TEST(rotating_log, cleans_up_down_to_the_kept_count_and_leaves_other_files) {
  TempDir dir("cleanup");
  // Six old rotated files are written, with seconds 01 to 06.
  for (int i = 1; i <= 6; ++i) {
    write_file(dir.file(fmt::format("service_2020-01-01_00-00-0{}.log", i)), "old\n");
  }
  write_file(dir.file("notes.txt"), "keep me\n");
  write_file(dir.file("service_notes.log"), "keep me too\n");

  auto log = open_log(settings_in(dir, 50, 3));
  ASSERT_TRUE(log);
  log->append(line_of('a', 40));
  // 40 + 40 = 80 passes 50, so the file rotates, which leaves seven rotated files against a kept
  // count of 3.
  log->append(line_of('b', 40));  // rotates: a fourth-newest file appears
  // The check polls until the count reaches three, so the test does not depend on when the
  // deletions finish.
  ASSERT_TRUE(eventually([&] { return rotated_files(dir).size() == 3; }));
  const auto rotated = rotated_files(dir);
  EXPECT_EQ(rotated[0], "service_2020-01-01_00-00-05.log");
  EXPECT_EQ(rotated[1], "service_2020-01-01_00-00-06.log");
  EXPECT_EQ(read_file(dir.file(rotated[2])), line_of('a', 40));
  EXPECT_EQ(read_file(dir.file("notes.txt")), "keep me\n");
  EXPECT_EQ(read_file(dir.file("service_notes.log")), "keep me too\n");
}

// After the clock went back, a newer file carries an older stamp in its name: clean-up goes by
// the files' own times, so the file written last survives.
TEST(rotating_log, cleans_up_by_file_time_when_names_are_out_of_time_order) {
  TempDir dir("cleanup-by-time");
  struct Aged {
    const char* name;
    std::uint64_t minutes_ago;
  };
  const Aged files[] = {
      {"service_2025-10-26_02-10-00.log", 5},   // written after the clock went back
      {"service_2025-10-26_02-20-00.log", 1},   // the newest: a crash log set aside
      {"service_2025-10-26_02-40-00.log", 40},  // before the change
      {"service_2025-10-26_02-50-00.log", 30},
  };
  FILETIME now_ft{};
  ::GetSystemTimeAsFileTime(&now_ft);
  // FILETIME splits a count of 100-nanosecond units into two 32-bit halves, which are joined here.
  const std::uint64_t now = (std::uint64_t{now_ft.dwHighDateTime} << 32) | now_ft.dwLowDateTime;
  for (const Aged& f : files) {
    write_file(dir.file(f.name), "old\n");
    // One minute is 60 × 10,000,000 units of 100 ns.
    const std::uint64_t at = now - f.minutes_ago * 60 * 10'000'000;
    const FILETIME time{static_cast<DWORD>(at), static_cast<DWORD>(at >> 32)};
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime, and only the last-write time (the third
    // argument) is changed.
    const HANDLE h = ::CreateFileW(platform::widen(dir.file(f.name)).c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &time));
    ::CloseHandle(h);
  }

  // Opening alone must clean up, so there is no size rotation and no current file to set aside.
  auto log = open_log(settings_in(dir, 0, 2));  // opening cleans up as well
  ASSERT_TRUE(log);
  ASSERT_TRUE(eventually([&] { return rotated_files(dir).size() == 2; }));
  EXPECT_EQ(rotated_files(dir), (std::vector<std::string>{"service_2025-10-26_02-10-00.log",
                                                          "service_2025-10-26_02-20-00.log"}));
}

// With a kept count of 0, the previous run's file, once set aside at opening, is deleted at once.
// The rotation at 40 + 40 > 50 likewise deletes the 'a' file.
TEST(rotating_log, keeping_no_files_deletes_a_rotated_file_at_once) {
  TempDir dir("keepnone");
  write_file(dir.file("service_latest.log"), "previous run\n");
  auto log = open_log(settings_in(dir, 50, 0));
  ASSERT_TRUE(log);
  // This check runs without eventually, so the deletion must already have happened when open
  // returns.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"service_latest.log"});
  log->append(line_of('a', 40));
  log->append(line_of('b', 40));
  EXPECT_EQ(dir.files(), std::vector<std::string>{"service_latest.log"});
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(read_file(dir.file("service_latest.log")), line_of('b', 40));
}

// Buffered text is written into the first folder before the switch. The failed reset points into a
// subfolder that does not exist, so it fails with ERROR_PATH_NOT_FOUND and writing stays in the
// second folder, which therefore holds both "two" and "three".
TEST(rotating_log, reset_writes_buffered_text_into_the_old_file_and_a_failed_reset_changes_nothing) {
  TempDir first("reset-a");
  TempDir second("reset-b");
  auto log = open_log(settings_in(first, 0, 3));
  ASSERT_TRUE(log);
  log->append("one\n");
  ASSERT_TRUE(log->reset(settings_in(second, 0, 3)));
  EXPECT_EQ(read_file(first.file("service_latest.log")), "one\n");
  log->append("two\n");

  auto missing = settings_in(second, 0, 3);
  missing.directory = second.path() + "\\missing";
  auto failed = log->reset(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), ERROR_PATH_NOT_FOUND) << failed.error().chain();
  log->append("three\n");
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(read_file(second.file("service_latest.log")), "two\nthree\n");

  // A reset to the same directory sets the current file aside like a start would.
  ASSERT_TRUE(log->reset(settings_in(second, 0, 3)));
  EXPECT_EQ(read_file(second.file("service_latest.log")), "");
  ASSERT_EQ(rotated_files(second).size(), 1u);
  EXPECT_EQ(read_file(second.file(rotated_files(second)[0])), "two\nthree\n");
}

// The log snapshot reads the current file while the core writes it, and may hold it open across
// a rotation.
TEST(rotating_log, the_current_file_is_readable_meanwhile_and_a_reader_does_not_stop_rotation) {
  // The reader shares read, write and delete, as the log snapshot would. The lines a + b come to
  // 80 bytes, under the limit of 100, so the reader sees both. Adding c brings the total to 120,
  // so the file rotates while the reader's handle is still open.
  TempDir dir("shared");
  auto log = open_log(settings_in(dir, 100, 5));
  ASSERT_TRUE(log);
  log->append(line_of('a', 40));
  ASSERT_TRUE(log->flush());
  core::platform::unique_hfile reader(::CreateFileW(
      core::platform::widen(dir.file("service_latest.log")).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  log->append(line_of('b', 40));
  ASSERT_TRUE(log->flush());
  // 200 bytes holds the 80 bytes expected.
  char buf[200];
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), line_of('a', 40) + line_of('b', 40));

  log->append(line_of('c', 40));  // rotates while the reader still holds the file
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(read_file(dir.file("service_latest.log")), line_of('c', 40));
  EXPECT_EQ(rotated_files(dir).size(), 1u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
