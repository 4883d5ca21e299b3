/*
 * Exercises stale-owner maintenance. It removes users\<key> state directories whose owner account
 * is gone, drops active-owner.json when it names a removed owner, and moves an unparsable
 * active-owner.json aside. Each test builds a fresh service root in a temporary sandbox, laid out
 * the way the installer prepares it. owner_directory fills the root with owner directories, each
 * holding an optional owner.json and a desired-state.json. Which Windows owners count as stale
 * depends on the host's real account lookup: existing, deleted local, and unknown foreign-domain
 * SIDs. Both operations must refuse, leaving everything as it is, while any owner lock is held.
 */
#include "core/stale_owners.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/owner.hpp"
#include "core/platform/wide.hpp"
#include "management/installed_directories.hpp"
#include "management/owner_key.hpp"
#include "support/file_security_emulation.hpp"
#include "support/link_fixtures.hpp"
#include "support/service_loop.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A SID of this machine's account domain that no account has.
std::string deleted_local_sid() {
  // Appending RID 1001 to the account domain SID gives a SID that the lookup is expected to report
  // as Deleted. If the domain SID cannot be read, a fixed S-1-5-21 SID with RID 1001 is used.
  const auto domain = account_domain_sid_text();
  return domain ? *domain + "-1001" : std::string("S-1-5-21-0-0-0-1001");
}
// A domain account whose lookup fails with 1332 as it would while the domain controller is away.
constexpr std::string_view FOREIGN_DOMAIN_SID = "S-1-5-21-1111-2222-3333-1001";

// Builds the tagged OwnerIdentity JSON. The doubled braces are fmt escapes for literal braces.
std::string windows_owner(std::string_view sid) {
  return fmt::format(R"({{"Windows":{{"sid":"{}"}}}})", sid);
}
// Only the uid varies, and the tests also use it as the directory name, so a directory named after
// its uid counts as correctly named.
std::string unix_owner(std::uint32_t uid) {
  return fmt::format(R"({{"Unix":{{"uid":{},"gid":100}}}})", uid);
}
// Windows owner directories must be named with the management key of their SID. A directory whose
// name differs from its identity's key is kept.
std::string key_of_sid(std::string_view sid) {
  return management::owner_key(WindowsIdentity{std::string(sid)});
}

bool path_exists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// read_whole_file nests its result twice. An error at either level reads as an empty string, so a
// missing file and an empty one compare the same.
std::string read_text(const fs::path& path) {
  auto bytes = platform::read_whole_file(path.native());
  return bytes && *bytes ? **bytes : std::string();
}

class stale_owners : public ::testing::Test {
 public:
  void SetUp() override {
    // Passes S_OK together with the sandbox path, so the service root lands inside the temporary
    // directory instead of the machine's real data root.
    auto root = paths::program_data_root({S_OK, sandbox_.path().native()});
    ASSERT_TRUE(root);
    paths_ = paths::service_paths_for(*root);
    // The root as the installer prepares it.
    ASSERT_TRUE(management::ensure_service_directory_at(paths_.root, L"bin"));
  }

  fs::path users() const { return paths_.root / L"users"; }
  fs::path active_file() const { return paths_.root / L"active-owner.json"; }

  // users\<name> with owner.json holding `metadata` (none when empty).
  fs::path owner_directory(std::string_view name, std::string_view metadata) {
    ::CreateDirectoryW(users().c_str(), nullptr);
    // The users directory is created without a check because every call after the first finds it
    // already there. Each owner directory, by contrast, must be new.
    const fs::path directory = users() / platform::widen(name);
    EXPECT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr));
    if (!metadata.empty()) {
      // An empty metadata argument leaves owner.json out, which is how the "no owner.json" case is
      // built.
      EXPECT_TRUE(test_support::write_text_file(directory / L"owner.json", metadata));
    }
    // Writing desired-state.json means every owner directory holds a file, so the kept-directory
    // checks also work for the directory without owner.json.
    EXPECT_TRUE(test_support::write_text_file(directory / L"desired-state.json", "{}"));
    return directory;
  }

  // The active owner record always carries a Unix identity with uid 1. Only owner_key decides
  // which owner it names.
  void write_active_owner(std::string_view key) {
    ASSERT_TRUE(test_support::write_text_file(
        active_file(), fmt::format(R"({{"owner_key":"{}","identity":{},"app_data_root":"C:\\x"}})",
                                   key, unix_owner(1))));
  }

  // Declared before sandbox_, so it is constructed first and destroyed last, after the sandbox's
  // own teardown has run.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  paths::ServicePaths paths_;
};

