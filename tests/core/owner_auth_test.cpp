/*
 * Exercises authenticate_owner, which checks an owner's credentials (a declared identity, an
 * application data directory and a hexadecimal token) against a 32-byte token file kept in that
 * directory. OwnerFixture builds a passing directory with seeded security descriptors. Each
 * refusal case first proves the untouched fixture passes, then changes one property and expects an
 * UnauthorizedOwner error carrying the message of the failing check. Further tests cover the
 * canonical root returned on success, bounded waiting on an oplock break, and accepted variations.
 * They also cover paths that must be refused before any open (counted through client_path_opens),
 * drive kinds, device names, and two internal steps.
 */
#include "core/owner_auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "management/owner_key.hpp"
#include "support/device_names.hpp"
#include "support/drive_kinds.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using platform::narrow;
using platform::widen;
using test_support::TempDirectory;

// The declared user: not the Wine user, so only seeded security can make it the owner.
const std::string OWNER_SID = "S-1-5-21-1-2-3-1001";
// A second user SID, used wherever an owner must be someone other than the declared user.
const std::string OTHER_SID = "S-1-5-21-1-2-3-1002";

// Owner sid plus a protected DACL (P) granting full file access to sid, LocalSystem (SY) and
// Administrators (BA): the shape of the fixture's valid token file.
std::string token_sddl(const std::string& sid) {
  return fmt::format("O:{0}D:P(A;;FA;;;{0})(A;;FA;;;SY)(A;;FA;;;BA)", sid);
}

