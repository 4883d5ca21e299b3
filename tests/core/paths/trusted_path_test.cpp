/*
 * Tests for the checks that decide whether an installed core executable and every directory above
 * it can be trusted against tampering. check_trusted_security is driven with descriptors parsed
 * from SDDL, and with hand-built ACLs for entry types that SDDL cannot express. Each refusal is
 * compared by its exact message chain and must carry the InvalidInstallLocation service error. The
 * path helpers is_drive_root and lexical_parent are checked on plain, extended and UNC forms.
 * verify_trusted_path_chain then walks upward from the file over a temporary tree whose security
 * comes from an emulated store, seeded per object, so each case controls what every level of the
 * walk sees.
 */
#include "core/paths/trusted_path.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/paths/private_service.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::paths {
namespace {

using platform::path_text;
using platform::widen;

// Held as std::string so they can be passed to fmt::format and, through c_str, to sid_bytes.
const std::string TI = std::string(TRUSTED_INSTALLER_SID);
const std::string CAPABILITY = std::string(DRIVE_ROOT_ALLOWED_SID);

// What C:\Program Files and the files in it carry: owned by TrustedInstaller, full control for
// the three trusted principals, read and execute for Users, inherit-only full control for
// CREATOR OWNER.
const std::string PROGRAM_FILES_SDDL = fmt::format(
    "O:{0}D:PAI(A;;FA;;;{0})(A;OICIIO;GA;;;{0})(A;;FA;;;SY)(A;OICIIO;GA;;;SY)(A;;FA;;;BA)"
    "(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)",
    TI);
using test_support::TRUSTED_DIRECTORY;

// One table row: the descriptor in SDDL, the write mask it is judged against, whether the object
// counts as a drive root, and the exact refusal chain expected.
struct security_case {
  const char* name;
  std::string sddl;
  DWORD mask;
  bool drive_root;
  const char* message;  // "" when trusted; "L" stands for the label
};

// Parameterised fixture; each security_case row below becomes one instance of decides.
class trusted_security : public ::testing::TestWithParam<security_case> {};

TEST_P(trusted_security, decides) {
  const security_case& c = GetParam();
  // Parsing must succeed for every row; a failed parse is reported with its SDDL text rather than
  // showing up as a wrong verdict.
  auto descriptor = platform::security_descriptor_from_sddl(widen(c.sddl));
  ASSERT_TRUE(descriptor) << c.sddl;
  auto dacl = platform::read_descriptor_dacl(descriptor->get());
  ASSERT_TRUE(dacl);
  auto trusted_installer = sid_from_string(TRUSTED_INSTALLER_SID);
  ASSERT_TRUE(trusted_installer);
  // An absent DACL is passed as nullptr, which is how the no_dacl row reaches the "has no DACL"
  // refusal. A present but empty DACL is passed as a real ACL and grants nothing. The label "L"
  // prefixes each message, so a row can spell out the whole chain.
  auto outcome = check_trusted_security(platform::descriptor_owner(descriptor->get()),
                                        dacl->present ? dacl->acl : nullptr, c.mask,
                                        trusted_installer->get(), "L", c.drive_root);
  // An empty expected message means the descriptor must be accepted; the error chain is printed
  // only if it is not.
  if (std::string(c.message).empty()) {
    EXPECT_TRUE(outcome) << outcome.error().chain();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().chain(), c.message);
    // Every refusal, whatever its cause, must carry InvalidInstallLocation, so callers can
    // classify it without parsing the text.
    ASSERT_NE(outcome.error().find_service_error(), nullptr);
    EXPECT_EQ(outcome.error().find_service_error()->code, ServiceErrorCode::InvalidInstallLocation);
  }
}

