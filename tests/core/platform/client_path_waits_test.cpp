// Opens of client paths and their bounds, linked with the Win32 file security as the shipped
// programs are. Wine has no oplocks: the status mapping is shown with scripted attempts, and
// FILE_COMPLETE_IF_OPLOCKED itself is left to review.
#include "core/platform/client_path_waits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/win_error.hpp"
#include "support/link_fixtures.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_path_waits::OPLOCK_BREAK_IN_PROGRESS;

// GetHandleInformation fails on a handle that has been closed, so success here is taken to mean
// the handle is still open.
bool handle_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

// One scripted run of open_without_oplock_wait: the status each attempt reports in turn, the Win32
// error the run must end with, and the pauses it must ask for.
struct mapping_case {
  const char* name;
  std::vector<NTSTATUS> statuses;  // one per attempt
  DWORD error;                     // 0: the last attempt's handle comes back
  // There is one pause between consecutive attempts, so a case has one fewer pause than statuses:
  // break_once has two statuses and one 25 ms pause.
  std::vector<std::chrono::milliseconds> pauses;
};

class status_mapping : public ::testing::TestWithParam<mapping_case> {};

// A fake attempt and a recording pause replace the real open and sleep. The two lambdas share
// attempts, last, closed_before_next and pauses with the checks below.
TEST_P(status_mapping, keeps_retries_or_fails_as_create_file_would) {
  const mapping_case& c = GetParam();
  std::size_t attempts = 0;
  HANDLE last = nullptr;
  std::size_t closed_before_next = 0;
  std::vector<std::chrono::milliseconds> pauses;
  const auto attempt = [&] {
    // Before each new attempt, checks whether the handle handed out by the previous one is already
    // closed. A handle returned with a pending break must be closed before the retry, and
    // closed_before_next counts that.
    if (last != nullptr && !handle_open(last)) ++closed_before_next;
    last = nullptr;
    // at() throws if the loop makes more attempts than the case scripts, which fails the test
    // instead of reading past the vector.
    const NTSTATUS status = c.statuses.at(attempts++);
    client_path_waits::open_attempt opened{status, unique_hfile()};
    // Successful statuses get a real event handle so that closing it can be observed. The close
    // counts below rely on the break status passing NT_SUCCESS too, so each break hands out a
    // handle.
    if (NT_SUCCESS(status)) {
      opened.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      last = opened.handle.get();
    }
    return opened;
  };
  // Pauses are recorded rather than slept, so the backoff schedule is compared exactly and the
  // test takes no time.
  const auto pause = [&](std::chrono::milliseconds p) { pauses.push_back(p); };

  auto opened = client_path_waits::open_without_oplock_wait(attempt, pause);
  // Every scripted status must be used: fewer attempts mean the loop stopped early.
  EXPECT_EQ(attempts, c.statuses.size());
  EXPECT_EQ(pauses, c.pauses);
  // Each attempt that reported a pending break handed out a handle that the code under test has to
  // close.
  const std::size_t breaks = std::count(c.statuses.begin(), c.statuses.end(),
                                        OPLOCK_BREAK_IN_PROGRESS);
  // On success the result is the final attempt's handle, still open. Every break before it was
  // closed before the next attempt began.
  if (c.error == 0) {
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(opened->get(), last);
    EXPECT_TRUE(handle_open(opened->get()));
    EXPECT_EQ(closed_before_next, breaks);
    return;
  }
  // Seven breaks in a row end as ERROR_SHARING_VIOLATION after all six pauses. A break followed by
  // a not-found status ends with that status's error after one pause.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().os_code(), c.error);
  // Every handle of a pending break was closed, the last one too.
  EXPECT_EQ(closed_before_next + (last != nullptr && !handle_open(last) ? 1 : 0), breaks);
}

