// The legacy clean-up: what the walk deletes and keeps, the root checks, and the marker.
#include "core/legacy_cleanup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "management/owner_key.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/link_fixtures.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using platform::path_text;
using test_support::read_text_file;
using test_support::write_text_file;

// The owner: not the Wine user, so that only the emulation makes it the owner of anything.
const std::string OWNER_SID = "S-1-5-21-1-2-3-1001";
// Security descriptor for the root: owner OWNER_SID plus an inheritable (OICI) full-access entry
// for the same SID, with {0} used twice so owner and trustee agree. Applied as the root's default,
// it makes entries created below owned by the owner unless a test seeds them otherwise.
const std::string OWNER_DEFAULT = fmt::format("O:{0}D:(A;OICI;FA;;;{0})", OWNER_SID);
// Owner SY with full access for SY only: these are the entries the cleanup is expected to remove.
constexpr const char* SYSTEM_OWNED = "O:SYD:(A;OICI;FA;;;SY)";

void make_directory(const fs::path& path) { ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)); }

// Writes "x" and, when system_owned, reseeds the file so the emulation reports SYSTEM as owner;
// otherwise the file keeps the owner it inherits from the root's default.
void make_file(const fs::path& path, bool system_owned) {
  ASSERT_TRUE(write_text_file(path, "x"));
  if (system_owned) {
    auto seeded = test_support::seed_security(path, SYSTEM_OWNED);
    ASSERT_TRUE(seeded) << seeded.error().chain();
  }
}

// Checks the full error chain text and that a ServiceError carrying LegacyCleanupFailed sits
// somewhere in that chain; the ASSERT_NE stops the test before a null pointer is dereferenced.
void expect_failure(const result<void>& outcome, const std::string& message) {
  ASSERT_FALSE(outcome) << "succeeded, expected: " << message;
  EXPECT_EQ(outcome.error().chain(), message);
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->code, ServiceErrorCode::LegacyCleanupFailed);
}

// Each test gets a fresh emulation store and sandbox. Members are built in declaration order, so
// store_ exists before the sandbox and outlives it.
class legacy_cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = sandbox_ / L"AppData";
    make_directory(app_);
    // Every test starts with AppData as the authenticated root unless it calls use_root again.
    use_root(app_);
  }

  // Makes `root` the authenticated application data root, owned (with what it holds) by the
  // owner unless seeded otherwise.
  void use_root(const fs::path& root) {
    ASSERT_TRUE(test_support::set_default_security(root, OWNER_DEFAULT));
    // Records the key derived from the SID, the root's final path as resolved now, and the SID;
    // the cleanup later compares the root against this recorded path.
    owner_ = AuthenticatedOwner{management::owner_key(WindowsIdentity{OWNER_SID}),
                                fs::path(test_support::final_path_of(root)), OWNER_SID};
    // An empty final path means resolving the root failed, and every later check would be
    // meaningless.
    ASSERT_FALSE(owner_.app_data_root.empty());
  }

  fs::path marker() const {
    // The marker sits under the service root, per owner key, outside the application data, so the
    // walk never meets it.
    return service_root_ / L"users" / platform::widen(owner_.owner_key) / LEGACY_CLEANUP_MARKER_NAME;
  }

  result<void> run_once() {
    // Each call drives one fresh run of the coroutine to completion, like one service start.
    return test_support::run_to_completion(run_legacy_cleanup_once_at(service_root_, owner_));
  }

  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  // Depends on sandbox_, which declaration order constructs first.
  fs::path service_root_ = sandbox_ / L"orvi-service";
  fs::path app_;
  AuthenticatedOwner owner_;
};