// What the lookups give here decides the rows below: the test user and LocalSystem exist, a
// missing SID of the account domain is a deleted account, and a foreign domain's proves nothing.
TEST_F(stale_owners, account_lookup_tells_deleted_local_accounts_from_unknown_ones) {
  const auto domain = account_domain_sid_text();
  ASSERT_TRUE(domain) << domain.error().chain();
  // Printed so the test log shows which account domain the Deleted row was derived from.
  std::printf("account domain SID: %s\n", domain->c_str());
  EXPECT_THAT(*domain, StartsWith("S-1-5-21-"));

  // S-1-5-18 is LocalSystem and S-1-5-32-544 is the built-in Administrators group, both well-known
  // SIDs.
  const std::pair<std::string, OwnerAccount> rows[] = {
      {test_support::current_user_sid(), OwnerAccount::Exists},
      {"S-1-5-18", OwnerAccount::Exists},
      {"S-1-5-32-544", OwnerAccount::Exists},
      {deleted_local_sid(), OwnerAccount::Deleted},
      {std::string(FOREIGN_DOMAIN_SID), OwnerAccount::Unknown},
  };
  for (const auto& [sid, expected] : rows) {
    const auto state = owner_account_state(sid);
    ASSERT_TRUE(state) << sid << ": " << state.error().chain();
    EXPECT_EQ(*state, expected) << sid;
  }
  // A malformed SID is an error, not Unknown, and the error carries the OS code from the failed
  // parse.
  const auto invalid = owner_account_state("S-not-a-sid");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "failed to parse owner SID");
  EXPECT_TRUE(invalid.error().os_code().has_value());
}

TEST_F(stale_owners, without_users_nothing_is_removed_and_the_mode_says_so) {
  test_support::StdoutCapture out;
  // Error output goes to a temporary file, so only stdout is captured and compared.
  std::FILE* err = std::tmpfile();
  // With no users directory at all, the run still succeeds and reports a count of zero.
  EXPECT_EQ(run_stale_owner_maintenance_at(paths_, stdout, err), 0);
  EXPECT_EQ(out.text(), "Removed 0 stale owner state directories\n");
  std::fclose(err);
}

TEST_F(stale_owners, removes_only_owners_whose_account_is_gone) {
  const std::string deleted_key = key_of_sid(deleted_local_sid());
  const fs::path deleted = owner_directory(deleted_key, windows_owner(deleted_local_sid()));
  const fs::path unix_stale = owner_directory("4242", unix_owner(4242));
  // Kept: a live account, a foreign domain's account, no owner.json, a name that is not the
  // identity's key, a directory link, a plain file.
  const fs::path live = owner_directory(key_of_sid(test_support::current_user_sid()),
                                        windows_owner(test_support::current_user_sid()));
  const fs::path foreign =
      owner_directory(key_of_sid(FOREIGN_DOMAIN_SID), windows_owner(FOREIGN_DOMAIN_SID));
  const fs::path no_metadata = owner_directory("4243", "");
  const fs::path misnamed = owner_directory("4244", unix_owner(99));
  const fs::path linked = owner_directory("4245", unix_owner(4245));
  ASSERT_TRUE(test_support::seed_reparse_point(linked, IO_REPARSE_TAG_MOUNT_POINT));
  ASSERT_TRUE(test_support::write_text_file(users() / L"4246", unix_owner(4246)));
  // The active owner names the directory about to be removed, so its record must go as well.
  write_active_owner(deleted_key);

  const auto removed = cleanup_stale_owners_at(paths_);
  ASSERT_TRUE(removed) << removed.error().chain();
  // Compared as sets because the test does not depend on the order of removal. Only the deleted
  // local account and the Unix uid 4242 are stale.
  EXPECT_EQ(std::set<std::string>(removed->begin(), removed->end()),
            (std::set<std::string>{deleted_key, "4242"}));
  EXPECT_FALSE(path_exists(deleted));
  EXPECT_FALSE(path_exists(unix_stale));
  EXPECT_FALSE(path_exists(active_file())) << "it named a removed owner";
  for (const auto& kept : {live, foreign, no_metadata, misnamed, linked}) {
    // Either file is enough, since the directory without metadata has only desired-state.json.
    EXPECT_TRUE(path_exists(kept / L"owner.json") || path_exists(kept / L"desired-state.json"))
        << platform::narrow(kept.native());
  }
  // A plain file in users is not an owner directory and stays untouched.
  EXPECT_TRUE(path_exists(users() / L"4246"));

  // An active owner that is not removed stays; the mode prints the count.
  owner_directory("4247", unix_owner(4247));
  write_active_owner(key_of_sid(test_support::current_user_sid()));
  test_support::StdoutCapture out;
  EXPECT_EQ(run_stale_owner_maintenance_at(paths_, stdout, stderr), 0);
  EXPECT_EQ(out.text(), "Removed 1 stale owner state directories\n");
  EXPECT_TRUE(path_exists(active_file()));
}