constexpr NTSTATUS BREAK = OPLOCK_BREAK_IN_PROGRESS;
// Starts at 25 ms and doubles at each step up to 800 ms. A run whose first six attempts all meet a
// break uses every pause.
const std::vector<std::chrono::milliseconds> ALL_PAUSES{25ms, 50ms, 100ms, 200ms, 400ms, 800ms};

// The lambda at the end turns each case's name into the name of its test instance.
INSTANTIATE_TEST_SUITE_P(
    cases, status_mapping,
    ::testing::Values(
        mapping_case{"success", {0}, 0, {}},
        mapping_case{"break_once", {BREAK, 0}, 0, {25ms}},
        mapping_case{"break_twice", {BREAK, BREAK, 0}, 0, {25ms, 50ms}},
        mapping_case{"break_to_the_last_attempt", {BREAK, BREAK, BREAK, BREAK, BREAK, BREAK, 0},
                     0, ALL_PAUSES},
        mapping_case{"break_for_good",
                     {BREAK, BREAK, BREAK, BREAK, BREAK, BREAK, BREAK},
                     ERROR_SHARING_VIOLATION,
                     ALL_PAUSES},
        mapping_case{"break_then_gone", {BREAK, static_cast<NTSTATUS>(0xC0000034)},
                     ERROR_FILE_NOT_FOUND, {25ms}},
        mapping_case{"name_not_found", {static_cast<NTSTATUS>(0xC0000034)}, ERROR_FILE_NOT_FOUND, {}},
        mapping_case{"path_not_found", {static_cast<NTSTATUS>(0xC000003A)}, ERROR_PATH_NOT_FOUND, {}},
        mapping_case{"access_denied", {static_cast<NTSTATUS>(0xC0000022)}, ERROR_ACCESS_DENIED, {}},
        mapping_case{"sharing_violation", {static_cast<NTSTATUS>(0xC0000043)},
                     ERROR_SHARING_VIOLATION, {}},
        mapping_case{"file_is_a_directory", {static_cast<NTSTATUS>(0xC00000BA)},
                     ERROR_ACCESS_DENIED, {}},
        mapping_case{"delete_pending", {static_cast<NTSTATUS>(0xC0000056)}, ERROR_ACCESS_DENIED,
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What an open gives, to compare the two ways of opening.
struct open_outcome {
  // 0 on success. Otherwise the error's OS code, or ~0u when the error carries none.
  DWORD error = 0;
  std::wstring final_path;
  DWORD attributes = 0;

  bool operator==(const open_outcome&) const = default;
};

// Reduces an open to comparable values, so two handles to the same object compare equal even
// though the handle values differ.
open_outcome outcome_of(const result<unique_hfile>& opened) {
  if (!opened) return {opened.error().os_code().value_or(~0u), L"", 0};
  auto path = final_path(opened->get());
  auto info = file_information(opened->get());
  return {0, path ? *path : L"<no path>", info ? info->dwFileAttributes : ~0u};
}

// Each path is opened both by open_existing with the client-path SQOS flags and by
// open_client_path, and the outcomes must match, whether success or error.
TEST(client_path_open, opens_what_create_file_opens_and_fails_as_it_fails) {
  test_support::TempDirectory sandbox;
  const fs::path directory = sandbox / L"dir";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  const fs::path file = directory / L"data.txt";
  ASSERT_TRUE(test_support::write_text_file(file, "abc"));
  const fs::path link = test_support::link_fixture("client-open/link");
  ASSERT_FALSE(link.empty()) << "prepare-prefix made no client-open link";

  struct open_case {
    const char* name;
    std::wstring path;
    DWORD access;
    DWORD flags;
  };
  const std::vector<open_case> cases{
      {"file_read", file.native(), GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN},
      {"file_attributes", file.native(), FILE_READ_ATTRIBUTES, OPEN_FILE_AS_ITSELF},
      {"file_with_attribute_bits", file.native(), GENERIC_READ | READ_CONTROL,
       FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL},
      {"file_extended_form", L"\\\\?\\" + file.native(), READ_CONTROL, OPEN_FILE_AS_ITSELF},
      {"file_other_case", (directory / L"DATA.TXT").native(), FILE_READ_ATTRIBUTES, 0},
      {"directory_as_itself", directory.native(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
       OPEN_DIRECTORY_AS_ITSELF},
      {"directory_without_backup", directory.native(), FILE_READ_ATTRIBUTES, OPEN_FILE_AS_ITSELF},
      {"link_as_itself", link.native(), FILE_READ_ATTRIBUTES, OPEN_DIRECTORY_AS_ITSELF},
      {"link_followed", link.native(), FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS},
      {"missing_file", (directory / L"missing.txt").native(), FILE_READ_ATTRIBUTES, 0},
      {"missing_directory", (directory / L"missing" / L"x.txt").native(), FILE_READ_ATTRIBUTES, 0},
      {"empty", L"", FILE_READ_ATTRIBUTES, 0},
      {"no_such_pipe", L"\\\\.\\pipe\\orvi-client-open-none", FILE_READ_ATTRIBUTES, 0},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference open uses the same access and flags plus CLIENT_PATH_SQOS, with every share
    // mode.
    const auto expected = open_existing(c.path, c.access, SHARE_ALL,
                                        c.flags | file_security::CLIENT_PATH_SQOS);
    const auto opened = file_security::open_client_path(c.path, c.access, c.flags);
    EXPECT_EQ(outcome_of(opened), outcome_of(expected));
  }

  // The handle reads synchronously, as CreateFileW's does.
  auto opened = file_security::open_client_path(file.native(), GENERIC_READ, 0);
  ASSERT_TRUE(opened);
  // The buffer is larger than the three-byte file, so a single read returning exactly "abc" shows
  // the whole content and nothing more.
  char buffer[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(opened->get(), buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "abc");
}

TEST(cancel_synchronous_io_after, ends_a_call_waiting_in_synchronous_io) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Nothing is ever written to this anonymous pipe at first, so a read on it blocks.
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const unique_handle reader(read_end);
  const unique_handle writer(write_end);

  // Nothing is ever written: the read waits until it is cancelled.
  const auto wait_for_data = [&]() -> result<void> {
    char byte = 0;
    DWORD got = 0;
    // The cancelled read fails here, and last_os_error carries its code out.
    if (!ReadFile(read_end, &byte, 1, &got, nullptr)) return last_os_error();
    return ok();
  };
  const auto started = std::chrono::steady_clock::now();
  // Waits for 100 ms, then cancels the read blocked on this thread.
  const auto cancelled = client_path_waits::cancel_synchronous_io_after(100ms, wait_for_data);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().os_code(), ERROR_OPERATION_ABORTED);
  // At least the timeout, and far below the ten-second bound that catches a wait that never ended.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 10s);

  // A call that returns in time keeps its outcome, and the thread's later waits are left alone.
  DWORD written = 0;
  // One pending byte lets the next read return at once, before its 100 ms timer.
  ASSERT_TRUE(WriteFile(write_end, "a", 1, &written, nullptr));
  EXPECT_TRUE(client_path_waits::cancel_synchronous_io_after(100ms, wait_for_data));
  // The write comes 300 ms later, well past the earlier 100 ms deadline. If that deadline still
  // cancelled I/O, the blocking read below would fail instead of getting 'c'.
  std::thread late_writer([&] {
    std::this_thread::sleep_for(300ms);
    DWORD sent = 0;
    WriteFile(write_end, "c", 1, &sent, nullptr);
  });
  char late = 0;
  DWORD got = 0;
  // A plain blocking read with no timer. It must wait the 300 ms and succeed.
  EXPECT_TRUE(ReadFile(read_end, &late, 1, &got, nullptr));
  EXPECT_EQ(late, 'c');
  late_writer.join();
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