TEST_F(legacy_cleanup, deletes_what_local_system_owns_and_keeps_the_rest) {
  make_file(app_ / L"settings.json", false);
  make_directory(app_ / L"profiles");
  make_file(app_ / L"profiles" / L"a.yaml", false);
  make_file(app_ / L"old.log", true);
  make_directory(app_ / L"old-empty");
  ASSERT_TRUE(test_support::seed_security(app_ / L"old-empty", SYSTEM_OWNED));
  // A SYSTEM-owned directory keeps the owner's file inside, and so stays itself; its other
  // SYSTEM-owned entries go.
  make_directory(app_ / L"old-cache");
  // deep holds only a SYSTEM-owned file, so once that goes it is empty and goes too; old-cache
  // stays because mine.txt remains.
  make_directory(app_ / L"old-cache" / L"deep");
  make_file(app_ / L"old-cache" / L"mine.txt", false);
  make_file(app_ / L"old-cache" / L"stale.bin", true);
  make_file(app_ / L"old-cache" / L"deep" / L"stale.bin", true);
  ASSERT_TRUE(test_support::seed_security(app_ / L"old-cache", SYSTEM_OWNED));
  ASSERT_TRUE(test_support::seed_security(app_ / L"old-cache" / L"deep", SYSTEM_OWNED));

  // Children are handled before their parent: old-empty and deep disappear, old-cache survives
  // only because of mine.txt.
  ASSERT_TRUE(run_once());
  EXPECT_TRUE(object_exists(app_ / L"settings.json"));
  EXPECT_TRUE(object_exists(app_ / L"profiles" / L"a.yaml"));
  EXPECT_FALSE(object_exists(app_ / L"old.log"));
  EXPECT_FALSE(object_exists(app_ / L"old-empty"));
  EXPECT_TRUE(object_exists(app_ / L"old-cache" / L"mine.txt"));
  EXPECT_FALSE(object_exists(app_ / L"old-cache" / L"stale.bin"));
  EXPECT_FALSE(object_exists(app_ / L"old-cache" / L"deep"));
  // The root itself is never removed, even though it holds deleted entries.
  EXPECT_TRUE(object_exists(app_));
  // After a successful walk the marker holds exactly "ok\n".
  EXPECT_EQ(read_text_file(marker()), "ok\n");
}

TEST_F(legacy_cleanup, owner_files_only_change_nothing_but_the_marker) {
  make_file(app_ / L"settings.json", false);
  make_directory(app_ / L"logs");
  make_file(app_ / L"logs" / L"client.log", false);
  // Nothing is SYSTEM-owned, so every file keeps its "x" content.
  ASSERT_TRUE(run_once());
  EXPECT_EQ(read_text_file(app_ / L"settings.json"), "x");
  EXPECT_EQ(read_text_file(app_ / L"logs" / L"client.log"), "x");
  EXPECT_EQ(read_text_file(marker()), "ok\n");
}

// Windows code under Wine cannot make junctions: the emulation shows real directories as ones.
TEST_F(legacy_cleanup, junctions_are_deleted_as_themselves_or_kept_and_never_entered) {
  // Seeded as a SYSTEM-owned mount point, so the walk deletes the junction itself.
  make_directory(app_ / L"system-junction");
  ASSERT_TRUE(test_support::seed_security(app_ / L"system-junction", SYSTEM_OWNED));
  ASSERT_TRUE(test_support::seed_reparse_point(app_ / L"system-junction", IO_REPARSE_TAG_MOUNT_POINT));
  // Owned by the owner but holding a SYSTEM-owned file: if the walk entered it, behind.bin would
  // be deleted.
  make_directory(app_ / L"owner-junction");
  make_file(app_ / L"owner-junction" / L"behind.bin", true);
  ASSERT_TRUE(test_support::seed_reparse_point(app_ / L"owner-junction", IO_REPARSE_TAG_MOUNT_POINT));

  ASSERT_TRUE(run_once());
  EXPECT_FALSE(object_exists(app_ / L"system-junction"));
  // behind.bin surviving shows the junction was kept and not entered.
  EXPECT_TRUE(object_exists(app_ / L"owner-junction" / L"behind.bin"));
}