// The messages show the order of the checks: the owner is judged before the DACL, and deny and
// inherit-only entries are skipped. Only the bits that count as write under the given mask are
// reported as dangerous. For example, users_may_delete_children grants 0x001200E9, but only
// 0x00000040 is dangerous under DIRECTORY_WRITE_MASK. Full control 0x001F01FF leaves 0x000D0040
// for a directory and 0x000D0116 for a file. The capability SID passes only on a drive root, with
// flags 0x03 and the directory mask.
INSTANTIATE_TEST_SUITE_P(
    cases, trusted_security,
    ::testing::Values(
        security_case{"program_files_file", PROGRAM_FILES_SDDL, FILE_WRITE_MASK, false, ""},
        security_case{"program_files_directory", PROGRAM_FILES_SDDL, DIRECTORY_WRITE_MASK, false, ""},
        security_case{"system_owned", "O:SYD:(A;;FA;;;SY)", FILE_WRITE_MASK, false, ""},
        security_case{"empty_dacl_grants_nothing", "O:BAD:", FILE_WRITE_MASK, false, ""},
        security_case{"read_only_for_everyone", "O:SYD:(A;;0x1200a9;;;WD)", FILE_WRITE_MASK, false, ""},
        security_case{"authenticated_users_write_data", "O:SYD:(A;;FA;;;SY)(A;;0x120089;;;AU)(A;;0x2;;;AU)",
                      FILE_WRITE_MASK, false,
                      "L has an untrusted write ACE: ace_index=2, sid=S-1-5-11, type=0, "
                      "flags=0x00, mask=0x00000002, dangerous=0x00000002"},
        security_case{"users_may_add_subdirectories", "O:SYD:(A;;FA;;;SY)(A;;0x1200ad;;;AU)",
                      DIRECTORY_WRITE_MASK, false, ""},
        security_case{"users_may_add_files_generic_write", "O:SYD:(A;;GWGR;;;BU)",
                      DIRECTORY_WRITE_MASK, false, ""},
        security_case{"users_may_delete_directory", "O:SYD:(A;;SD;;;BU)", DIRECTORY_WRITE_MASK, false,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-5-32-545, type=0, "
                      "flags=0x00, mask=0x00010000, dangerous=0x00010000"},
        security_case{"users_may_delete_children", "O:SYD:(A;CI;0x1200e9;;;BU)", DIRECTORY_WRITE_MASK, false,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-5-32-545, type=0, "
                      "flags=0x02, mask=0x001200E9, dangerous=0x00000040"},
        security_case{"inherit_only_full_control", "O:SYD:(A;OICIIO;GA;;;WD)", FILE_WRITE_MASK, false, ""},
        security_case{"deny_everyone_ignored", "O:SYD:(D;;FA;;;WD)", FILE_WRITE_MASK, false, ""},
        security_case{"service_change_config", "O:SYD:(A;;0x2;;;AU)", SERVICE_WRITE_MASK, false,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-5-11, type=0, "
                      "flags=0x00, mask=0x00000002, dangerous=0x00000002"},
        security_case{"user_owner_fails_before_dacl", "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;WD)",
                      FILE_WRITE_MASK, false,
                      "L is owned by an account other than SYSTEM, Administrators or TrustedInstaller"},
        security_case{"no_owner", "D:(A;;FA;;;SY)", FILE_WRITE_MASK, false,
                      "L is owned by an account other than SYSTEM, Administrators or TrustedInstaller"},
        // No DACL (a NULL DACL reads the same way): everyone may do anything.
        security_case{"no_dacl", "O:SY", FILE_WRITE_MASK, false, "L has no DACL"},
        security_case{"drive_root_capability", fmt::format("O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;{})", CAPABILITY),
                      DIRECTORY_WRITE_MASK, true, ""},
        security_case{"capability_off_a_drive_root", fmt::format("O:SYD:(A;OICI;FA;;;{})", CAPABILITY),
                      DIRECTORY_WRITE_MASK, false,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-15-3-65536-1888954469-"
                      "739942743-1668119174-2468466756-4239452838-1296943325-355587736-700089176, "
                      "type=0, flags=0x03, mask=0x001F01FF, dangerous=0x000D0040"},
        security_case{"capability_with_other_flags", fmt::format("O:SYD:(A;CI;FA;;;{})", CAPABILITY),
                      DIRECTORY_WRITE_MASK, true,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-15-3-65536-1888954469-"
                      "739942743-1668119174-2468466756-4239452838-1296943325-355587736-700089176, "
                      "type=0, flags=0x02, mask=0x001F01FF, dangerous=0x000D0040"},
        security_case{"capability_on_a_file", fmt::format("O:SYD:(A;OICI;FA;;;{})", CAPABILITY),
                      FILE_WRITE_MASK, true,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-15-3-65536-1888954469-"
                      "739942743-1668119174-2468466756-4239452838-1296943325-355587736-700089176, "
                      "type=0, flags=0x03, mask=0x001F01FF, dangerous=0x000D0116"},
        security_case{"other_sid_on_a_drive_root", "O:SYD:(A;OICI;FA;;;AU)", DIRECTORY_WRITE_MASK, true,
                      "L has an untrusted write ACE: ace_index=0, sid=S-1-5-11, type=0, "
                      "flags=0x03, mask=0x001F01FF, dangerous=0x000D0040"}),
    [](const auto& info) { return std::string(info.param.name); });

