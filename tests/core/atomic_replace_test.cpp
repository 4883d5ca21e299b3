/*
 * Tests the temporary sibling path generator and atomic_replace on Windows. Sibling names are
 * parsed back into a prefix, process id, timestamp and counter to check that they lie beside the
 * target and never repeat. atomic_replace is checked both for replacing an existing target and for
 * moving into a fresh one, and for each of several failure paths: each failure must report the
 * expected system error code and leave both the old target and the source file untouched.
 */
#include "core/atomic_replace.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

using test_support::read_text_file;
using test_support::write_text_file;

// The parts of a sibling name: the target's file name with its label, then process id, time in
// nanoseconds and counter.
struct sibling_parts {
  std::string prefix;
  std::uint64_t pid = 0;
  unsigned long long nanos = 0;
  std::uint64_t counter = 0;
};

sibling_parts parse_sibling(const std::filesystem::path& sibling) {
  // The greedy prefix takes everything up to the last three dash-separated numbers; a name that
  // does not match gives all-zero parts, which the expectations then reject.
  static const std::regex shape(R"(^(.*)-(\d+)-(\d+)-(\d+)$)");
  std::smatch m;
  const std::string name = platform::narrow(sibling.filename().native());
  if (!std::regex_match(name, m, shape)) return {};
  return {m[1], std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

unsigned long long unix_nanos() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // FILETIME counts in 100-ns ticks split into two 32-bit halves. They are joined into one 64-bit
  // count, shifted by a fixed offset and multiplied by 100 to give nanoseconds.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (ticks - 116444736000000000ULL) * 100;
}

TEST(sibling_temp_path, names_lie_beside_the_target_and_never_repeat) {
  const std::filesystem::path target = L"C:\\ProgramData\\orvi-service\\active-owner.json";
  const unsigned long long before = unix_nanos();
  const auto first = sibling_temp_path(target, "tmp");
  const auto second = sibling_temp_path(target, "tmp");
  const auto corrupt = sibling_temp_path(target, "corrupt");
  const unsigned long long after = unix_nanos();

  // Every sibling shares the target's directory, so the later move stays within one directory.
  for (const auto& sibling : {first, second, corrupt}) {
    EXPECT_EQ(sibling.parent_path(), target.parent_path());
  }
  const auto a = parse_sibling(first), b = parse_sibling(second), c = parse_sibling(corrupt);
  EXPECT_EQ(a.prefix, "active-owner.json.tmp");
  EXPECT_EQ(c.prefix, "active-owner.json.corrupt");
  EXPECT_EQ(a.pid, GetCurrentProcessId());
  // The lower bound is rounded down to the microsecond and lowered by one more microsecond: a
  // `before` of 1,234,567 ns allows 1,233,000 ns.
  EXPECT_GE(a.nanos, before / 1000 * 1000 - 1000);  // the clock's 100-ns steps
  EXPECT_LE(c.nanos, after);
  // One counter for every label.
  EXPECT_EQ(b.counter, a.counter + 1);
  EXPECT_EQ(c.counter, b.counter + 1);
}

TEST(atomic_replace, replaces_or_moves_into_place) {
  test_support::TempDirectory sandbox;
  const auto target = sandbox / "desired-state.json";
  ASSERT_TRUE(write_text_file(target, "old"));
  const auto temporary = sibling_temp_path(target, "tmp");
  ASSERT_TRUE(write_text_file(temporary, "new"));
  ASSERT_TRUE(atomic_replace(temporary, target));
  EXPECT_EQ(read_text_file(target), "new");
  // After the move the temporary is expected to read back as "<missing>": it no longer exists
  // under its old name.
  EXPECT_EQ(read_text_file(temporary), "<missing>");

  const auto fresh = sandbox / "owner-generation.json";
  // Here the target does not exist yet, so the call must move the temporary into place rather than
  // replace anything.
  const auto fresh_temporary = sibling_temp_path(fresh, "tmp");
  ASSERT_TRUE(write_text_file(fresh_temporary, "1"));
  ASSERT_TRUE(atomic_replace(fresh_temporary, fresh));
  EXPECT_EQ(read_text_file(fresh), "1");
}

// Each way the move can fail leaves the old target and the source as they were.
TEST(atomic_replace, failures_leave_the_old_file_intact) {
  test_support::TempDirectory sandbox;
  const auto target = sandbox / "active-owner.json";
  struct failure {
    const char* name;
    std::filesystem::path source;
    std::filesystem::path target;
    std::uint32_t os_code;
  };
  const auto source = sandbox / "active-owner.json.tmp-1-2-3";
  const auto directory_target = sandbox / "a-directory";
  ASSERT_TRUE(CreateDirectoryW(directory_target.c_str(), nullptr));
  // Each row gives a source, a target and the Win32 code the failed move must report. The
  // two-argument wide string keeps the embedded NUL, which a plain literal would end on, so the
  // path carries a NUL followed by 'x'.
  const failure failures[] = {
      {"missing_source", sandbox / "absent.tmp", target, ERROR_FILE_NOT_FOUND},
      {"source_in_missing_directory", sandbox / "absent" / "x.tmp", target, ERROR_PATH_NOT_FOUND},
      {"target_in_missing_directory", source, sandbox / "absent" / "x.json", ERROR_PATH_NOT_FOUND},
      {"target_is_a_directory", source, directory_target, ERROR_ACCESS_DENIED},
      {"nul_in_target", source,
       std::filesystem::path(target.native() + std::wstring(L"\0x", 2)), ERROR_INVALID_NAME},
      {"nul_in_source", std::filesystem::path(source.native() + std::wstring(L"\0x", 2)), target,
       ERROR_INVALID_NAME},
  };
  for (const auto& f : failures) {
    // Both files are rewritten every round, so a failure that changed either of them is caught by
    // this round's checks.
    ASSERT_TRUE(write_text_file(target, "old"));
    ASSERT_TRUE(write_text_file(source, "new"));
    auto moved = atomic_replace(f.source, f.target);
    ASSERT_FALSE(moved) << f.name;
    EXPECT_EQ(moved.error().os_code(), f.os_code) << f.name;
    // The error carries the system error and no further link wrapped around it.
    EXPECT_EQ(moved.error().links().size(), 1u) << f.name << ": the system error alone";
    EXPECT_EQ(read_text_file(target), "old") << f.name;
    EXPECT_EQ(read_text_file(source), "new") << f.name;
  }

  // A reader holding the target without delete sharing: the move fails, nothing changes.
  ASSERT_TRUE(write_text_file(source, "new"));
  // The reader allows read and write sharing but not delete sharing, so replacing the target by
  // rename is refused while it is open.
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto blocked = atomic_replace(source, target);
  // The handle is closed before the asserts, which may return from the test early.
  CloseHandle(reader);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_text_file(target), "old");
  EXPECT_EQ(read_text_file(source), "new");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