TEST_F(legacy_cleanup, the_root_must_still_be_the_authenticated_one) {
  make_file(app_ / L"old.log", true);

  // Owned by someone else now.
  ASSERT_TRUE(test_support::seed_security(app_, "O:S-1-5-21-1-2-3-1002D:(A;;FA;;;WD)"));
  expect_failure(run_once(),
                 fmt::format("application data root {} is not owned by the authenticated owner",
                             path_text(owner_.app_data_root)));
  // old.log survives, so the root checks run before any deletion and a failed run writes no
  // marker.
  EXPECT_TRUE(object_exists(app_ / L"old.log"));
  EXPECT_FALSE(object_exists(marker()));

  // Its owner unreadable.
  ASSERT_TRUE(test_support::seed_security_read_error(app_, ERROR_ACCESS_DENIED));
  expect_failure(run_once(), "failed to inspect legacy entry owner: Windows error 5");
  EXPECT_TRUE(object_exists(app_ / L"old.log"));

  // Reached through a link: a directory on the way was swapped after authentication (a link
  // made from Linux by tests/support/prepare-prefix).
  const fs::path linked = test_support::link_fixture("legacy-root-link/root");
  const fs::path real = test_support::link_fixture("legacy-root-link/real-root");
  // An empty path means the link fixtures were not prepared.
  ASSERT_FALSE(linked.empty()) << "link fixtures missing: run the tests through scripts/test";
  ASSERT_TRUE(test_support::set_default_security(real, OWNER_DEFAULT));
  // keep.txt is SYSTEM-owned, so it would be deleted if the walk went through the link.
  ASSERT_TRUE(test_support::seed_security(real / L"keep.txt", SYSTEM_OWNED));
  // The recorded root is now the link path; resolving it gives the real directory's path, which no
  // longer matches.
  owner_.app_data_root = fs::path(L"\\\\?\\" + linked.native());
  expect_failure(run_once(), fmt::format("application data root {} changed after authentication",
                                         path_text(owner_.app_data_root)));
  EXPECT_EQ(read_text_file(real / L"keep.txt"), "kept\n");

  // Missing altogether.
  owner_.app_data_root = fs::path(test_support::final_path_of(app_)) / L"gone";
  const auto missing = run_once();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind(
                fmt::format("failed to open application data root {}: ", path_text(owner_.app_data_root)), 0),
            0u)
      << missing.error().message();
}

TEST_F(legacy_cleanup, an_entry_leading_outside_the_root_ends_the_walk) {
  // A root holding an entry that resolves to the outside directory.
  const fs::path root = test_support::link_fixture("legacy-escape/root");
  const fs::path outside = test_support::link_fixture("legacy-escape/outside");
  ASSERT_FALSE(root.empty()) << "link fixtures missing: run the tests through scripts/test";
  use_root(root);
  ASSERT_TRUE(test_support::seed_security(outside / L"keep.txt", SYSTEM_OWNED));
  // outside and keep.txt are both SYSTEM-owned, so only the escape check keeps them.
  ASSERT_TRUE(test_support::seed_security(outside, SYSTEM_OWNED));

  expect_failure(run_once(), "legacy entry escaped the authenticated application root");
  EXPECT_EQ(read_text_file(outside / L"keep.txt"), "kept\n");
  EXPECT_FALSE(object_exists(marker()));
}

