// The sweep of stale runtime directories: what goes, what stays, and what the log says.
#include "core/runtime_generation/stale_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/debug_format.hpp"
#include "core/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/runtime_generation/assets.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/link_fixtures.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using test_support::read_text_file;
using test_support::write_text_file;

// The sweep's exact Warn messages; events() matches them verbatim, so any change to the wording in
// the sweep makes these counts drop to zero.
constexpr std::string_view RETRYING = "Retrying transient Windows runtime directory cleanup failure";
constexpr std::string_view FAILED =
    "Failed to remove stale runtime directory after committing new generation";

// Returns the first field with this name, or the sentinel "<missing>" so an absent field fails a
// comparison with a readable value; expect_given_up also checks "error" is never that sentinel.
std::string field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return "<missing>";
}

// Log fields hold paths debug-quoted, so expected values are built the same way.
std::string quoted(const fs::path& path) { return debug_quote(platform::path_text(path)); }

class stale_sweep : public ::testing::Test {
 protected:
  // Every test starts with a live generation `runtime` whose config.yaml says "live"; reading it
  // back later shows that the sweep leaves the generation passed as its second argument alone.
  void SetUp() override {
    owner_dir_ = sandbox_.path();
    generation_ = owner_dir_ / L"runtime";
    ASSERT_TRUE(CreateDirectoryW(generation_.c_str(), nullptr));
    ASSERT_TRUE(write_text_file(generation_ / L"config.yaml", "live"));
  }

  // Builds a two-level stale tree (config.yaml "old", providers/a.yaml "cache") so removal has to
  // recurse; unlike SetUp, the creation results are not checked here.
  fs::path make_tree(const wchar_t* name) {
    const fs::path top = owner_dir_ / name;
    CreateDirectoryW(top.c_str(), nullptr);
    CreateDirectoryW((top / L"providers").c_str(), nullptr);
    write_text_file(top / L"config.yaml", "old");
    write_text_file(top / L"providers" / L"a.yaml", "cache");
    return top;
  }

  // Runs the sweep to completion on the test loop, so later assertions see the final disk state
  // and every logged event.
  void sweep(std::vector<fs::path> paths) {
    loop_.run(sweep_stale_runtime_directories(std::move(paths), generation_));
  }

  // Only Warn events under assets_log_target with this exact message are counted.
  std::vector<log::Event> events(std::string_view message) const {
    return capture_.find(log::Level::Warn, message, assets_log_target);
  }

  // Six retries with the schedule's delays, then one failure with `state`.
  void expect_given_up(const fs::path& path, std::string_view state) {
    const auto retries = events(RETRYING);
    ASSERT_EQ(retries.size(), 6u);
    // Delays double from 25 ms: retry i expects 25 × 2^(i-1), so the sixth waits 800 ms and the
    // six together wait 1575 ms before the sweep gives up.
    const char* delays[] = {"25", "50", "100", "200", "400", "800"};
    for (std::size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(field(retries[i], "path"), quoted(path));
      EXPECT_EQ(field(retries[i], "retry"), std::to_string(i + 1));
      EXPECT_EQ(field(retries[i], "delay_ms"), delays[i]);
      EXPECT_NE(field(retries[i], "error"), "<missing>");
      EXPECT_EQ(field(retries[i], "operation"), "\"failed to remove stale runtime directory\"");
    }
    const auto failures = events(FAILED);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(field(failures[0], "path"), quoted(path));
    EXPECT_EQ(field(failures[0], "state"), debug_quote(state));
    // The final report repeats the error of the last retry.
    EXPECT_EQ(field(failures[0], "error"), field(retries.back(), "error"));
    EXPECT_EQ(field(failures[0], "active_runtime"), quoted(generation_));
  }

  // Members are destroyed in reverse order: the loop first, then the sandbox, the security store,
  // and the capture last.
  log::Capture capture_;
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  test_support::ServiceLoop loop_;
  fs::path owner_dir_;
  fs::path generation_;
};

TEST_F(stale_sweep, removes_the_listed_entries_and_leaves_the_live_generation) {
  const fs::path generation_3 = make_tree(L"runtime.generation-3");
  const fs::path backup = owner_dir_ / L"runtime.backup";
  ASSERT_TRUE(CreateDirectoryW(backup.c_str(), nullptr));
  const fs::path staging = make_tree(L"runtime.staging-2");
  const fs::path read_only = staging / L"providers" / L"locked.yaml";
  ASSERT_TRUE(write_text_file(read_only, "locked"));
  // The read-only file sits inside a listed tree; the staging assertion below shows it does not
  // stop that tree's removal.
  ASSERT_TRUE(SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));

  sweep({generation_3, backup, staging});
  EXPECT_FALSE(object_exists(generation_3));
  EXPECT_FALSE(object_exists(backup));
  EXPECT_FALSE(object_exists(staging));
  EXPECT_EQ(read_text_file(generation_ / L"config.yaml"), "live");
  // The capture is not filtered here, so a clean sweep must log nothing at any level.
  EXPECT_TRUE(capture_.events().empty());
}

