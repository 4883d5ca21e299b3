// The link-safe tree removal: what goes, what stays, and which system error ends an attempt.
#include "core/platform/tree_removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "support/file_security_emulation.hpp"
#include "support/link_fixtures.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using test_support::read_text_file;
using test_support::write_text_file;

std::uint32_t error_of(const result<void>& outcome) {
  return outcome ? 0 : outcome.error().os_code().value_or(0xFFFFFFFF);
}

class tree_removal : public ::testing::Test {
 protected:
  // A tree of nested directories and files, read-only ones among them.
  fs::path make_tree(const fs::path& top) {
    CreateDirectoryW(top.c_str(), nullptr);
    CreateDirectoryW((top / L"a").c_str(), nullptr);
    CreateDirectoryW((top / L"a" / L"b").c_str(), nullptr);
    CreateDirectoryW((top / L"empty").c_str(), nullptr);
    write_text_file(top / L"one.txt", "1");
    write_text_file(top / L"a" / L"two.txt", "2");
    write_text_file(top / L"a" / L"b" / L"locked.txt", "3");
    SetFileAttributesW((top / L"a" / L"b" / L"locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    write_text_file(top / L"readonly.txt", "4");
    SetFileAttributesW((top / L"readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    return top;
  }

  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
};

TEST_F(tree_removal, removes_a_tree_with_read_only_entries) {
  const fs::path top = make_tree(sandbox_ / L"runtime.generation-3");
  EXPECT_EQ(error_of(remove_tree(top)), 0u);
  EXPECT_FALSE(object_exists(top));
  EXPECT_TRUE(object_exists(sandbox_.path()));
}

TEST_F(tree_removal, refuses_what_is_not_a_directory_or_is_missing) {
  const fs::path file = sandbox_ / L"runtime.backup";
  ASSERT_TRUE(write_text_file(file, "plain"));
  EXPECT_EQ(error_of(remove_tree(file)), static_cast<std::uint32_t>(ERROR_DIRECTORY));
  EXPECT_EQ(read_text_file(file), "plain");

  const auto missing = error_of(remove_tree(sandbox_ / L"missing"));
  EXPECT_TRUE(missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
}

TEST_F(tree_removal, a_held_file_ends_the_attempt_and_a_later_one_finishes) {
  const fs::path top = make_tree(sandbox_ / L"runtime.staging-1");
  const fs::path held_path = top / L"a" / L"held.bin";
  ASSERT_TRUE(write_text_file(held_path, "held"));
  unique_hfile held(CreateFileW(held_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  EXPECT_EQ(error_of(remove_tree(top)), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(read_text_file(held_path), "held");
  EXPECT_TRUE(object_exists(top));

  held.reset();
  EXPECT_EQ(error_of(remove_tree(top)), 0u);
  EXPECT_FALSE(object_exists(top));
}

// Windows code under Wine cannot make links; the emulation shows a real directory as a junction.
TEST_F(tree_removal, a_seeded_junction_is_removed_as_itself_and_never_entered) {
  const fs::path top = make_tree(sandbox_ / L"runtime");
  const fs::path empty_junction = top / L"a" / L"junction";
  CreateDirectoryW(empty_junction.c_str(), nullptr);
  ASSERT_TRUE(test_support::seed_reparse_point(empty_junction, IO_REPARSE_TAG_MOUNT_POINT));
  EXPECT_EQ(error_of(remove_tree(top)), 0u);
  EXPECT_FALSE(object_exists(top));

  // A "junction" that is really a non-empty directory cannot go as itself, and what lies below
  // it is not touched.
  make_tree(top);
  const fs::path full_junction = top / L"a" / L"junction";
  CreateDirectoryW(full_junction.c_str(), nullptr);
  ASSERT_TRUE(write_text_file(full_junction / L"target.txt", "target"));
  ASSERT_TRUE(test_support::seed_reparse_point(full_junction, IO_REPARSE_TAG_MOUNT_POINT));
  EXPECT_EQ(error_of(remove_tree(top)), static_cast<std::uint32_t>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(read_text_file(full_junction / L"target.txt"), "target");

  // The same at the top: the junction itself is the one thing removed.
  EXPECT_EQ(error_of(remove_tree(full_junction)), static_cast<std::uint32_t>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(read_text_file(full_junction / L"target.txt"), "target");
}

// Links made from Linux (tests/support/prepare-prefix): Wine follows them even when they are
// opened as themselves, so such a link to a non-empty directory cannot be removed; the attempt
// fails and the target keeps its content.
TEST_F(tree_removal, a_linux_made_link_is_not_followed) {
  const fs::path top = test_support::link_fixture("tree-removal/top");
  const fs::path target = test_support::link_fixture("tree-removal/target");
  ASSERT_FALSE(top.empty()) << "link fixtures missing: run the tests through scripts/test";
  ASSERT_FALSE(target.empty());

  EXPECT_EQ(error_of(remove_tree(top)), static_cast<std::uint32_t>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(read_text_file(target / L"keep.txt"), "kept\n");
  EXPECT_TRUE(object_exists(top / L"sub" / L"link"));

  const fs::path top_link = test_support::link_fixture("tree-removal/top-link");
  const fs::path top_link_target = test_support::link_fixture("tree-removal/top-link-target");
  ASSERT_FALSE(top_link.empty());
  EXPECT_EQ(error_of(remove_tree(top_link)), static_cast<std::uint32_t>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(read_text_file(top_link_target / L"keep.txt"), "kept\n");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