TEST_F(legacy_cleanup, a_failing_walk_leaves_no_marker_and_the_next_start_walks_again) {
  const fs::path held_path = app_ / L"held.log";
  make_file(held_path, true);
  make_file(app_ / L"old.log", true);
  {
    // The handle shares read and write but not delete, and the assertion below shows the cleanup's
    // open of held.log then fails.
    platform::unique_hfile held(CreateFileW(held_path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const auto outcome = run_once();
    ASSERT_FALSE(outcome);
    // Starts-with check: the OS error text follows the path.
    EXPECT_EQ(outcome.error().message().rfind(
                  fmt::format("failed to open legacy entry {}: ",
                              path_text(owner_.app_data_root / L"held.log")),
                  0),
              0u)
        << outcome.error().message();
    EXPECT_EQ(outcome.error().find_service_error()->code, ServiceErrorCode::LegacyCleanupFailed);
    EXPECT_FALSE(object_exists(marker()));
  }
  // With the handle closed at the end of the block, the next start walks again and deletes both
  // files, because the failed run left no marker.
  ASSERT_TRUE(run_once());
  EXPECT_FALSE(object_exists(held_path));
  EXPECT_FALSE(object_exists(app_ / L"old.log"));
  EXPECT_EQ(read_text_file(marker()), "ok\n");

  // An entry whose owner cannot be read ends the walk too.
  ASSERT_TRUE(DeleteFileW(marker().c_str()));
  // Owner-owned, but its owner cannot be read, which still ends the walk rather than skipping the
  // entry.
  make_file(app_ / L"unreadable.bin", false);
  ASSERT_TRUE(test_support::seed_security_read_error(app_ / L"unreadable.bin", ERROR_ACCESS_DENIED));
  expect_failure(run_once(), "failed to inspect legacy entry owner: Windows error 5");
  EXPECT_FALSE(object_exists(marker()));
}

TEST_F(legacy_cleanup, an_entry_whose_oplock_break_stays_pending_ends_the_walk_in_bounded_time) {
  const fs::path held = app_ / L"held.log";
  make_file(held, true);
  // The emulation makes every open of held.log meet an oplock break that never completes.
  ASSERT_TRUE(test_support::seed_oplock_break(held, test_support::OPLOCK_BREAK_NEVER_ENDS));
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_once();
  // The cleanup gives up within three seconds instead of waiting on the break, and reports a
  // sharing violation.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  expect_failure(outcome, fmt::format("failed to open legacy entry {}: {}",
                                      path_text(owner_.app_data_root / L"held.log"),
                                      Error::os(ERROR_SHARING_VIOLATION).message()));
  EXPECT_TRUE(object_exists(held));
  EXPECT_FALSE(object_exists(marker()));

  // A holder that gives way after one try: the walk goes on as usual.
  ASSERT_TRUE(test_support::seed_oplock_break(held, 1));
  ASSERT_TRUE(run_once());
  EXPECT_FALSE(object_exists(held));
  EXPECT_EQ(read_text_file(marker()), "ok\n");
}

TEST_F(legacy_cleanup, descends_at_most_32_levels_and_leaves_what_lies_deeper) {
  // One-letter names: Wine gives no final path longer than MAX_PATH (ERROR_MORE_DATA), which
  // Windows does.
  std::vector<fs::path> levels;
  std::vector<std::wstring> names;
  fs::path directory(L"\\\\?\\" + app_.native());
  for (int depth = 1; depth <= 40; ++depth) {
    // depth % 10 gives names 1 to 9, then 0, then 1 again, one character each.
    names.push_back(platform::widen(fmt::format("{}", depth % 10)));
    directory /= names.back();
    make_directory(directory);
    levels.push_back(directory);
  }
  // Files at depth 10 and 35 below the root.
  make_file(levels[8] / L"stale.bin", true);
  make_file(levels[33] / L"stale.bin", true);

  // Capture records log events raised during the run so the warning can be counted.
  log::Capture capture;
  const auto walked = run_once();
  ASSERT_TRUE(walked) << walked.error().chain();
  EXPECT_FALSE(object_exists(levels[8] / L"stale.bin"));
  // The directories are owner-owned and stay; only the shallow SYSTEM-owned file is removed.
  EXPECT_TRUE(object_exists(levels[33] / L"stale.bin"));
  EXPECT_EQ(read_text_file(marker()), "ok\n");

  fs::path first_left = owner_.app_data_root;
  // Joins names[0] to names[32], giving the depth-33 directory, the first one the walk refuses to
  // enter.
  for (int depth = 1; depth <= 33; ++depth) first_left /= names[depth - 1];
  const auto warnings = capture.find(
      log::Level::Warn,
      fmt::format("Legacy cleanup leaves directories deeper than 32 levels: {}",
                  path_text(first_left)),
      legacy_cleanup_log_target);
  EXPECT_EQ(warnings.size(), 1u);
  std::size_t all_warnings = 0;
  for (const auto& event : capture.events()) all_warnings += event.level == log::Level::Warn;
  // Exactly one warning in total: the walk warns where it stops, not once for each deeper level.
  EXPECT_EQ(all_warnings, 1u);
}

