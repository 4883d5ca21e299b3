/*
 * Google Test cases for the private service path routines that make service directories and files
 * private, plus the SID parser. Each test builds objects inside a temporary sandbox and seeds
 * their security descriptors through the test support helpers. It then calls
 * ensure_private_service_directory or secure_private_service_file and compares the resulting SDDL
 * text and error messages with exact expected strings. Owners are checked by kind: LocalSystem is
 * kept, Builtin Administrators is handed over when migrating, and other owners are refused or, for
 * empty directories, reclaimed. Every refusal is also checked to leave the seeded descriptor
 * unchanged.
 */
#include "core/paths/private_service.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/platform/files.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::paths {
namespace {

using platform::path_text;
using test_support::security_sddl;
using test_support::seed_security;

// A user SID that is neither LocalSystem nor Builtin Administrators. The tests use it as the owner
// that must be refused, or reclaimed only when the directory is empty.
constexpr const char* FOREIGN = "S-1-5-21-1004336348-1177238915-682003330-1001";
// How Windows leaves an object that a process creates without a descriptor of its own under a
// private directory: default owner Administrators, entries inherited from the parent.
constexpr const char* INHERITED_AS_ADMINISTRATORS = "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";

// Gives the descriptor text. On failure it gives the error in angle brackets, so an EXPECT_EQ
// against real SDDL fails and shows the cause instead of aborting the test.
std::string sddl_of(const std::filesystem::path& path) {
  auto text = security_sddl(path);
  return text ? *text : fmt::format("<{:#}>", text.error());
}

// Replaces every "{}" of `pattern` with `path`.
std::string with_path(std::string pattern, const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  // The search resumes after the inserted text, so a path that itself contains "{}" is not
  // rescanned. For "a {} b {}" with path "C:\x", the first match is at 2, and after replacing it
  // the search restarts at 2+4=6.
  for (auto at = pattern.find("{}"); at != std::string::npos; at = pattern.find("{}", at)) {
    pattern.replace(at, 2, shown);
    at += shown.size();
  }
  return pattern;
}

// Any failure to read attributes counts as absent, whatever the reason, so this only proves that
// nothing was created when the lookup itself can succeed.
bool object_exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Members are built in declaration order and destroyed in reverse, so the security store is set up
// before the sandbox and outlives it.
class private_service : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
};

TEST_F(private_service, fresh_directory_and_file_get_the_exact_private_descriptors) {
  const auto directory = sandbox_ / "root";
  // The directory does not exist yet, so this call creates it with the private descriptor.
  ASSERT_TRUE(ensure_private_service_directory(directory, PRIVATE_DIRECTORY_SDDL,
                                               {.migrate_owner = true, .reclaim_empty = true}));
  EXPECT_EQ(sddl_of(directory), PRIVATE_DIRECTORY_SDDL);
  // Idempotent: a second call on the now private directory changes nothing.
  ASSERT_TRUE(ensure_private_service_directory(directory, PRIVATE_DIRECTORY_SDDL,
                                               {.migrate_owner = true, .reclaim_empty = true}));
  EXPECT_EQ(sddl_of(directory), PRIVATE_DIRECTORY_SDDL);

  // A state file written without a descriptor of its own is owned by Administrators and handed
  // over; the entries it inherited are replaced by the protected pair.
  ASSERT_TRUE(test_support::set_default_security(directory, INHERITED_AS_ADMINISTRATORS));
  const auto file = directory / "active-owner.json";
  ASSERT_TRUE(test_support::write_text_file(file, "{}"));
  // Only the descriptor is rewritten. The check on the contents below shows that the file data
  // survives.
  ASSERT_TRUE(secure_private_service_file(file));
  EXPECT_EQ(sddl_of(file), PRIVATE_FILE_SDDL);
  EXPECT_EQ(test_support::read_text_file(file), "{}");
}