TEST_F(stale_sweep, a_vanished_path_or_an_empty_list_is_silent) {
  // A listed path that no longer exists counts as gone and logs nothing.
  sweep({owner_dir_ / L"runtime.generation-8"});
  sweep({});
  spawn_stale_runtime_sweep(loop_.ctx.get_executor(), {}, generation_);
  EXPECT_TRUE(capture_.events().empty());
}

TEST_F(stale_sweep, a_held_file_is_retried_then_reported_and_the_next_path_still_goes) {
  const fs::path held_tree = make_tree(L"runtime.generation-4");
  const fs::path next = make_tree(L"runtime.generation-5");
  // The handle shares read and write but not delete, so a.yaml cannot be removed while `held` is
  // alive, which drives the retry path.
  platform::unique_hfile held(CreateFileW((held_tree / L"providers" / L"a.yaml").c_str(),
                                          GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  sweep({held_tree, next});
  expect_given_up(held_tree, "directory");
  EXPECT_EQ(read_text_file(held_tree / L"providers" / L"a.yaml"), "cache");
  // Giving up on one path does not end the sweep: the next listed path is still removed.
  EXPECT_FALSE(object_exists(next));
}

TEST_F(stale_sweep, a_plain_file_is_reported_once_and_kept) {
  // The name looks like a stale entry but is a regular file: it gets one failure with state
  // "file", no retries, and keeps its content.
  const fs::path file = owner_dir_ / L"runtime.backup";
  ASSERT_TRUE(write_text_file(file, "not a directory"));
  sweep({file});
  EXPECT_TRUE(events(RETRYING).empty());
  const auto failures = events(FAILED);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(field(failures[0], "path"), quoted(file));
  EXPECT_EQ(field(failures[0], "state"), "\"file\"");
  EXPECT_EQ(read_text_file(file), "not a directory");
}

// Windows code under Wine cannot make junctions: the emulation shows a real, non-empty directory
// as one. Removed as itself, it cannot go, and nothing below it is touched.
TEST_F(stale_sweep, a_junction_is_removed_as_itself_and_never_entered) {
  const fs::path junction = make_tree(L"runtime.staging-9");
  // In the emulation the tree now reads as a mount-point reparse point.
  ASSERT_TRUE(test_support::seed_reparse_point(junction, IO_REPARSE_TAG_MOUNT_POINT));
  sweep({junction});
  expect_given_up(junction, "symlink");
  EXPECT_EQ(read_text_file(junction / L"providers" / L"a.yaml"), "cache");
  EXPECT_EQ(read_text_file(junction / L"config.yaml"), "old");
}

// A link made from Linux (tests/support/prepare-prefix) inside a stale tree: Wine follows it even
// when it is opened as itself, so it cannot be removed, and its target keeps its content.
TEST_F(stale_sweep, a_linux_made_link_inside_a_tree_keeps_its_target) {
  const fs::path stale = test_support::link_fixture("stale-sweep/owner/runtime.generation-9");
  const fs::path target = test_support::link_fixture("stale-sweep/target");
  // link_fixture gives an empty path when the fixtures were not prepared; the message says how to
  // run the tests.
  ASSERT_FALSE(stale.empty()) << "link fixtures missing: run the tests through scripts/test";
  ASSERT_FALSE(target.empty());
  sweep({stale});
  EXPECT_EQ(read_text_file(target / L"keep.txt"), "kept\n");
  // Only the single failure is checked; retries are not counted here.
  EXPECT_EQ(events(FAILED).size(), 1u);
}

TEST_F(stale_sweep, the_spawned_sweep_runs_without_anyone_waiting) {
  const fs::path stale = make_tree(L"runtime.generation-12");
  spawn_stale_runtime_sweep(loop_.ctx.get_executor(), {stale}, generation_);
  // Nothing awaits the spawned sweep, so the loop has to run it by itself; eventually polls until
  // the tree is gone.
  EXPECT_TRUE(test_support::eventually([&] { return !object_exists(stale); }));
  EXPECT_EQ(read_text_file(generation_ / L"config.yaml"), "live");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