TEST_F(legacy_cleanup, the_marker_decides_whether_it_runs) {
  ASSERT_TRUE(run_once());
  ASSERT_EQ(read_text_file(marker()), "ok\n");

  // Present, whatever its content: skipped.
  ASSERT_TRUE(write_text_file(marker(), ""));
  make_file(app_ / L"old.log", true);
  ASSERT_TRUE(run_once());
  EXPECT_TRUE(object_exists(app_ / L"old.log"));
  EXPECT_EQ(read_text_file(marker()), "");

  // Removed: runs again.
  ASSERT_TRUE(DeleteFileW(marker().c_str()));
  ASSERT_TRUE(run_once());
  EXPECT_FALSE(object_exists(app_ / L"old.log"));
  EXPECT_EQ(read_text_file(marker()), "ok\n");

  // A directory in its place: the walk runs, and every time the marker cannot be written.
  ASSERT_TRUE(DeleteFileW(marker().c_str()));
  // A directory at the marker path cannot be replaced by a file, so every run walks and then fails
  // to persist.
  make_directory(marker());
  make_file(app_ / L"old.log", true);
  const auto outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message().rfind("failed to persist cleanup marker: ", 0), 0u)
      << outcome.error().message();
  EXPECT_EQ(outcome.error().find_service_error()->code, ServiceErrorCode::LegacyCleanupFailed);
  // The walk's deletions still happen before the marker write fails.
  EXPECT_FALSE(object_exists(app_ / L"old.log"));
}

TEST_F(legacy_cleanup, a_caller_that_stops_waiting_still_gets_its_marker) {
  // Enough SYSTEM-owned entries that the walk is still going when its caller is aborted.
  const fs::path old = app_ / L"old";
  make_directory(old);
  // The directory's default security makes each file created below it SYSTEM-owned.
  ASSERT_TRUE(test_support::set_default_security(old, SYSTEM_OWNED));
  constexpr int ENTRIES = 200;
  for (int i = 0; i < ENTRIES; ++i) {
    // {:04} gives the names 0000.log to 0199.log.
    ASSERT_TRUE(write_text_file(old / platform::widen(fmt::format("{:04}.log", i)), "x"));
  }
  const auto remaining = [&] {
    int count = 0;
    for (int i = 0; i < ENTRIES; ++i) {
      count += object_exists(old / platform::widen(fmt::format("{:04}.log", i))) ? 1 : 0;
    }
    return count;
  };

  test_support::ServiceLoop loop;
  // A captureless lambda taking root and owner by value, so the coroutine frame holds its own
  // copies once the test's locals move on.
  auto caller = [](fs::path root, AuthenticatedOwner owner) -> boost::asio::awaitable<void> {
    auto cleaning = run_legacy_cleanup_once_at(std::move(root), std::move(owner));
    (void)co_await std::move(cleaning);
    // Where an aborted caller notices the abort.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  };
  auto task = async::spawn_task(loop.ctx.get_executor(), caller(service_root_, owner_));
  // Waits until at least one file is gone, so the walk is under way when the caller is aborted.
  ASSERT_TRUE(test_support::eventually([&] { return remaining() < ENTRIES; }));
  task.abort();
  const auto joined = loop.run(task.join());
  // The caller's task reports an abort.
  EXPECT_TRUE(joined.aborted()) << joined.error_text();

  // The cleanup goes on without its caller, finishes the walk and writes the marker; old empties
  // completely and is removed.
  ASSERT_TRUE(test_support::eventually([&] { return read_text_file(marker()) == "ok\n"; }));
  EXPECT_FALSE(object_exists(old));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