TEST_F(private_service, administrators_directory_with_inherited_entries_becomes_private) {
  const auto directory = sandbox_ / "users";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  // The directory starts with inherited, unprotected entries, one of them for Authenticated Users.
  // The result must drop them and carry only the protected pair.
  ASSERT_TRUE(seed_security(directory, "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)"));
  ASSERT_TRUE(ensure_private_service_directory(directory, PRIVATE_DIRECTORY_SDDL,
                                               {.migrate_owner = true, .reclaim_empty = true}));
  EXPECT_EQ(sddl_of(directory), PRIVATE_DIRECTORY_SDDL);
}

TEST_F(private_service, file_owners_are_migrated_or_refused) {
  const auto administrators = sandbox_ / "owner-generation.json";
  const auto foreign = sandbox_ / "desired-state.json";
  ASSERT_TRUE(test_support::write_text_file(administrators, "1"));
  ASSERT_TRUE(test_support::write_text_file(foreign, "2"));
  // An Administrators owner with an Everyone entry is migrated. The same entry under the foreign
  // owner is refused and left untouched.
  ASSERT_TRUE(seed_security(administrators, "O:BAD:(A;;FA;;;WD)"));
  const std::string foreign_sddl = fmt::format("O:{}D:(A;;FA;;;WD)", FOREIGN);
  ASSERT_TRUE(seed_security(foreign, foreign_sddl));

  ASSERT_TRUE(secure_private_service_file(administrators));
  EXPECT_EQ(sddl_of(administrators), PRIVATE_FILE_SDDL);

  auto refused = secure_private_service_file(foreign);
  ASSERT_FALSE(refused);
  // chain() is the full message text, and it must name the refused path exactly.
  EXPECT_EQ(refused.error().chain(),
            with_path("service path {} has an unexpected owner; only legacy Builtin "
                      "Administrators ownership can be migrated",
                      foreign));
  EXPECT_EQ(sddl_of(foreign), foreign_sddl);
}

// One row per owner, content and pair of switches; the service passes its own descriptor with
// migration, the installer and the uninstaller theirs without.
struct owner_case {
  // Becomes the generated test name through the name lambda passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  const char* owner;  // SDDL owner of the existing directory
  // When true, a file is written inside before seeding, which makes the directory non-empty for
  // the reclaim path.
  bool holds_file;
  // Also picks the descriptor passed in: the private one when true, the installer one when false.
  bool migrate_owner;
  bool reclaim_empty;
  const char* message;      // "" for success; "{}" is the directory
  const char* final_owner;  // on success
  std::uint32_t os_code;    // the cause's system error, 0 for none
};

constexpr const char* UNEXPECTED =
    "service path {} has an unexpected owner; only legacy Builtin Administrators ownership can "
    "be migrated";
constexpr const char* STILL_UNEXPECTED =
    "service install path {} still has an unexpected owner after safe recreation";
constexpr const char* NOT_RECLAIMABLE =
    "service install path {} has an unexpected owner and is not an empty directory that can be "
    "safely reclaimed";

// Reuses the security store and sandbox of the plain fixture for each table row.
class directory_owner : public private_service, public ::testing::WithParamInterface<owner_case> {};

TEST_P(directory_owner, gives_its_outcome) {
  const owner_case& c = GetParam();
  const auto directory = sandbox_ / "owner-dir";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  if (c.holds_file) {
    ASSERT_TRUE(test_support::write_text_file(directory / "keep.json", "kept"));
  }
  // Seeded with inherited entries, including a Builtin Users entry, so a success must replace the
  // whole DACL, not just the owner.
  const std::string seeded =
      fmt::format("O:{}D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)", c.owner);
  ASSERT_TRUE(seed_security(directory, seeded));

  const std::string_view sddl = c.migrate_owner ? PRIVATE_DIRECTORY_SDDL : INSTALLER_DIRECTORY_SDDL;
  auto outcome = ensure_private_service_directory(
      directory, sddl, {.migrate_owner = c.migrate_owner, .reclaim_empty = c.reclaim_empty});

  if (std::string(c.message).empty()) {
    ASSERT_TRUE(outcome) << outcome.error().chain();
    // Every success ends with the same protected LocalSystem and Administrators DACL. Only the
    // owner varies between rows.
    EXPECT_EQ(sddl_of(directory),
              fmt::format("O:{}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", c.final_owner));
  } else {
    ASSERT_FALSE(outcome);
    // Formatting the error gives its message without any cause text, while the system error is
    // compared separately below.
    EXPECT_EQ(fmt::format("{}", outcome.error()), with_path(c.message, directory));
    EXPECT_EQ(outcome.error().os_code().value_or(0), c.os_code);
    // This holds for every refusal in the table, including the one that tried to remove a
    // non-empty directory.
    EXPECT_EQ(sddl_of(directory), seeded) << "a refused directory is left as it was";
  }
  // The file must survive both success and refusal, so reclaiming never deletes content.
  if (c.holds_file) {
    EXPECT_EQ(test_support::read_text_file(directory / "keep.json"), "kept");
  }
}

