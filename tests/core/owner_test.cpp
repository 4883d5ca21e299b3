/*
 * Tests the service owner lock. try_lock_service_owner takes the lock once and writes the holder's
 * files: lock file, PID file and identity record. When the lock is already held, the tests expect
 * acquire_service_owner_lock_at to read the old owner's PID, probe its pipe twenty times and give
 * a holder that is not answering yet an allowance. It terminates that holder only when the
 * recorded process identity matches, then retries the takeover. A helper program,
 * owner_lock_holder, holds the lock in several modes and announces its PID. Each test runs in a
 * fresh sandboxed service tree with its own pipe name, captures the owner log target, and reads a
 * file that lists taskkill invocations.
 */
#include "core/owner.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/file_open_recorder.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using paths::ServicePaths;
using platform::path_text;
using test_support::read_text_file;
using test_support::write_text_file;

// What read_text_file gives for an absent file, as the tests compare it.
constexpr char missing[] = "<missing>";

bool process_running(DWORD pid) {
  // Only SYNCHRONIZE is requested. A process that cannot be opened counts as not running, and a
  // zero wait that times out means it has not exited.
  platform::unique_handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// A holder process (owner_lock_holder) with its announced process id.
struct Holder {
  test_support::ChildProcess process;
  // The PID the holder announced on its locked line.
  DWORD pid = 0;
};

class owner_lock : public ::testing::Test {
 public:
  void SetUp() override {
    // Shared across the tests in this process, so each test gets its own pipe name.
    static std::atomic<int> counter{0};
    // The sandbox is passed as the program data folder, together with a success code.
    auto root = paths::program_data_root({S_OK, sandbox_.path().native()});
    ASSERT_TRUE(root);
    paths_ = paths::service_paths_for(*root);
    paths_.pipe_name = platform::widen(fmt::format("\\\\.\\pipe\\orvi-test-owner-{}-{}",
                                                   ::GetCurrentProcessId(), counter.fetch_add(1)));
    // The tree as the service leaves it, so that holders may create their files in it.
    ASSERT_TRUE(paths::secure_service_tree_at(paths_.root));
    ASSERT_TRUE(paths::ensure_private_service_directory(paths_.runtime_dir, PRIVATE_DIRECTORY_SDDL,
                                                        {true, true}));
    // taskkill invocations are recorded in this file, which is named through an environment
    // variable; TearDown clears the variable.
    taskkill_record_ = sandbox_ / L"taskkill.txt";
    ::SetEnvironmentVariableW(L"STANDIN_TASKKILL_RECORD", taskkill_record_.c_str());
  }
  void TearDown() override { ::SetEnvironmentVariableW(L"STANDIN_TASKKILL_RECORD", nullptr); }

  // Runs the asynchronous acquisition to its end. The allowance is how long a holder that is not
  // answering yet is given.
  result<OwnerLockAcquisition> acquire(std::chrono::milliseconds allowance = 1s) {
    return test_support::run_to_completion(acquire_service_owner_lock_at(paths_, allowance));
  }

  // Starts owner_lock_holder with mode, service root, pipe name and any extra arguments, then
  // reads lines until one starts with locked. Any other line is a failure, and an empty line ends
  // the wait.
  Holder start_holder(const std::wstring& mode, std::vector<std::wstring> extra = {}) {
    Holder holder;
    std::vector<std::wstring> args{mode, paths_.root.native(), paths_.pipe_name.native()};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(
        holder.process.start(test_support::program_directory() + L"\\owner_lock_holder.exe", args));
    for (std::string line = holder.process.read_line(); !line.empty();
         line = holder.process.read_line()) {
      if (line.rfind("locked ", 0) == 0) {
        // The text after the seven characters of "locked " is the PID.
        holder.pid = std::stoul(line.substr(7));
        break;
      }
      ADD_FAILURE() << "holder: " << line;
      break;
    }
    // Must equal the child's PID, which shows the child itself holds the lock.
    EXPECT_EQ(holder.pid, holder.process.pid());
    return holder;
  }

  // Exact message, under the owner log target only.
  std::size_t count(log::Level level, std::string_view message) const {
    return log_.find(level, message, owner_log_target).size();
  }
  std::size_t count_starting_with(log::Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : log_.events()) {
      if (e.level == level && e.target == owner_log_target && e.message.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Empty when no taskkill ran, since there is then no record file.
  std::string taskkill_calls() const {
    const std::string text = read_text_file(taskkill_record_);
    return text == missing ? "" : text;
  }
  std::string lock_lines(DWORD pid) const {
    // The exact lock file a holder writes: its PID and version, each line ending in a line feed.
    return fmt::format("pid={}\nversion=2.7.4\n", pid);
  }
  void write_identity(std::uint32_t pid, const ProcessIdentity& identity) {
    const OwnerProcessRecord record{pid, identity};
    // Written as pretty JSON, the same style the lock itself writes.
    ASSERT_TRUE(write_text_file(owner_identity_file(paths_),
                                json::write_document(record, json::record<OwnerProcessRecord>,
                                                     json::Style::pretty)));
  }

  // Declared first, so it outlives the sandbox and the files created in it.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  ServicePaths paths_;
  std::filesystem::path taskkill_record_;
  log::Capture log_;
};

ProcessIdentity own_identity() {
  auto identity = read_process_identity(::GetCurrentProcess());
  EXPECT_TRUE(identity);
  // Returns an empty identity after the failure is recorded, so the caller can continue.
  return identity ? *identity : ProcessIdentity{};
}

TEST_F(owner_lock, uncontended_it_writes_exactly_the_holders_files_and_release_removes_two) {
  const DWORD self = ::GetCurrentProcessId();
  struct start {
    const char* name;
    const char* lock_file;  // nullptr: none
    const char* pid_file;
  };
  // A fresh start and a start over leftovers. The old lock file is longer than the new one, so an
  // exact match shows it is truncated, not overwritten in place.
  for (const start& s : {start{"fresh", nullptr, nullptr},
                         start{"left_over", "pid=4\nversion=0.9.0-a-much-longer-version\nmore=1\n",
                               "4\n"}}) {
    SCOPED_TRACE(s.name);
    log_.clear();
    if (s.lock_file) {
      ASSERT_TRUE(write_text_file(paths_.owner_lock_file, s.lock_file));
    }
    if (s.pid_file) {
      ASSERT_TRUE(write_text_file(paths_.pid_file, s.pid_file));
    }
    {
      auto acquired = acquire();
      ASSERT_TRUE(acquired) << acquired.error().chain();
      ASSERT_TRUE(std::holds_alternative<ServiceOwnerLock>(*acquired));
      EXPECT_EQ(read_text_file(paths_.owner_lock_file), lock_lines(self));
      // The PID file holds the bare number, with no line feed.
      EXPECT_EQ(read_text_file(paths_.pid_file), std::to_string(self));
      const std::string identity = read_text_file(owner_identity_file(paths_));
      EXPECT_EQ(json::read_document<OwnerProcessRecord>(identity, json::record<OwnerProcessRecord>)
                    .value(),
                (OwnerProcessRecord{self, own_identity()}));
      // Pretty style, with pid as the first key.
      EXPECT_EQ(identity.rfind(fmt::format("{{\n  \"pid\": {},\n  \"identity\": {{", self), 0), 0u)
          << identity;
      // Taken at once: no probe, no inspection of an old owner.
      EXPECT_EQ(count(log::Level::Info, "Acquired service owner lock: " + path_text(paths_.owner_lock_file)), 1u);
      EXPECT_EQ(log_.events().size(), 1u);
      // Another handle, even of this process, finds it held.
      auto second = try_lock_service_owner(paths_);
      ASSERT_TRUE(second);
      EXPECT_TRUE(std::holds_alternative<OwnerLockHeldByAnother>(*second));
    }
    // Release removes the PID file and the identity record but keeps the lock file and its text.
    EXPECT_EQ(read_text_file(paths_.pid_file), missing);
    EXPECT_EQ(read_text_file(owner_identity_file(paths_)), missing);
    EXPECT_EQ(read_text_file(paths_.owner_lock_file), lock_lines(self));
    EXPECT_EQ(count(log::Level::Info, "Released service owner lock: " + path_text(paths_.owner_lock_file)), 1u);
    // Released: the next holder takes it at once.
    auto again = try_lock_service_owner(paths_);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<ServiceOwnerLock>(*again));
  }
}

TEST_F(owner_lock, the_guard_releases_once_when_moved) {
  auto attempt = try_lock_service_owner(paths_);
  ASSERT_TRUE(attempt);
  {
    // Moving the guard twice must still give exactly one release line.
    ServiceOwnerLock first = std::get<ServiceOwnerLock>(std::move(*attempt));
    ServiceOwnerLock moved = std::move(first);
    EXPECT_EQ(moved.paths(), paths_);
  }
  EXPECT_EQ(log_.find(log::Level::Info, "Released service owner lock: " + path_text(paths_.owner_lock_file)).size(), 1u);
}

TEST_F(owner_lock, a_holder_that_answers_keeps_its_lock_and_nothing_changes) {
  // magic mode answers the health probe.
  Holder holder = start_holder(L"magic");
  const std::string lock_file = read_text_file(paths_.owner_lock_file);
  const std::string pid_file = read_text_file(paths_.pid_file);
  const std::string identity = read_text_file(owner_identity_file(paths_));
  EXPECT_EQ(lock_file, lock_lines(holder.pid));

  auto acquired = acquire();
  ASSERT_TRUE(acquired) << acquired.error().chain();
  // An answering holder makes the acquisition report AnotherOwnerRunning; no file changes and
  // nothing is terminated.
  EXPECT_TRUE(std::holds_alternative<AnotherOwnerRunning>(*acquired));
  EXPECT_EQ(count(log::Level::Warn, fmt::format("Service owner lock is already held; inspecting "
                                                "old owner: Some({})", holder.pid)), 1u);
  EXPECT_EQ(count(log::Level::Info, "Existing service owner is reachable; current process will exit"), 1u);
  EXPECT_EQ(read_text_file(paths_.owner_lock_file), lock_file);
  EXPECT_EQ(read_text_file(paths_.pid_file), pid_file);
  EXPECT_EQ(read_text_file(owner_identity_file(paths_)), identity);
  EXPECT_TRUE(process_running(holder.pid));
  EXPECT_EQ(taskkill_calls(), "");
}

TEST_F(owner_lock, a_holder_still_starting_is_given_time_and_left_running) {
  // Its pipe appears only after the twenty probes (about two seconds) are over.
  Holder holder = start_holder(L"late", {L"6000"});
  // A 20-second allowance covers the holder's six-second start.
  auto acquired = acquire(20s);
  ASSERT_TRUE(acquired) << acquired.error().chain();
  EXPECT_TRUE(std::holds_alternative<AnotherOwnerRunning>(*acquired));
  EXPECT_EQ(count(log::Level::Warn, fmt::format("Existing service owner {} is not answering yet; "
                                                "allowing it up to 20s to finish starting",
                                                holder.pid)), 1u);
  // One WARN per probe of the twenty, none while it is being waited for.
  EXPECT_EQ(count_starting_with(log::Level::Warn, "IPC owner health probe failed: "), 20u);
  EXPECT_EQ(count(log::Level::Warn, "Existing service owner is not reachable; stopping old owner "
                                    "before lock takeover"), 0u);
  // It answers within the allowance, so the current process exits and the holder keeps running.
  EXPECT_EQ(count(log::Level::Info, "Existing service owner is reachable; current process will exit"), 1u);
  EXPECT_TRUE(process_running(holder.pid));
  EXPECT_EQ(taskkill_calls(), "");
  EXPECT_EQ(read_text_file(paths_.owner_lock_file), lock_lines(holder.pid));
}

TEST_F(owner_lock, a_holder_answering_401_is_terminated_after_the_probes_and_the_allowance) {
  // refuse mode answers the probes with status 401.
  Holder holder = start_holder(L"refuse");
  const auto start = std::chrono::steady_clock::now();
  auto acquired = acquire(3s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(acquired) << acquired.error().chain();
  ASSERT_TRUE(std::holds_alternative<ServiceOwnerLock>(*acquired));
  // A reply of another status is a failed probe, but not one worth a WARN. (A loaded machine may
  // let a probe run into its time-out, which is worth one.)
  EXPECT_EQ(count_starting_with(log::Level::Warn, "IPC owner health probe failed"),
            count_starting_with(log::Level::Warn, "IPC owner health probe failed: Timeout error"));
  // Only probes that timed out may warn, and there must be fewer than five of them.
  EXPECT_LT(count_starting_with(log::Level::Warn, "IPC owner health probe failed"), 5u);
  EXPECT_EQ(count(log::Level::Warn, fmt::format("Existing service owner {} is not answering yet; "
                                                "allowing it up to 3s to finish starting",
                                                holder.pid)), 1u);
  // The allowance is waited out in full before termination.
  EXPECT_GE(elapsed, 3s);
  EXPECT_EQ(count(log::Level::Warn, "Existing service owner is not reachable; stopping old owner "
                                    "before lock takeover"), 1u);
  // The holder's process tree is ended forcibly, by PID.
  EXPECT_EQ(taskkill_calls().find(fmt::format("/PID {} /T /F", holder.pid)) != std::string::npos,
            true) << taskkill_calls();
  EXPECT_EQ(holder.process.wait(5'000), 1u);  // terminated
  // The takeover succeeds on a retry after cleanup, and the files then name this process.
  EXPECT_EQ(count_starting_with(log::Level::Info, "Acquired service owner lock after cleanup on attempt "), 1u);
  EXPECT_EQ(read_text_file(paths_.owner_lock_file), lock_lines(::GetCurrentProcessId()));
  EXPECT_EQ(read_text_file(paths_.pid_file), std::to_string(::GetCurrentProcessId()));
}

TEST_F(owner_lock, a_holder_that_never_answers_is_terminated) {
  Holder holder = start_holder(L"hang");
  auto acquired = acquire(1s);
  ASSERT_TRUE(acquired) << acquired.error().chain();
  ASSERT_TRUE(std::holds_alternative<ServiceOwnerLock>(*acquired));
  // Each of the twenty probes runs into its 150 ms time-out.
  EXPECT_EQ(count(log::Level::Warn, "IPC owner health probe failed: Timeout error: operation "
                                    "timed out after 150ms"), 20u);
  EXPECT_THAT(taskkill_calls(), HasSubstr(fmt::format("/PID {} /T /F", holder.pid)));
  EXPECT_EQ(holder.process.wait(5'000), 1u);
  EXPECT_EQ(count_starting_with(log::Level::Info, "Acquired service owner lock after cleanup on attempt "), 1u);
}

TEST_F(owner_lock, a_recorded_pid_that_now_names_another_process_is_left_alone) {
  // raw mode holds the lock with no pipe and no PID in its lock file.
  Holder holder = start_holder(L"raw");
  test_support::ChildProcess stranger;
  ASSERT_TRUE(stranger.start(test_support::program_directory() + L"\\owner_lock_holder.exe", {L"idle"}));
  // The stranger is an idle holder program that never takes the lock.
  ASSERT_EQ(stranger.read_line(), "ready");
  auto identity = process_identity(stranger.pid());
  ASSERT_TRUE(identity && identity->has_value());
  // The stranger's real identity with started_at moved by one: the same PID, a different process.
  ProcessIdentity recorded = **identity;
  recorded.started_at += 1;  // what the old holder was: another process with the same id
  ASSERT_TRUE(write_text_file(paths_.pid_file, std::to_string(stranger.pid())));
  write_identity(stranger.pid(), recorded);

  auto acquired = acquire();
  ASSERT_FALSE(acquired);
  // An identity mismatch means no termination, and the takeover attempts then fail because the raw
  // holder keeps its lock.
  EXPECT_EQ(acquired.error().message(), "failed to acquire service owner lock after stale owner cleanup");
  EXPECT_EQ(count_starting_with(log::Level::Warn, fmt::format("Service owner PID {} now belongs to a "
                                                              "different process (", stranger.pid())), 1u);
  // The mismatch is found before any allowance is given.
  EXPECT_EQ(count_starting_with(log::Level::Warn, "Existing service owner " + std::to_string(stranger.pid()) + " is not answering yet"), 0u);
  EXPECT_TRUE(process_running(stranger.pid()));
  EXPECT_TRUE(process_running(holder.pid));
  EXPECT_EQ(taskkill_calls(), "");
  // The stale records were removed before the takeover attempts.
  EXPECT_EQ(read_text_file(paths_.pid_file), missing);
  EXPECT_EQ(read_text_file(owner_identity_file(paths_)), missing);
}

TEST_F(owner_lock, a_live_pid_without_its_recorded_identity_is_never_terminated) {
  Holder holder = start_holder(L"raw");
  struct setup {
    const char* name;
    std::function<void(owner_lock&, DWORD)> record;
  };
  // No record, a truncated record, and the record of another PID all leave the identity unknown.
  const setup setups[] = {
      {"no_identity_file", [](owner_lock&, DWORD) {}},
      {"unparsable_identity_file",
       [](owner_lock& t, DWORD) { ASSERT_TRUE(write_text_file(owner_identity_file(t.paths_), "{\"pid\":")); }},
      {"identity_of_another_pid",
       [](owner_lock& t, DWORD pid) { t.write_identity(pid + 4, own_identity()); }},
  };
  for (const setup& s : setups) {
    SCOPED_TRACE(s.name);
    log_.clear();
    ::DeleteFileW(owner_identity_file(paths_).c_str());
    ASSERT_TRUE(write_text_file(paths_.pid_file, std::to_string(holder.pid)));
    s.record(*this, holder.pid);
    auto acquired = acquire();
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().message(),
              "service owner lock is held but its process identity is unavailable; refusing "
              "unsafe lock takeover");
    // The twenty probes still run before the refusal.
    EXPECT_EQ(count_starting_with(log::Level::Warn, "IPC owner health probe failed"), 20u);
    // No allowance and no stop: the refusal comes right after the probes.
    EXPECT_EQ(count_starting_with(log::Level::Warn, "Existing service owner "), 0u);
    EXPECT_TRUE(process_running(holder.pid));
    // The PID file is left as it was.
    EXPECT_EQ(read_text_file(paths_.pid_file), std::to_string(holder.pid));
  }
  EXPECT_EQ(taskkill_calls(), "");
}

TEST_F(owner_lock, without_a_pid_the_lock_is_not_taken_over) {
  // The raw holder's lock file has no pid line, and there is no PID file. The probes go to a
  // name that is no pipe: every client creation fails.
  Holder holder = start_holder(L"raw");
  // The name lacks the pipe prefix, so every health client creation fails.
  paths_.pipe_name = L"orvi-not-a-pipe";
  auto acquired = acquire();
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message(),
            "service owner lock is held but its PID is unavailable; refusing unsafe lock takeover");
  // With no PID, the warning names None.
  EXPECT_EQ(count(log::Level::Warn, "Service owner lock is already held; inspecting old owner: None"), 1u);
  // One configuration warning for each of the twenty probes.
  EXPECT_EQ(count_starting_with(log::Level::Warn, "Failed to create IPC health client: Configuration error: "), 20u);
  EXPECT_TRUE(process_running(holder.pid));
}

TEST_F(owner_lock, the_callers_own_pid_is_refused) {
  // The lock stays held by this process while acquire runs, so the old owner's PID is the caller's
  // own.
  auto attempt = try_lock_service_owner(paths_);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(std::holds_alternative<ServiceOwnerLock>(*attempt));
  auto acquired = acquire();
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message(), "current process already holds the service owner lock");
  EXPECT_EQ(count_starting_with(log::Level::Warn, "IPC owner health probe failed"), 20u);
  // The caller's PID file is left in place.
  EXPECT_EQ(read_text_file(paths_.pid_file), std::to_string(::GetCurrentProcessId()));
}

TEST_F(owner_lock, a_gone_holder_whose_lock_lives_on_elsewhere_ends_after_ten_attempts) {
  Holder holder = start_holder(L"raw");
  // A PID that names no process: nothing is terminated, and the stale PID file is removed.
  ASSERT_TRUE(write_text_file(paths_.pid_file, std::to_string(test_support::never_used_pid)));
  const auto start = std::chrono::steady_clock::now();
  auto acquired = acquire();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message(), "failed to acquire service owner lock after stale owner cleanup");
  EXPECT_EQ(count(log::Level::Warn, "Existing service owner is not reachable; stopping old owner "
                                    "before lock takeover"), 1u);
  EXPECT_EQ(taskkill_calls(), "");
  EXPECT_EQ(read_text_file(paths_.pid_file), missing);
  EXPECT_GE(elapsed, 1s);  // ten attempts 100 ms apart after the probes
  // The raw holder still holds the lock, which is why all ten attempts fail.
  EXPECT_TRUE(process_running(holder.pid));
}

// A child process must never keep the lock (or any of the holder's files) after the holder ends.
TEST_F(owner_lock, the_lock_handle_and_the_holders_files_are_not_inheritable) {
  // Installed before the lock is taken, so it sees every open.
  test_support::FileOpenRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  auto attempt = try_lock_service_owner(paths_);
  ASSERT_TRUE(attempt) << attempt.error().chain();
  ASSERT_TRUE(std::holds_alternative<ServiceOwnerLock>(*attempt));

  std::vector<HANDLE> lock_handles;
  std::vector<std::string> opened;
  for (const auto& open : recorder.opens()) {
    // Only disk files are checked; other handle types are skipped.
    if (open.file_type != FILE_TYPE_DISK) continue;
    opened.push_back(platform::narrow(open.path));
    EXPECT_EQ(open.handle_flags & HANDLE_FLAG_INHERIT, 0u) << opened.back();
    if (std::filesystem::path(open.path) == paths_.owner_lock_file) lock_handles.push_back(open.handle);
  }
  // Both the lock file and the PID file must be among the disk opens checked.
  EXPECT_THAT(opened, ::testing::IsSupersetOf({path_text(paths_.owner_lock_file),
                                               path_text(paths_.pid_file)}));
  // The handle that carries the lock, as it is while the lock is held.
  ASSERT_EQ(lock_handles.size(), 1u);
  DWORD flags = 0;
  // Reads the flags of the live handle, not only those recorded at open time.
  ASSERT_TRUE(::GetHandleInformation(lock_handles[0], &flags)) << ::GetLastError();
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

struct pid_case {
  const char* name;
  const char* pid_file;   // nullptr: none
  const char* lock_file;  // nullptr: none
  // Empty when neither file yields a PID.
  std::optional<std::uint32_t> expected;
};

class owner_lock_pid : public owner_lock, public ::testing::WithParamInterface<pid_case> {};

TEST_P(owner_lock_pid, comes_from_the_pid_file_else_the_first_parsable_lock_line) {
  const pid_case& c = GetParam();
  if (c.pid_file) {
      ASSERT_TRUE(write_text_file(paths_.pid_file, c.pid_file));
    }
  if (c.lock_file) {
      ASSERT_TRUE(write_text_file(paths_.owner_lock_file, c.lock_file));
    }
  EXPECT_EQ(read_owner_lock_pid(paths_), c.expected);
}

// The PID file wins when its trimmed text is one number, with at most one plus sign, that fits 32
// bits. Otherwise the first lock file line starting with pid= that parses is used. A lock file
// that is not valid UTF-8 gives no PID, while an invalid PID file only falls back. So too_large,
// one past the largest value, falls back to pid=8.
INSTANTIATE_TEST_SUITE_P(
    cases, owner_lock_pid,
    ::testing::Values(
        pid_case{"blanks_and_crlf", " 4242 \r\n", "pid=1\n", 4242},
        pid_case{"plus_sign", "+77", nullptr, 77},
        pid_case{"largest", "4294967295", nullptr, 4294967295u},
        pid_case{"lock_fallback_skips_letters", "x",
                 "version=2.7.4\npid=12ab\npid=77\npid=78\n", 77},
        pid_case{"lock_fallback_without_pid_file", nullptr, "pid=5\r\nversion=2.7.4\r\n", 5},
        pid_case{"lock_line_remainder_trimmed", "", "pid= +31 \n", 31},
        pid_case{"too_large", "4294967296", "pid=8", 8},
        pid_case{"minus", "-5", nullptr, std::nullopt},
        pid_case{"two_numbers", "1 2", "version=1\n", std::nullopt},
        pid_case{"double_plus", "++5", "pid=++5\n", std::nullopt},
        pid_case{"pid_file_not_utf8", "\xff" "5", "pid=9\n", 9},
        pid_case{"lock_file_not_utf8", nullptr, "pid=9\n\xff\n", std::nullopt},
        pid_case{"pid_not_at_line_start", nullptr, " pid=9\nxpid=3\n", std::nullopt},
        pid_case{"nothing", nullptr, nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