TEST_F(stale_owners, unreadable_metadata_stops_the_run_and_keeps_what_was_removed) {
  struct Case {
    const char* metadata;
    const char* cause;
  };
  const Case cases[] = {
      {R"({"Unix":{"uid":5000,"gid":1}} x)", "trailing characters at line 1 column "},
      {R"({"Windows":"S-1-5-18"})",
       "invalid type: string \"S-1-5-18\", expected struct variant OwnerIdentity::Windows at "
       "line 1 column "},
      {R"({"Unix":7})",
       "invalid type: integer `7`, expected struct variant OwnerIdentity::Unix at line 1 column "},
      {R"({"Windows":null})",
       "invalid type: null, expected struct variant OwnerIdentity::Windows at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    // Recreating both directories in each round works because the mended run at the end of the
    // previous round removed them.
    const fs::path stale = owner_directory("6000", unix_owner(6000));
    const fs::path corrupt = owner_directory("5000", c.metadata);
    const auto removed = cleanup_stale_owners_at(paths_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "failed to parse Windows owner metadata");
    // Link 0 holds the top message, and link 1 carries the parser's own explanation.
    ASSERT_GE(removed.error().links().size(), 2u);
    EXPECT_THAT(removed.error().links()[1].text, StartsWith(c.cause));
    // The corrupt directory survives the failed run.
    EXPECT_TRUE(path_exists(corrupt / L"owner.json"));

    // The mode prints the chain and ends with 1.
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(run_stale_owner_maintenance_at(paths_, stdout, err), 1);
    std::rewind(err);
    // The buffer starts zeroed, and fread takes at most 1023 bytes, so the text stays
    // NUL-terminated.
    char buffer[1024] = {};
    std::fread(buffer, 1, sizeof buffer - 1, err);
    std::fclose(err);
    EXPECT_THAT(std::string(buffer),
                StartsWith("Error: failed to parse Windows owner metadata\n\nCaused by:\n    0: "));
    // Mended, the run goes on where it stopped: nothing was put back or left half removed.
    ASSERT_TRUE(test_support::write_text_file(corrupt / L"owner.json", unix_owner(5000)));
    const auto rest = cleanup_stale_owners_at(paths_);
    ASSERT_TRUE(rest) << rest.error().chain();
    EXPECT_FALSE(path_exists(stale));
    EXPECT_FALSE(path_exists(corrupt));
  }
}

// A link inside a stale owner's directory is removed as itself; its target keeps its content.
TEST(stale_owners_links, a_link_in_an_owner_directory_is_not_followed) {
  test_support::ScopedFileSecurityStore store;
  const fs::path root = test_support::link_fixture("stale-owners/root");
  const fs::path target = test_support::link_fixture("stale-owners/target");
  // link_fixture gives an empty path when the prepared link tree is absent.
  ASSERT_FALSE(root.empty()) << "run tests/support/prepare-prefix first";
  const fs::path owner = root / L"users" / L"4242";
  ASSERT_TRUE(test_support::write_text_file(owner / L"owner.json", unix_owner(4242)));
  // Either outcome below is accepted. In both, the link's target must keep its content.
  const auto removed = cleanup_stale_owners_at(paths::service_paths_for(root));
  // Wine follows a link made from Linux even when it is opened as itself, so it cannot remove
  // one that leads to a non-empty directory: the removal fails there instead of entering it.
  if (!removed) {
    EXPECT_EQ(removed.error().message(), "failed to remove stale owner state 4242");
    EXPECT_EQ(removed.error().os_code(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(path_exists(owner / L"link"));
  } else {
    EXPECT_EQ(*removed, std::vector<std::string>{"4242"});
    EXPECT_FALSE(path_exists(owner));
  }
  EXPECT_EQ(read_text(target / L"keep.txt"), "kept\n");
}

TEST_F(stale_owners, repair_moves_only_an_unparsable_active_owner_aside) {
  // Missing: nothing to do.
  auto repaired = repair_active_owner_state_at(paths_);
  ASSERT_TRUE(repaired) << repaired.error().chain();
  EXPECT_FALSE(repaired->has_value());

  // Parses without generation and session_token_hash: stays as it is.
  write_active_owner("abc");
  const std::string valid = read_text(active_file());
  repaired = repair_active_owner_state_at(paths_);
  ASSERT_TRUE(repaired) << repaired.error().chain();
  EXPECT_FALSE(repaired->has_value());
  EXPECT_EQ(read_text(active_file()), valid);

  // The three contents are not JSON, an object without the required fields, and a too-short array.
  // Each must be moved aside.
  for (const std::string& content : {std::string("{not json"), std::string(R"({"owner_key":"abc"})"),
                                    std::string(R"(["abc"])")}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(test_support::write_text_file(active_file(), content));
    repaired = repair_active_owner_state_at(paths_);
    ASSERT_TRUE(repaired) << repaired.error().chain();
    ASSERT_TRUE(repaired->has_value());
    const std::string name = platform::narrow((*repaired)->filename().native());
    // The moved file's name carries this process's id, so it cannot collide with a file moved
    // aside by another process.
    EXPECT_THAT(name, StartsWith(fmt::format("active-owner.json.corrupt-{}-", ::GetCurrentProcessId())));
    EXPECT_EQ((*repaired)->parent_path(), paths_.root);
    EXPECT_FALSE(path_exists(active_file()));
    // The content is moved unchanged, so the broken text can still be examined.
    EXPECT_EQ(read_text(**repaired), content);
  }
}

TEST_F(stale_owners, repair_refuses_what_is_no_ordinary_file) {
  // A directory named like the active owner file is refused, and left in place.
  ASSERT_TRUE(::CreateDirectoryW(active_file().c_str(), nullptr));
  auto repaired = repair_active_owner_state_at(paths_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message(),
            fmt::format("active owner state {} is not an ordinary file",
                        debug_quote(platform::narrow(active_file().native()))));
  EXPECT_TRUE(path_exists(active_file()));
  // Removed by hand so that the next check can create a file at the same path.
  ASSERT_TRUE(::RemoveDirectoryW(active_file().c_str()));

  ASSERT_TRUE(test_support::write_text_file(active_file(), "{broken"));
  ASSERT_TRUE(test_support::seed_reparse_point(active_file(), 0x80000013u /* deduplicated */));
  repaired = repair_active_owner_state_at(paths_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message(),
            fmt::format("active owner state {} is a reparse point",
                        debug_quote(platform::narrow(active_file().native()))));
  // The reparse-point file keeps its broken content, because nothing was moved.
  EXPECT_EQ(read_text(active_file()), "{broken");
}

// With the owner lock held, by another handle or by the service's own lock, both operations
// refuse and change nothing.
TEST_F(stale_owners, both_refuse_while_the_owner_lock_is_held) {
  const fs::path stale = owner_directory("4242", unix_owner(4242));
  ASSERT_TRUE(test_support::write_text_file(active_file(), "{broken"));
  // Both operations must fail with the same lock message, and the stale directory and broken
  // active file must stay exactly as they were.
  const auto refuses = [&] {
    const auto cleaned = cleanup_stale_owners_at(paths_);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().message(),
              "service owner lock is held; stop the service before stale-owner maintenance");
    EXPECT_EQ(cleaned.error().os_code(), ERROR_LOCK_VIOLATION);
    const auto repaired = repair_active_owner_state_at(paths_);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().message(),
              "service owner lock is held; stop the service before stale-owner maintenance");
    EXPECT_TRUE(path_exists(stale / L"owner.json"));
    EXPECT_EQ(read_text(active_file()), "{broken");
  };
  {
    // The maintenance lock, taken on a separate handle, is held until this block ends.
    auto held = lock_owner_state_for_maintenance_at(paths_);
    ASSERT_TRUE(held) << held.error().chain();
    refuses();
  }
  {
    // try_lock_service_owner returns a variant. The ServiceOwnerLock alternative means the
    // service's own lock was acquired, and it stays held until the block ends.
    auto service = try_lock_service_owner(paths_);
    ASSERT_TRUE(service) << service.error().chain();
    ASSERT_TRUE(std::holds_alternative<ServiceOwnerLock>(*service));
    refuses();
  }
  // Released: both work again.
  const auto cleaned = cleanup_stale_owners_at(paths_);
  ASSERT_TRUE(cleaned) << cleaned.error().chain();
  EXPECT_EQ(*cleaned, std::vector<std::string>{"4242"});
  const auto repaired = repair_active_owner_state_at(paths_);
  ASSERT_TRUE(repaired) << repaired.error().chain();
  EXPECT_TRUE(repaired->has_value());
}

TEST(maintenance_mode, is_asked_for_by_any_argument) {
  wchar_t program[] = L"--cleanup-stale-owners";
  wchar_t other[] = L"--other";
  // With argc 1 the only element is argv[0], so the flag is recognised even in the program-name
  // position.
  wchar_t* as_program[] = {program};
  wchar_t* later[] = {other, other, program};
  wchar_t* none[] = {other};
  EXPECT_TRUE(wants_stale_owner_maintenance(1, as_program));
  EXPECT_TRUE(wants_stale_owner_maintenance(3, later));
  EXPECT_FALSE(wants_stale_owner_maintenance(1, none));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