// Three owners, empty or full, times four switch pairs make 24 rows. For example,
// foreign_full_installer cannot remove the non-empty directory and fails with ERROR_DIR_NOT_EMPTY
// under NOT_RECLAIMABLE. foreign_empty_installer is removed, recreated and ends owned by
// Administrators.
INSTANTIATE_TEST_SUITE_P(
    cases, directory_owner,
    ::testing::Values(
        // LocalSystem: accepted everywhere.
        owner_case{"system_empty_service", "SY", false, true, true, "", "SY", 0},
        owner_case{"system_empty_migrate_only", "SY", false, true, false, "", "SY", 0},
        owner_case{"system_empty_installer", "SY", false, false, true, "", "SY", 0},
        owner_case{"system_empty_neither", "SY", false, false, false, "", "SY", 0},
        owner_case{"system_full_service", "SY", true, true, true, "", "SY", 0},
        owner_case{"system_full_migrate_only", "SY", true, true, false, "", "SY", 0},
        owner_case{"system_full_installer", "SY", true, false, true, "", "SY", 0},
        owner_case{"system_full_neither", "SY", true, false, false, "", "SY", 0},
        // Builtin Administrators: handed over with migration, kept without.
        owner_case{"admins_empty_service", "BA", false, true, true, "", "SY", 0},
        owner_case{"admins_empty_migrate_only", "BA", false, true, false, "", "SY", 0},
        owner_case{"admins_empty_installer", "BA", false, false, true, "", "BA", 0},
        owner_case{"admins_empty_neither", "BA", false, false, false, "", "BA", 0},
        owner_case{"admins_full_service", "BA", true, true, true, "", "SY", 0},
        owner_case{"admins_full_migrate_only", "BA", true, true, false, "", "SY", 0},
        owner_case{"admins_full_installer", "BA", true, false, true, "", "BA", 0},
        owner_case{"admins_full_neither", "BA", true, false, false, "", "BA", 0},
        // Anyone else: the service refuses at once; the installer reclaims an empty directory.
        owner_case{"foreign_empty_service", FOREIGN, false, true, true, UNEXPECTED, "", 0},
        owner_case{"foreign_empty_migrate_only", FOREIGN, false, true, false, UNEXPECTED, "", 0},
        owner_case{"foreign_empty_installer", FOREIGN, false, false, true, "", "BA", 0},
        owner_case{"foreign_empty_neither", FOREIGN, false, false, false, STILL_UNEXPECTED, "", 0},
        owner_case{"foreign_full_service", FOREIGN, true, true, true, UNEXPECTED, "", 0},
        owner_case{"foreign_full_migrate_only", FOREIGN, true, true, false, UNEXPECTED, "", 0},
        owner_case{"foreign_full_installer", FOREIGN, true, false, true, NOT_RECLAIMABLE, "",
                   ERROR_DIR_NOT_EMPTY},
        owner_case{"foreign_full_neither", FOREIGN, true, false, false, STILL_UNEXPECTED, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(private_service, a_directory_is_created_again_at_most_once) {
  // The descriptor itself names a foreign owner, so the re-created directory is foreign too: the
  // second run must give up instead of reclaiming again.
  const auto directory = sandbox_ / "again";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  ASSERT_TRUE(seed_security(directory, fmt::format("O:{}D:(A;;FA;;;WD)", FOREIGN)));
  const std::string foreign_descriptor =
      fmt::format("O:{}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", FOREIGN);
  // Reclaiming is allowed, so the empty foreign directory is removed and made again with this
  // descriptor. The owner it names is still foreign, so the follow-up check must fail rather than
  // loop.
  auto outcome = ensure_private_service_directory(directory, foreign_descriptor,
                                                  {.migrate_owner = false, .reclaim_empty = true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(), with_path(STILL_UNEXPECTED, directory));
  // The directory now carries the passed descriptor, not the seeded one, which proves it was
  // recreated exactly once.
  EXPECT_EQ(sddl_of(directory), foreign_descriptor) << "the directory was made once more";
}

TEST_F(private_service, links_and_wrong_kinds_are_refused_as_themselves) {
  // Each object is owned by Administrators, so a check that let it through would migrate it:
  // its descriptor must come out unchanged.
  constexpr const char* ADMINISTRATORS_OWNED = "O:BAD:(A;;FA;;;WD)";
  const auto junction = sandbox_ / "junction";
  const auto directory_link = sandbox_ / "directory-link";
  const auto file_at_directory_path = sandbox_ / "not-a-directory";
  const auto file_link = sandbox_ / "file-link.json";
  const auto directory_at_file_path = sandbox_ / "not-a-file.json";
  // The junction and the directory link start as real directories and get their reparse points
  // later. The file link starts as a plain file.
  for (const auto& d : {junction, directory_link, directory_at_file_path}) {
    ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr));
  }
  for (const auto& f : {file_at_directory_path, file_link}) {
    ASSERT_TRUE(test_support::write_text_file(f, "x"));
  }
  for (const auto& p : {junction, directory_link, file_at_directory_path, file_link,
                        directory_at_file_path}) {
    // Security is seeded while each object is still an ordinary directory or file, before any
    // reparse tag is added.
    ASSERT_TRUE(seed_security(p, ADMINISTRATORS_OWNED));
  }
  ASSERT_TRUE(test_support::seed_reparse_point(junction, IO_REPARSE_TAG_MOUNT_POINT));
  ASSERT_TRUE(test_support::seed_reparse_point(directory_link, IO_REPARSE_TAG_SYMLINK));
  ASSERT_TRUE(test_support::seed_reparse_point(file_link, IO_REPARSE_TAG_SYMLINK));

  // A plain file at a directory path gives the same message as both link kinds, so one kind check
  // covers all three.
  for (const auto& path : {junction, directory_link, file_at_directory_path}) {
    auto refused = ensure_private_service_directory(path, PRIVATE_DIRECTORY_SDDL,
                                                    {.migrate_owner = true, .reclaim_empty = true});
    ASSERT_FALSE(refused) << path_text(path);
    EXPECT_EQ(refused.error().chain(),
              with_path("service directory {} is not an ordinary directory", path));
    EXPECT_EQ(sddl_of(path), ADMINISTRATORS_OWNED);
  }

  // A file carrying a symlink tag is refused before its descriptor is touched.
  auto link_refused = secure_private_service_file(file_link);
  ASSERT_FALSE(link_refused);
  EXPECT_EQ(link_refused.error().chain(),
            with_path("service file {} is not an ordinary file", file_link));
  EXPECT_EQ(sddl_of(file_link), ADMINISTRATORS_OWNED);

  // A directory fails at the open: without backup semantics it cannot be opened (error 5).
  auto directory_refused = secure_private_service_file(directory_at_file_path);
  ASSERT_FALSE(directory_refused);
  EXPECT_EQ(fmt::format("{}", directory_refused.error()),
            with_path("failed to open private service file {}", directory_at_file_path));
  // The system error travels as the cause's code, apart from the formatted message.
  EXPECT_EQ(directory_refused.error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(sddl_of(directory_at_file_path), ADMINISTRATORS_OWNED);
}

TEST_F(private_service, missing_objects_and_bad_paths) {
  // A missing file, or a file in a missing directory, is no error and nothing is created.
  for (const auto& missing : {sandbox_ / "absent.json", sandbox_ / "absent" / "state.json"}) {
    // Success is returned and neither the file nor its missing parent appears afterwards.
    EXPECT_TRUE(secure_private_service_file(missing)) << path_text(missing);
    EXPECT_FALSE(object_exists(missing));
  }
  EXPECT_FALSE(object_exists(sandbox_ / "absent"));

  // Only the last component is created.
  const auto deep = sandbox_ / "absent" / "users";
  // The parent is absent, so creating the last component fails with ERROR_PATH_NOT_FOUND and no
  // parent is made along the way.
  auto no_parent = ensure_private_service_directory(deep, PRIVATE_DIRECTORY_SDDL,
                                                    {.migrate_owner = true, .reclaim_empty = true});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(fmt::format("{}", no_parent.error()),
            with_path("failed to create private service directory {}", deep));
  EXPECT_EQ(no_parent.error().os_code(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(object_exists(sandbox_ / "absent"));

  // A NUL would cut the path short inside the Windows calls: refused before any call.
  const std::filesystem::path cut(sandbox_.path().native() + std::wstring(L"\\x\0y", 4));
  // Establishes that "x" is absent beforehand, so the later check proves the truncated path was
  // never created.
  EXPECT_FALSE(object_exists(sandbox_ / "x"));
  auto directory_nul = ensure_private_service_directory(cut, PRIVATE_DIRECTORY_SDDL,
                                                        {.migrate_owner = true, .reclaim_empty = true});
  ASSERT_FALSE(directory_nul);
  EXPECT_EQ(directory_nul.error().chain(), "service directory path contains NUL");
  EXPECT_FALSE(object_exists(sandbox_ / "x"));
  auto file_nul = secure_private_service_file(cut);
  ASSERT_FALSE(file_nul);
  // The file routine reports the same directory path message for a NUL.
  EXPECT_EQ(file_nul.error().chain(), "service directory path contains NUL");
}

TEST_F(private_service, unreadable_owner_and_bad_descriptors) {
  const auto directory = sandbox_ / "unreadable";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  // Makes reading the descriptor fail with access denied. Both migration settings must then stop
  // at the owner check with the same error.
  ASSERT_TRUE(test_support::seed_security_read_error(directory, ERROR_ACCESS_DENIED));
  for (bool migrate : {true, false}) {
    auto failed = ensure_private_service_directory(directory, PRIVATE_DIRECTORY_SDDL,
                                                   {.migrate_owner = migrate, .reclaim_empty = true});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "failed to inspect service path owner: Windows error 5");
  }

  // Unparsable SDDL fails before anything is created, even with all options left at their
  // defaults.
  auto not_sddl = ensure_private_service_directory(sandbox_ / "d", "O:SYD:P(bogus)", {});
  ASSERT_FALSE(not_sddl);
  EXPECT_EQ(fmt::format("{}", not_sddl.error()),
            "failed to build private service directory security descriptor");
  EXPECT_FALSE(object_exists(sandbox_ / "d"));

  // A descriptor without a DACL cannot make a directory private.
  auto no_dacl = ensure_private_service_directory(sandbox_ / "e", "O:SY", {.migrate_owner = true});
  ASSERT_FALSE(no_dacl);
  EXPECT_EQ(no_dacl.error().chain(), "private service directory descriptor has no DACL");

  // A malformed SID string fails, and its error carries a service error code as well as the
  // message.
  auto bad_sid = sid_from_string("S-1-x");
  ASSERT_FALSE(bad_sid);
  ASSERT_NE(bad_sid.error().find_service_error(), nullptr);
  EXPECT_EQ(bad_sid.error().find_service_error()->code, ServiceErrorCode::InvalidInstallLocation);
  EXPECT_EQ(bad_sid.error().chain(), "SID S-1-x could not be built");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::paths