// Lowercase, two digits per byte, so the 32 token bytes become the 64-character token in the
// credentials; byte 0xA0 becomes a0.
std::string hex_of(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Backup semantics let a directory be opened, and only attribute reads are requested. The path
// resolved from the handle is what the acceptance test expects as the root.
std::wstring final_path_of(const fs::path& path) {
  auto object = platform::open_existing(path.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                        FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(object);
  auto final_path = platform::final_path(object->get());
  EXPECT_TRUE(final_path);
  return *final_path;
}

// Requires both the exact error chain and a ServiceError coded UnauthorizedOwner. A case therefore
// passes only when the intended check reports and the refusal is classed as an owner refusal.
void expect_unauthorized(const result<AuthenticatedOwner>& outcome, const std::string& message) {
  ASSERT_FALSE(outcome) << "authenticated, expected: " << message;
  EXPECT_EQ(outcome.error().chain(), message);
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->code, ServiceErrorCode::UnauthorizedOwner);
}

// An owner's application data directory as the client keeps it: owned by the declared user, with
// the token file of 32 bytes, owned by the user and with exactly the three full-access entries.
struct OwnerFixture {
  // Declared first, so it is built before and destroyed after the sandbox and everything the
  // fixture seeds.
  test_support::ScopedFileSecurityStore store;
  TempDirectory sandbox;
  fs::path app_data;
  fs::path token_file;
  std::string token_bytes;
  OwnerCredentials credentials;

  OwnerFixture() { init(sandbox.path()); }
  // Places the directory under another parent, such as a directory on another drive or one named
  // like a device.
  explicit OwnerFixture(const fs::path& parent) { init(parent); }

  void init(const fs::path& parent) {
    app_data = parent / L"AppData";
    token_file = app_data / OWNER_TOKEN_FILE_NAME;
    // Creates the directory and gives it a default descriptor owned by the declared SID. It then
    // writes and seeds the token file, so the credentials built last match both.
    EXPECT_TRUE(CreateDirectoryW(app_data.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    // By location: Wine reports a directory's change time as its creation time, so a descriptor
    // seeded for the directory object itself would be lost whenever a case adds or removes a file.
    EXPECT_TRUE(test_support::set_default_security(
        app_data, fmt::format("O:{0}D:(A;OICI;FA;;;{0})", OWNER_SID)));
    // Bytes 0xA0 to 0xBF in order, so the valid token reads a0a1 through bf.
    for (int i = 0; i < 32; ++i) token_bytes += static_cast<char>(0xA0 + i);
    write_token(token_bytes);
    // The declared SID, the directory as narrow text, and the lowercase hex of the file's bytes:
    // exactly what authentication needs to pass unchanged.
    credentials = OwnerCredentials{WindowsIdentity{OWNER_SID}, narrow(app_data.native()),
                                   hex_of(token_bytes)};
  }

  // Every write re-seeds the descriptor, so a case that changes only size or content fails on that
  // and not on security.
  void write_token(const std::string& bytes) {
    ASSERT_TRUE(test_support::write_text_file(token_file, bytes));
    ASSERT_TRUE(test_support::seed_security(token_file, token_sddl(OWNER_SID)));
  }
  // Replaces only the descriptor; the token bytes stay as written.
  void seed_token(const std::string& sddl) { ASSERT_TRUE(test_support::seed_security(token_file, sddl)); }
};

// ---- Refusals: one property of the valid fixture changed per case -----------------------------

struct refusal_case {
  const char* name;
  // Changes exactly one property of a fixture that already passed.
  std::function<void(OwnerFixture&)> vary;
  // The whole expected error chain, compared verbatim.
  const char* message;
};

class owner_authentication_refuses : public ::testing::TestWithParam<refusal_case> {};

TEST_P(owner_authentication_refuses, with_the_message_of_the_failing_check) {
  OwnerFixture fixture;
  // Proving the untouched fixture passes first means each refusal comes from the one change made
  // by vary.
  auto unchanged = authenticate_owner(fixture.credentials);
  ASSERT_TRUE(unchanged) << "the unchanged fixture must pass: " << unchanged.error().chain();
  GetParam().vary(fixture);
  expect_unauthorized(authenticate_owner(fixture.credentials), GetParam().message);
}

// ACL entries that SDDL cannot carry: a SID that is not valid.
void seed_token_with_invalid_sid_entry(OwnerFixture& f) {
  // Each entry is assembled as raw bytes in the layout of an access-allowed entry: header, access
  // mask, then the SID.
  std::vector<BYTE> buffer(512);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
  auto add = [&](std::vector<BYTE> sid) {
    std::vector<BYTE> ace(sizeof(ACE_HEADER) + sizeof(DWORD));
    ace.insert(ace.end(), sid.begin(), sid.end());
    auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
    header->AceType = ACCESS_ALLOWED_ACE_TYPE;
    header->AceSize = static_cast<WORD>(ace.size());
    const DWORD mask = OWNER_TOKEN_FULL_ACCESS;
    std::memcpy(ace.data() + sizeof(ACE_HEADER), &mask, sizeof(mask));
    // MAXDWORD as the index appends the entry after those already in the list.
    ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())));
  };
  auto owner = platform::sid_from_text(widen(OWNER_SID));
  ASSERT_TRUE(owner);
  const auto* begin = reinterpret_cast<const BYTE*>(owner->get());
  std::vector<BYTE> sid(begin, begin + GetLengthSid(owner->get()));
  add(sid);
  sid[0] = 7;  // revision 7: not a valid SID
  // The second entry repeats the owner's SID bytes with only the revision changed.
  add(sid);
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, owner->get(), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  // The DACL holds no LocalSystem or Administrators entry. Getting the invalid-SID message rather
  // than a missing-principal one therefore shows the SID check runs first.
  ASSERT_TRUE(SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  ASSERT_TRUE(test_support::seed_security(f.token_file, &descriptor));
}

// The three required entries, reused so that a case can add, reorder or drop entries around them.
const std::string TOKEN_ENTRIES = fmt::format("(A;;FA;;;{})(A;;FA;;;SY)(A;;FA;;;BA)", OWNER_SID);

INSTANTIATE_TEST_SUITE_P(
    table, owner_authentication_refuses,
    ::testing::Values(
        refusal_case{"unix_identity",
                     [](OwnerFixture& f) { f.credentials.identity = UnixIdentity{1000, 1000}; },
                     "owner identity does not match the Windows transport"},
        refusal_case{"token_absent", [](OwnerFixture& f) { f.credentials.token.reset(); },
                     "owner token is missing or malformed"},
        refusal_case{"token_62_characters", [](OwnerFixture& f) { f.credentials.token->resize(62); },
                     "owner token is missing or malformed"},
        refusal_case{"token_66_characters", [](OwnerFixture& f) { *f.credentials.token += "00"; },
                     "owner token is missing or malformed"},
        refusal_case{"token_not_hex", [](OwnerFixture& f) { (*f.credentials.token)[10] = 'g'; },
                     "owner token is missing or malformed"},
        refusal_case{"sid_not_a_sid",
                     [](OwnerFixture& f) { std::get<WindowsIdentity>(f.credentials.identity).sid = "S-1-x"; },
                     "declared Windows SID is invalid"},
        refusal_case{"sid_with_nul",
                     [](OwnerFixture& f) {
                       // Appends a NUL and then -5. The text before the NUL is still a valid SID,
                       // so the check must take the whole string.
                       std::get<WindowsIdentity>(f.credentials.identity).sid += std::string("\0-5", 3);
                     },
                     "declared Windows SID is invalid"},
        refusal_case{"directory_missing", [](OwnerFixture& f) { f.credentials.app_data_dir += "-missing"; },
                     "application data root is unavailable"},
        refusal_case{"directory_is_a_file",
                     [](OwnerFixture& f) { f.credentials.app_data_dir = narrow(f.token_file.native()); },
                     "application data root is not an ordinary directory"},
        refusal_case{"directory_is_a_junction",
                     [](OwnerFixture& f) {
                       // A mount point (junction) placed on the directory itself.
                       ASSERT_TRUE(test_support::seed_reparse_point(f.app_data, IO_REPARSE_TAG_MOUNT_POINT));
                     },
                     "application data root is not an ordinary directory"},
        refusal_case{"directory_is_a_symbolic_link",
                     [](OwnerFixture& f) {
                       ASSERT_TRUE(test_support::seed_reparse_point(f.app_data, IO_REPARSE_TAG_SYMLINK));
                     },
                     "application data root is not an ordinary directory"},
        // Not a link: passes as a directory, then the canonical directory is no plain directory.
        refusal_case{"directory_is_a_cloud_placeholder",
                     [](OwnerFixture& f) { ASSERT_TRUE(test_support::seed_reparse_point(f.app_data, 0x9000101A)); },
                     "owner credential path has an invalid file type"},
        refusal_case{"directory_owned_by_administrators",
                     [](OwnerFixture& f) {
                       // Owned by Administrators, with full access for them: the owner must be the
                       // declared SID itself, not a privileged group.
                       ASSERT_TRUE(test_support::seed_security(f.app_data, "O:BAD:(A;OICI;FA;;;BA)"));
                     },
                     "owner credential path has an unexpected owner"},
        refusal_case{"directory_owned_by_another_user",
                     [](OwnerFixture& f) {
                       // Owned by the other user, with an empty DACL.
                       ASSERT_TRUE(test_support::seed_security(f.app_data, fmt::format("O:{}D:", OTHER_SID)));
                     },
                     "owner credential path has an unexpected owner"},
        refusal_case{"directory_security_unreadable",
                     [](OwnerFixture& f) {
                       // Reading the directory's security fails with access denied.
                       ASSERT_TRUE(test_support::seed_security_read_error(f.app_data, ERROR_ACCESS_DENIED));
                     },
                     "owner credential security could not be inspected"},
        refusal_case{"token_file_missing", [](OwnerFixture& f) { ASSERT_TRUE(DeleteFileW(f.token_file.c_str())); },
                     "owner credential path could not be opened"},
        refusal_case{"token_file_is_a_directory",
                     [](OwnerFixture& f) {
                       ASSERT_TRUE(DeleteFileW(f.token_file.c_str()));
                       // A directory at the token's name fails at the open, before any size or
                       // security check.
                       ASSERT_TRUE(CreateDirectoryW(f.token_file.c_str(), nullptr));
                     },
                     "owner credential path could not be opened"},
        refusal_case{"token_file_is_a_symbolic_link",
                     [](OwnerFixture& f) {
                       // A link at the token file gets the file-type message, unlike links at the
                       // directory, which are refused as no ordinary directory.
                       ASSERT_TRUE(test_support::seed_reparse_point(f.token_file, IO_REPARSE_TAG_SYMLINK));
                     },
                     "owner credential path has an invalid file type"},
        refusal_case{"token_file_31_bytes", [](OwnerFixture& f) { f.write_token(f.token_bytes.substr(0, 31)); },
                     "owner token file has an invalid size"},
        refusal_case{"token_file_33_bytes", [](OwnerFixture& f) { f.write_token(f.token_bytes + "x"); },
                     "owner token file has an invalid size"},
        // The client wrote the hexadecimal text instead of the bytes.
        refusal_case{"token_file_64_bytes", [](OwnerFixture& f) { f.write_token(*f.credentials.token); },
                     "owner token file has an invalid size"},
        refusal_case{"token_file_security_unreadable",
                     [](OwnerFixture& f) {
                       // The same read failure, this time for the token file.
                       ASSERT_TRUE(test_support::seed_security_read_error(f.token_file, ERROR_ACCESS_DENIED));
                     },
                     "owner credential security could not be inspected"},
        refusal_case{"token_file_owned_by_another_user",
                     [](OwnerFixture& f) { f.seed_token(fmt::format("O:{}D:P{}", OTHER_SID, TOKEN_ENTRIES)); },
                     "owner token file has an unexpected owner"},
        refusal_case{"token_file_without_dacl", [](OwnerFixture& f) { f.seed_token("O:" + OWNER_SID); },
                     "owner token file has no restrictive DACL"},
        refusal_case{"token_file_null_dacl",
                     [](OwnerFixture& f) {
                       // Built by hand: a DACL present without a list, protected.
                       auto owner = platform::sid_from_text(widen(OWNER_SID));
                       ASSERT_TRUE(owner);
                       SECURITY_DESCRIPTOR descriptor{};
                       ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
                       ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, owner->get(), FALSE));
                       // A present DACL with no list grants everyone every right, so it must count
                       // the same as an absent DACL.
                       ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
                       ASSERT_TRUE(SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
                       ASSERT_TRUE(test_support::seed_security(f.token_file, &descriptor));
                     },
                     "owner token file has no restrictive DACL"},
        refusal_case{"token_dacl_inherits",
                     [](OwnerFixture& f) { f.seed_token(fmt::format("O:{}D:{}", OWNER_SID, TOKEN_ENTRIES)); },
                     "owner token DACL is not protected"},
        refusal_case{"token_dacl_grants_users",
                     [](OwnerFixture& f) {
                       // Builtin Users (BU) added after the required three entries.
                       f.seed_token(fmt::format("O:{}D:P{}(A;;FA;;;BU)", OWNER_SID, TOKEN_ENTRIES));
                     },
                     "owner token DACL grants access to another SID"},
        refusal_case{"token_dacl_grants_everyone",
                     [](OwnerFixture& f) {
                       // Everyone (WD) granted before the required three; placing it first does
                       // not save it.
                       f.seed_token(fmt::format("O:{}D:P(A;;FA;;;WD){}", OWNER_SID, TOKEN_ENTRIES));
                     },
                     "owner token DACL grants access to another SID"},
        refusal_case{"token_dacl_generic_all",
                     [](OwnerFixture& f) {
                       // Generic all (GA) instead of full file access for the owner: a generic
                       // right alone is not accepted as full access.
                       f.seed_token(fmt::format("O:{0}D:P(A;;GA;;;{0})(A;;FA;;;SY)(A;;FA;;;BA)", OWNER_SID));
                     },
                     "owner token DACL contains an unexpected ACE"},
        refusal_case{"token_dacl_read_only_entry",
                     [](OwnerFixture& f) {
                       // A fourth entry granting LocalSystem read only: every allowed entry must
                       // grant full access, even one for a required principal.
                       f.seed_token(fmt::format("O:{}D:P{}(A;;FR;;;SY)", OWNER_SID, TOKEN_ENTRIES));
                     },
                     "owner token DACL contains an unexpected ACE"},
        refusal_case{"token_dacl_denied_entry",
                     [](OwnerFixture& f) {
                       // A deny entry is refused too, although it only narrows access.
                       f.seed_token(fmt::format("O:{}D:P(D;;FA;;;WD){}", OWNER_SID, TOKEN_ENTRIES));
                     },
                     "owner token DACL contains an unexpected ACE"},
        refusal_case{"token_dacl_invalid_sid", seed_token_with_invalid_sid_entry,
                     "owner token DACL contains an invalid SID"},
        refusal_case{"token_dacl_empty", [](OwnerFixture& f) { f.seed_token(fmt::format("O:{}D:P", OWNER_SID)); },
                     "owner token DACL is missing a required principal"},
        refusal_case{"token_dacl_without_administrators",
                     [](OwnerFixture& f) {
                       // LocalSystem and the owner are present, Administrators absent.
                       f.seed_token(fmt::format("O:{0}D:P(A;;FA;;;{0})(A;;FA;;;SY)", OWNER_SID));
                     },
                     "owner token DACL is missing a required principal"},
        // The declared SID's entries count for it first: LocalSystem itself is never marked.
        refusal_case{"declared_local_system",
                     [](OwnerFixture& f) {
                       std::get<WindowsIdentity>(f.credentials.identity).sid = "S-1-5-18";
                       // The directory is owned by LocalSystem as well, so only the token DACL
                       // check can refuse.
                       ASSERT_TRUE(test_support::seed_security(f.app_data, "O:SYD:(A;OICI;FA;;;SY)"));
                       f.seed_token("O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
                     },
                     "owner token DACL is missing a required principal"},
        refusal_case{"token_last_byte_differs",
                     [](OwnerFixture& f) {
                       std::string other = f.token_bytes;
                       // One bit flipped in the last byte: size and security stay valid, and only
                       // the comparison fails.
                       other.back() ^= 1;
                       f.write_token(other);
                     },
                     "owner token does not match"},
        refusal_case{"token_first_byte_differs",
                     [](OwnerFixture& f) { (*f.credentials.token)[0] = '0'; },
                     "owner token does not match"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Acceptance ---------------------------------------------------------------------------

TEST(owner_authentication, gives_the_owner_with_its_canonical_root) {
  OwnerFixture f;
  const std::wstring canonical = final_path_of(f.app_data);
  // The root must be in the extended form that starts with \\?\.
  ASSERT_EQ(canonical.rfind(L"\\\\?\\", 0), 0u);

  // The extended form whatever spelling of the drive path the client used.
  std::string forward = f.credentials.app_data_dir;
  // The same drive path written with forward slashes.
  std::replace(forward.begin(), forward.end(), '\\', '/');
  for (const std::string& dir : {f.credentials.app_data_dir, forward, narrow(canonical)}) {
    OwnerCredentials credentials = f.credentials;
    credentials.app_data_dir = dir;
    auto owner = authenticate_owner(credentials);
    ASSERT_TRUE(owner) << dir << ": " << owner.error().chain();
    EXPECT_EQ(owner->app_data_root.native(), canonical) << dir;
    // The key is derived from the identity alone, so every spelling gives the same key.
    EXPECT_EQ(owner->owner_key, management::owner_key(credentials.identity));
    EXPECT_EQ(owner->sid, OWNER_SID);
  }
}

// A token file whose oplock break is never acknowledged must not hold the caller (and the lock
// it may hold) for longer than the open's pauses.
TEST(owner_authentication, waits_for_no_oplock_break_of_the_token_file) {
  OwnerFixture f;
  // One oplock break that ends lets authentication succeed.
  ASSERT_TRUE(test_support::seed_oplock_break(f.token_file, 1));
  auto after_one_break = authenticate_owner(f.credentials);
  ASSERT_TRUE(after_one_break) << after_one_break.error().chain();

  ASSERT_TRUE(test_support::seed_oplock_break(f.token_file, test_support::OPLOCK_BREAK_NEVER_ENDS));
  const auto started = std::chrono::steady_clock::now();
  expect_unauthorized(authenticate_owner(f.credentials), "owner credential path could not be opened");
  // A break that never ends makes the open fail well within three seconds, instead of waiting for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(owner_authentication, accepts_any_letter_case_and_more_rights_than_needed) {
  OwnerFixture f;
  // upper has every hex letter in capitals. mixed capitalizes only even positions, the high digits
  // (all a or b here), while odd positions keep lowercase letters for bytes such as 0xAA.
  std::string upper = *f.credentials.token, mixed = *f.credentials.token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  for (const std::string& token : {upper, mixed}) {
    OwnerCredentials credentials = f.credentials;
    credentials.token = token;
    EXPECT_TRUE(authenticate_owner(credentials)) << token;
  }

  // A second LocalSystem entry, inheritance flags, and rights beyond full file access.
  f.seed_token(fmt::format("O:{0}D:P(A;OICI;FA;;;SY)(A;;0x101F01FF;;;{0})(A;;FA;;;BA)(A;;FA;;;SY)",
                           OWNER_SID));
  auto owner = authenticate_owner(f.credentials);
  EXPECT_TRUE(owner) << owner.error().chain();
}

// ---- What is never opened ------------------------------------------------------------------

// A pipe server that notices a client: a device path that reaches it would connect.
class listening_pipe {
 public:
  listening_pipe() {
    // The process id and tick count keep the name unique across processes and runs.
    name_ = fmt::format("orvi-owner-auth-{}-{}", GetCurrentProcessId(), GetTickCount64());
    pipe_.reset(CreateNamedPipeW(widen("\\\\.\\pipe\\" + name_).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 4, 512, 512, 0, nullptr));
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped_.hEvent = event_.get();
    // An overlapped connect with no client returns FALSE with ERROR_IO_PENDING. A client
    // connecting later signals the manual-reset event, which has_client polls without waiting.
    const BOOL connected = ConnectNamedPipe(pipe_.get(), &overlapped_);
    EXPECT_TRUE(!connected && GetLastError() == ERROR_IO_PENDING);
  }
  // Cancels the pending connect before the members' destructors close the event and the pipe.
  ~listening_pipe() { CancelIo(pipe_.get()); }
  const std::string& name() const { return name_; }
  bool has_client() const { return WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

 private:
  std::string name_;
  platform::unique_hfile pipe_;
  platform::unique_handle event_;
  OVERLAPPED overlapped_{};
};

TEST(owner_authentication, opens_no_network_device_or_relative_path) {
  OwnerFixture f;
  listening_pipe pipe;
  // Network shares in three spellings and the pipe in three device forms. Then a device prefix
  // before a valid directory, a volume name, relative, drive-relative and root-relative paths, a
  // bare drive, and a NUL after the root.
  const std::vector<std::string> refused = {
      "\\\\orvi-no-such-host\\share\\AppData",
      "//orvi-no-such-host/share/AppData",
      "\\\\?\\UNC\\orvi-no-such-host\\share\\AppData",
      "\\\\.\\pipe\\" + pipe.name(),
      "\\\\?\\pipe\\" + pipe.name(),
      "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + pipe.name(),
      "\\\\.\\" + f.credentials.app_data_dir,
      "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\AppData",
      "AppData",
      "C:AppData",
      "\\AppData",
      "C:",
      std::string("C:\\\0AppData", 10),
  };
  // client_path_opens counts opens of client paths, so an unchanged count shows each refusal came
  // before any open.
  const std::uint64_t opens_before = test_support::client_path_opens();
  for (const std::string& dir : refused) {
    OwnerCredentials credentials = f.credentials;
    credentials.app_data_dir = dir;
    expect_unauthorized(authenticate_owner(credentials), "application data root is unavailable");
  }
  EXPECT_EQ(test_support::client_path_opens(), opens_before);
  EXPECT_FALSE(pipe.has_client());

  // The same device path, once opened, reaches the pipe: the check above can see an open.
  auto opened = platform::file_security::open_client_path(widen("\\\\.\\pipe\\" + pipe.name()),
                                                          FILE_READ_ATTRIBUTES, 0);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(pipe.has_client());
}

// A drive that is not local and fixed is refused before anything on it is opened (opening a file
// on a mapped share authenticates to it), and again when a path on a fixed drive leads there.
TEST(owner_authentication, refuses_a_directory_on_a_drive_that_is_not_local_and_fixed) {
  // Each kind names a drive root whose type is not local fixed, prepared outside the test.
  for (const auto& kind : test_support::other_drive_kinds()) {
    ASSERT_EQ(GetDriveTypeW(kind.root), kind.type)
        << narrow(kind.root) << " is set up by tests/support/prepare-prefix";
    // A complete, valid owner directory there: only the drive's kind refuses it.
    const std::wstring name =
        widen(fmt::format("orvi-owner-auth-{}-{}", GetCurrentProcessId(), GetTickCount64()));
    // A unique parent on that drive, to hold a complete fixture.
    const fs::path parent = fs::path(kind.root) / name;
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
    {
      OwnerFixture f(parent);
      const std::uint64_t opens_before = test_support::client_path_opens();
      expect_unauthorized(authenticate_owner(f.credentials), "application data root is unavailable");
      // Refused on the drive's kind alone, with no open on that drive.
      EXPECT_EQ(test_support::client_path_opens(), opens_before) << narrow(kind.root);

      // The same directory, reached through a path on a fixed drive, passes the first drive check.
      const fs::path fixed_spelling = test_support::through_fixed_drive(kind) / name / L"AppData";
      ASSERT_TRUE(platform::drive_is_local_fixed(fixed_spelling.native()))
          << narrow(fixed_spelling.native());
      // The handle's final path names the other drive, which is what lets the second check refuse.
      ASSERT_EQ(final_path_of(fixed_spelling), L"\\\\?\\" + (f.app_data.native()))
          << "Wine gives the other drive as the canonical path";
      OwnerCredentials credentials = f.credentials;
      credentials.app_data_dir = narrow(fixed_spelling.native());
      expect_unauthorized(authenticate_owner(credentials), "application data root is unavailable");
      // Opens happened this time, so the refusal came from the check on the canonical path.
      EXPECT_GT(test_support::client_path_opens(), opens_before) << "refused after canonicalization";
    }
    // Removed after the block, once the fixture has been destroyed.
    TempDirectory::remove_tree(parent.native());
  }
}

// A directory named like a device would open the device.
TEST(owner_authentication, opens_no_directory_named_like_a_device) {
  OwnerFixture f;
  const std::uint64_t opens_before = test_support::client_path_opens();
  for (const std::string& name : test_support::reserved_device_names()) {
    // Each name is tried as a last component after a backslash, and after a forward slash with a
    // trailing backslash.
    for (const std::string& dir : {f.credentials.app_data_dir + "\\" + name,
                                   f.credentials.app_data_dir + "/" + name + "\\"}) {
      OwnerCredentials credentials = f.credentials;
      credentials.app_data_dir = dir;
      expect_unauthorized(authenticate_owner(credentials), "application data root is unavailable");
    }
  }
  EXPECT_EQ(test_support::client_path_opens(), opens_before);

  // Names that only look like devices are ordinary directories.
  for (const std::string& name : test_support::DEVICE_LOOKALIKE_NAMES) {
    // Each lookalike becomes the parent of a full fixture, which must then authenticate.
    const fs::path parent = f.sandbox.path() / widen(name);
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr)) << name;
    OwnerFixture named(parent);
    auto owner = authenticate_owner(named.credentials);
    EXPECT_TRUE(owner) << name << ": " << owner.error().chain();
  }
}

TEST(owner_authentication_steps, refuses_a_credential_path_with_nul_before_opening_it) {
  OwnerFixture f;
  std::wstring path = f.token_file.native();
  // Puts a NUL three characters before the end of the token file path.
  path.insert(path.size() - 3, 1, L'\0');
  const std::uint64_t opens_before = test_support::client_path_opens();
  auto opened = open_credential_path(path, false, GENERIC_READ | READ_CONTROL);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain(), "owner credential path contains NUL");
  EXPECT_EQ(test_support::client_path_opens(), opens_before);
}

TEST(owner_authentication_steps, token_bytes_equal_compares_every_position) {
  OwnerTokenBytes a{};
  // Distinct values up to 217, so no position matches by accident.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(token_bytes_equal(a, a));
  // First, second, middle and last positions, each with its high bit flipped and compared in both
  // orders.
  for (std::size_t position : {0u, 1u, 15u, 31u}) {
    OwnerTokenBytes b = a;
    b[position] ^= 0x80;
    EXPECT_FALSE(token_bytes_equal(a, b)) << position;
    EXPECT_FALSE(token_bytes_equal(b, a)) << position;
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