// ACLs with entries that SDDL cannot express everywhere: built entry by entry.
class raw_acl {
 public:
  // The 1024-byte buffer is ample for the few entries each case adds. The ACL_REVISION_DS revision
  // is what lets object entries be added to it.
  raw_acl() {
    buffer_.resize(1024);
    InitializeAcl(acl(), static_cast<DWORD>(buffer_.size()), ACL_REVISION_DS);
  }
  // The ACL lives inside buffer_, so this pointer is valid only while the raw_acl exists.
  PACL acl() { return reinterpret_cast<PACL>(buffer_.data()); }
  // An entry of `type` with a mask and the SID bytes (an object entry gets empty flags).
  void add(BYTE type, BYTE flags, DWORD mask, const std::vector<BYTE>& sid) {
    // Header plus access mask; the extra DWORD of an object entry is left zero, so the SID follows
    // directly with no object GUIDs before it.
    std::vector<BYTE> ace(sizeof(ACE_HEADER) + sizeof(DWORD));
    if (type == ACCESS_ALLOWED_OBJECT_ACE_TYPE) ace.resize(ace.size() + sizeof(DWORD));
    ace.insert(ace.end(), sid.begin(), sid.end());
    auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
    header->AceType = type;
    header->AceFlags = flags;
    // AceSize must cover the whole entry including the SID, or AddAce and any walker of the list
    // would misplace the next entry.
    header->AceSize = static_cast<WORD>(ace.size());
    std::memcpy(ace.data() + sizeof(ACE_HEADER), &mask, sizeof(mask));
    // MAXDWORD as the index appends at the end, so entries keep the order in which they are added;
    // that order fixes the ace_index values in the expected messages.
    ASSERT_TRUE(AddAce(acl(), ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())));
  }

 private:
  std::vector<BYTE> buffer_;
};

// Copies a SID's bytes so a test can hand them to raw_acl::add or corrupt them first. The length
// comes from GetLengthSid, which reads the sub-authority count stored in the SID itself.
std::vector<BYTE> sid_bytes(const char* text) {
  auto sid = platform::sid_from_text(widen(text));
  const auto* begin = reinterpret_cast<const BYTE*>(sid->get());
  return std::vector<BYTE>(begin, begin + GetLengthSid(sid->get()));
}

// Each ACL is judged with SYSTEM as owner, so only its entries decide the outcome.
TEST(trusted_security_entries, types_and_sids_that_need_care) {
  auto system = platform::create_well_known_sid(WinLocalSystemSid);
  auto trusted_installer = sid_from_string(TRUSTED_INSTALLER_SID);
  ASSERT_TRUE(system && trusted_installer);
  const auto check = [&](raw_acl& acl) {
    return check_trusted_security(system->get(), acl.acl(), FILE_WRITE_MASK,
                                  trusted_installer->get(), "L", false);
  };

  raw_acl object_entry;  // not inherit-only: cannot be judged
  object_entry.add(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_READ_DATA, sid_bytes("S-1-5-18"));
  // An entry whose type the check cannot read is refused outright rather than skipped.
  auto unknown = check(object_entry);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "L carries an ACE type this check cannot evaluate");

  raw_acl inherit_only_object;  // skipped whatever its type
  inherit_only_object.add(ACCESS_ALLOWED_OBJECT_ACE_TYPE, INHERIT_ONLY_ACE, GENERIC_ALL,
                          sid_bytes("S-1-1-0"));
  // An inherit-only object entry for Everyone with GENERIC_ALL passes, because inherit-only
  // entries are never judged.
  EXPECT_TRUE(check(inherit_only_object));

  raw_acl callback;  // judged like a plain allow entry, after a trusted and a denied one
  callback.add(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, sid_bytes(TI.c_str()));
  // The denied callback entry for Everyone is ignored like any deny entry. The allowed callback at
  // index 2 is reported with type=9, and its FILE_WRITE_EA bit 0x10 counts as dangerous.
  callback.add(ACCESS_DENIED_CALLBACK_ACE_TYPE, 0, FILE_ALL_ACCESS, sid_bytes("S-1-1-0"));
  callback.add(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_WRITE_EA, sid_bytes("S-1-5-11"));
  auto callback_refused = check(callback);
  ASSERT_FALSE(callback_refused);
  EXPECT_EQ(callback_refused.error().chain(),
            "L has an untrusted write ACE: ace_index=2, sid=S-1-5-11, type=9, flags=0x00, "
            "mask=0x00000010, dangerous=0x00000010");

  raw_acl invalid_sid;
  std::vector<BYTE> broken = sid_bytes("S-1-5-18");
  // Byte 0 of a SID is its revision, so only the revision is broken while the rest of the SID
  // stays readable.
  broken[0] = 7;  // revision 7: not a valid SID
  invalid_sid.add(ACCESS_ALLOWED_ACE_TYPE, 0, DELETE, broken);
  // A SID that is not valid cannot match a trusted principal, so its DELETE grant is refused and
  // the SID is printed as <invalid SID>.
  auto invalid = check(invalid_sid);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().chain(),
            "L has an untrusted write ACE: ace_index=0, sid=<invalid SID>, type=0, flags=0x00, "
            "mask=0x00010000, dangerous=0x00010000");
}

TEST(trusted_path_names, drive_roots_and_lexical_parents) {
  for (const wchar_t* root : {L"C:\\", L"c:/", L"\\\\?\\C:\\"}) EXPECT_TRUE(is_drive_root(root)) << root;
  for (const wchar_t* other : {L"C:", L"C:\\x", L"\\\\?\\C:", L"\\\\server\\share\\",
                               L"\\\\?\\UNC\\server\\share\\", L"\\\\?\\Volume{0}\\", L"\\"}) {
    EXPECT_FALSE(is_drive_root(other)) << other;
  }
  struct parent_case { const wchar_t* path; const wchar_t* parent; };
  for (const auto& c : {
           parent_case{L"C:\\A\\B\\x.exe", L"C:\\A\\B"},
           parent_case{L"C:\\A", L"C:\\"},
           parent_case{L"C:\\", L""},
           parent_case{L"C:\\A\\B\\", L"C:\\A"},
           parent_case{L"\\\\?\\C:\\A\\x.exe", L"\\\\?\\C:\\A"},
           parent_case{L"\\\\?\\C:\\A", L"\\\\?\\C:\\"},
           parent_case{L"\\\\?\\C:\\", L""},
           parent_case{L"\\\\?\\UNC\\srv\\share\\d\\x.exe", L"\\\\?\\UNC\\srv\\share\\d"},
           parent_case{L"\\\\?\\UNC\\srv\\share\\d", L"\\\\?\\UNC\\srv\\share\\"},
           parent_case{L"\\\\srv\\share\\x.exe", L"\\\\srv\\share\\"},
           parent_case{L"\\\\srv\\share\\", L""},
           parent_case{L"\\\\?\\Volume{1-2}\\x.exe", L"\\\\?\\Volume{1-2}\\"},
       }) {
    EXPECT_EQ(lexical_parent(c.path), c.parent) << c.path;
  }
}

// The chain walk against the emulated file security: everything on the system drive is trusted
// unless a case seeds otherwise.
class trusted_path_chain : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this default, every level a case does not seed passes, so only the seeded objects can
    // fail. the_unseen_wine_owner_is_not_trusted shows what happens without it.
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    // The walk sees the paths in the extended form that canonical paths have.
    base_ = L"\\\\?\\" + sandbox_.path().native();
    program_ = base_ / L"Program Files";
    core_dir_ = program_ / L"core";
    core_ = core_dir_ / L"quarn-pelk.exe";
    ASSERT_TRUE(CreateDirectoryW(program_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(core_dir_.c_str(), nullptr));
    // The file must exist for the walk to open it; the two bytes are never run.
    ASSERT_TRUE(test_support::write_text_file(core_, "MZ"));
  }

  // Returns an empty string when the chain is trusted, and otherwise the full message chain. It
  // also checks that a service error is attached to the refusal.
  std::string refusal() {
    auto outcome = verify_trusted_path_chain(core_);
    if (outcome) return "";
    EXPECT_NE(outcome.error().find_service_error(), nullptr);
    return outcome.error().chain();
  }

  // store_ is constructed before sandbox_ and before SetUp runs, so the default and every seed
  // land in this store for the whole test.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  std::filesystem::path base_, program_, core_dir_, core_;
};

TEST_F(trusted_path_chain, a_core_under_a_program_files_like_tree_is_trusted) {
  ASSERT_TRUE(test_support::seed_security(program_, PROGRAM_FILES_SDDL));
  ASSERT_TRUE(test_support::seed_security(core_dir_, PROGRAM_FILES_SDDL));
  ASSERT_TRUE(test_support::seed_security(core_, PROGRAM_FILES_SDDL));
  // Users may create subdirectories in the sandbox, as in C:\ itself.
  ASSERT_TRUE(test_support::seed_security(base_, "O:BAD:(A;;FA;;;BA)(A;;0x1200ad;;;AU)"));
  // The drive root with the capability entry that Windows puts there.
  ASSERT_TRUE(test_support::seed_security(
      L"C:\\", fmt::format("O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{})", CAPABILITY)));
  // This passes even though the base lets users add subdirectories and the drive root grants the
  // capability full control. The first is allowed for a directory, and the second is allowed on a
  // drive root.
  EXPECT_EQ(refusal(), "");
}

// Each step fixes one object and runs the walk again. The reports show the order: the file first,
// then each parent upward, with the first untrusted object ending the walk.
TEST_F(trusted_path_chain, reports_the_first_untrusted_object_of_the_walk) {
  const std::string core = path_text(core_), core_dir = path_text(core_dir_),
                    program = path_text(program_);
  // A foreign owner on the file wins over anything above it.
  ASSERT_TRUE(test_support::seed_security(program_, "O:SYD:(A;;SD;;;BU)"));
  // program_ is already untrusted at this point, yet it is not reported, because the file is
  // checked first.
  ASSERT_TRUE(test_support::seed_security(core_, "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)"));
  EXPECT_EQ(refusal(), fmt::format("core path {} is owned by an account other than SYSTEM, "
                                   "Administrators or TrustedInstaller", core));

  // With the file trusted, the parent's untrusted write entry is reported.
  ASSERT_TRUE(test_support::seed_security(core_, PROGRAM_FILES_SDDL));
  // Index 1 is inherit-only for Everyone and is skipped. At index 2, only DELETE (0x00010000) out
  // of 0x001301BF counts as dangerous for a directory.
  ASSERT_TRUE(test_support::seed_security(
      core_dir_, "O:BAD:(A;;FA;;;BA)(A;OICIIO;GA;;;WD)(A;;0x1301bf;;;AU)"));
  EXPECT_EQ(refusal(),
            fmt::format("core path {} has an untrusted write ACE: ace_index=2, sid=S-1-5-11, "
                        "type=0, flags=0x00, mask=0x001301BF, dangerous=0x00010000",
                        core_dir));

  // Then the grandparent's.
  ASSERT_TRUE(test_support::seed_security(core_dir_, PROGRAM_FILES_SDDL));
  EXPECT_EQ(refusal(),
            fmt::format("core path {} has an untrusted write ACE: ace_index=0, sid=S-1-5-32-545, "
                        "type=0, flags=0x00, mask=0x00010000, dangerous=0x00010000",
                        program));

  // The capability entry is admitted on the drive root only.
  ASSERT_TRUE(test_support::seed_security(
      program_, fmt::format("O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;{})", CAPABILITY)));
  // program_ is not a drive root, so the capability entry at index 1 is refused, with full
  // control's directory bits 0x000D0040 as dangerous.
  EXPECT_EQ(refusal(),
            fmt::format("core path {} has an untrusted write ACE: ace_index=1, sid={}, type=0, "
                        "flags=0x03, mask=0x001F01FF, dangerous=0x000D0040",
                        program, CAPABILITY));

  // A link is judged as itself: its own descriptor, not its target's.
  ASSERT_TRUE(test_support::seed_security(program_, PROGRAM_FILES_SDDL));
  ASSERT_TRUE(test_support::seed_reparse_point(core_dir_, IO_REPARSE_TAG_MOUNT_POINT));
  ASSERT_TRUE(test_support::seed_security(core_dir_, "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;WD)"));
  // The refusal names core_dir itself, with the owner seeded on the mount point, rather than
  // anything the mount point leads to.
  EXPECT_EQ(refusal(), fmt::format("core path {} is owned by an account other than SYSTEM, "
                                   "Administrators or TrustedInstaller", core_dir));
}

TEST_F(trusted_path_chain, objects_that_cannot_be_reviewed) {
  // A failed security read is reported with its Win32 code (5, the ERROR_ACCESS_DENIED seeded
  // here) rather than being passed.
  ASSERT_TRUE(test_support::seed_security_read_error(core_dir_, ERROR_ACCESS_DENIED));
  EXPECT_EQ(refusal(), fmt::format("core path {} security could not be inspected (Win32 5)",
                                   path_text(core_dir_)));

  const auto missing = core_dir_ / L"missing.exe";
  // A path that does not exist is refused as not openable, with the same service error as any
  // other refusal.
  auto absent = verify_trusted_path_chain(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().chain(),
            fmt::format("core path {} could not be opened for review", path_text(missing)));
  EXPECT_EQ(absent.error().find_service_error()->code, ServiceErrorCode::InvalidInstallLocation);

  // The explicit length 7 keeps the embedded NUL, which a C-string constructor would cut off. Such
  // a path is refused with a message that names no path.
  auto nul = verify_trusted_path_chain(core_dir_.native() + std::wstring(L"\\x\0.exe", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().chain(), "core path contains NUL");
  EXPECT_EQ(nul.error().find_service_error()->code, ServiceErrorCode::InvalidInstallLocation);
}

TEST_F(trusted_path_chain, the_unseen_wine_owner_is_not_trusted) {
  // Without the default for C:\ the walk sees what Wine reports: the Wine user owns the file.
  test_support::ScopedFileSecurityStore empty;
  EXPECT_EQ(refusal(), fmt::format("core path {} is owned by an account other than SYSTEM, "
                                   "Administrators or TrustedInstaller", path_text(core_)));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::paths
