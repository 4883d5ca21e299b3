/*
 * Exercises core approval against a real temporary service root. inspect_core classifies one
 * requested core by name, presence, file kind, trust and digest. inspect_installation_with gathers
 * several of these into an InstallationStatus. resolve_approved_core_with maps a client's core
 * path to the administrator-approved copy under `cores`. The approved_cores fixture builds the
 * sandbox, marks the system drive trusted, and supplies the service paths through a lambda so
 * tests can substitute failing or counting sources. The seeded security, reparse points, drive
 * kinds and the client-path open counter from test_support let tests show which checks run before
 * any client file is opened.
 */
#include "core/installation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths/trusted_path.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "management/digest.hpp"
#include "support/device_names.hpp"
#include "support/drive_kinds.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using platform::narrow;
using platform::path_text;
using test_support::TempDirectory;

using test_support::TRUSTED_DIRECTORY;
// A directory that every user may change.
constexpr const char* WORLD_WRITABLE = "O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)";
// Content of the approved core. Its SHA-256 is the digest the inspect cases request, and its
// length is the size the warning cases match or exceed.
constexpr const char* CORE_CONTENT = "MZ approved core";

using test_support::final_path_of;

// Runs the coroutine to completion on the calling thread, so a test can assert on its result
// directly.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return test_support::run_to_completion(std::move(operation));
}

// Availability is compared through its tagged JSON, so a failing EXPECT_EQ prints the state and
// reason as readable text.
std::string availability_text(const CoreAvailability& availability) {
  return json::write_document(availability, json::tagged<CoreAvailability>, json::Style::compact);
}

std::string rejected(std::string_view reason) {
  return availability_text(CoreRejected{std::string(reason)});
}

// The label streamed after ASSERT_FALSE is only built when the outcome holds a value, so
// dereferencing it there is valid. message() is compared, and for a contextual error it holds only
// the outermost text, as the service-root case below shows.
void expect_service_error(const result<ApprovedCore>& outcome, ServiceErrorCode code,
                          const std::string& message, const std::string& label) {
  ASSERT_FALSE(outcome) << label << " resolved to " << path_text(outcome->approved_path);
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr) << label;
  EXPECT_EQ(service->code, code) << label;
  EXPECT_EQ(outcome.error().message(), message) << label;
}

// Opens with attribute-read access only and full sharing, so the timestamp can be read without
// conflicting with other handles on the file.
FILETIME file_last_write(const fs::path& path) {
  auto file = platform::open_existing(path.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL, 0);
  EXPECT_TRUE(file);
  auto info = platform::file_information(file->get());
  EXPECT_TRUE(info);
  return info->ftLastWriteTime;
}

// Passing null for the creation and access times leaves them unchanged, so only the last-write
// time moves.
void set_file_last_write(const fs::path& path, FILETIME time) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// A service root whose `cores` holds the approved quarn-pelk.exe, and a client directory beside
// it. Everything on the system drive is trusted unless a test seeds otherwise.
class approved_cores : public ::testing::Test {
 protected:
  // The drive-wide default is set before any directory is made. CreateDirectoryW makes one level
  // at a time, so the root is created before `cores`, and the core file is written last.
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    ASSERT_TRUE(CreateDirectoryW(root().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(cores().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(client().c_str(), nullptr));
    ASSERT_TRUE(test_support::write_text_file(cores() / L"quarn-pelk.exe", CORE_CONTENT));
  }

  fs::path root() const { return sandbox / L"orvi-service"; }
  // Derived through the same service-path functions the code under test uses, so the fixture
  // follows whatever layout they give.
  fs::path cores() const { return cores_directory(paths::service_paths_for(root())); }
  fs::path client() const { return sandbox / L"client"; }
  std::string client_text(std::wstring_view name) const { return path_text(client() / name); }

  // Captures the root path by value, so the returned source stays valid after the fixture call
  // returns.
  ServicePathsSource paths_source() const {
    return [root = root()]() -> result<paths::ServicePaths> {
      return paths::service_paths_for(root);
    };
  }
  result<ApprovedCore> resolve(std::string_view core_path) const {
    return resolve_approved_core_with(core_path, paths_source());
  }

  // Members are destroyed in reverse order, so the sandbox is removed while the security store is
  // still in place.
  test_support::ScopedFileSecurityStore store;
  TempDirectory sandbox;
};

// ---- inspect_core --------------------------------------------------------------------------

TEST_F(approved_cores, inspect_core_decides_by_the_first_rule_that_applies) {
  const std::string digest = management::sha256_hex(CORE_CONTENT);
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 zeros: a well-formed digest that cannot match, unlike the malformed short and non-hex
  // variants below.
  const std::string other_digest(64, '0');
  // Dropping the first character gives 63 characters, one short of a SHA-256 hex digest.
  const std::string short_digest = digest.substr(1);
  std::string non_hex_digest = digest;
  // Replacing index 10 keeps the length at 64 but leaves the hex alphabet.
  non_hex_digest[10] = 'g';

  // Beside `cores`: a directory and a link where the cores should be, and an untrusted copy.
  const fs::path odd = sandbox / L"odd-cores";
  const fs::path untrusted = sandbox / L"untrusted-cores";
  // `odd` holds a directory named like the alpha core, and a file that is then marked as a symlink
  // reparse point.
  for (const fs::path& dir : {odd, untrusted, odd / L"quarn-pelk-alpha.exe"}) {
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  }
  ASSERT_TRUE(test_support::write_text_file(odd / L"quarn-pelk.exe", CORE_CONTENT));
  ASSERT_TRUE(test_support::seed_reparse_point(odd / L"quarn-pelk.exe", IO_REPARSE_TAG_SYMLINK));
  ASSERT_TRUE(test_support::write_text_file(untrusted / L"quarn-pelk.exe", CORE_CONTENT));
  ASSERT_TRUE(test_support::seed_security(untrusted, WORLD_WRITABLE));
  // The expected rejection text comes from the chain verifier itself, so the case below checks
  // that inspect_core passes that message through unchanged. The find check confirms the failure
  // comes from the seeded ACE rather than something else.
  auto chain = paths::verify_trusted_path_chain(final_path_of(untrusted / L"quarn-pelk.exe"));
  ASSERT_FALSE(chain);
  const std::string untrusted_message = chain.error().message();
  ASSERT_NE(untrusted_message.find("untrusted write ACE"), std::string::npos) << untrusted_message;

  struct inspect_case {
    const char* label;
    fs::path cores;
    CoreRequirement requirement;
    std::string expected;
  };
  // The labels trace the precedence. The name check comes first and is case-sensitive, so only the
  // two known names pass. Absence beats a malformed digest. File kind and trust come next, before
  // the digest is examined, which is why the untrusted core with a short digest reports trust.
  // Then the digest's form is checked, and finally the comparison, which accepts a requested
  // digest in either letter case.
  const std::vector<inspect_case> cases = {
      {"name in another case", cores(), {"QUARN-PELK.EXE", std::nullopt}, rejected("unsupported core name")},
      {"other name", cores(), {"helper.exe", std::nullopt}, rejected("unsupported core name")},
      {"absent", cores(), {"quarn-pelk-alpha.exe", std::nullopt}, availability_text(CoreMissing{})},
      {"absent, bad digest", cores(), {"quarn-pelk-alpha.exe", short_digest}, availability_text(CoreMissing{})},
      {"no cores directory", sandbox / L"nowhere", {"quarn-pelk.exe", digest}, availability_text(CoreMissing{})},
      {"directory", odd, {"quarn-pelk-alpha.exe", std::nullopt},
       rejected(fmt::format("approved core {} is not an ordinary file",
                            path_text(odd / L"quarn-pelk-alpha.exe")))},
      {"link", odd, {"quarn-pelk.exe", digest},
       rejected(fmt::format("approved core {} is not an ordinary file",
                            path_text(odd / L"quarn-pelk.exe")))},
      {"untrusted, bad digest", untrusted, {"quarn-pelk.exe", short_digest}, rejected(untrusted_message)},
      {"no digest", cores(), {"quarn-pelk.exe", std::nullopt}, availability_text(CoreReady{})},
      {"63 characters", cores(), {"quarn-pelk.exe", short_digest}, rejected("invalid SHA-256")},
      {"not hexadecimal", cores(), {"quarn-pelk.exe", non_hex_digest}, rejected("invalid SHA-256")},
      {"match", cores(), {"quarn-pelk.exe", digest}, availability_text(CoreReady{})},
      {"match in upper case", cores(), {"quarn-pelk.exe", upper_digest}, availability_text(CoreReady{})},
      {"mismatch", cores(), {"quarn-pelk.exe", other_digest}, availability_text(CoreDigestMismatch{})},
      {"mismatch in upper case", cores(), {"quarn-pelk.exe", std::string(64, 'F')},
       availability_text(CoreDigestMismatch{})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(availability_text(inspect_core(c.cores, c.requirement)), c.expected) << c.label;
  }
}

// With no digest asked for the core is not read; a read failure while hashing is a rejection
// that carries the system's error.
TEST_F(approved_cores, inspect_core_reads_the_core_only_for_a_digest) {
  // Share mode 0 makes every other open of the file fail until CloseHandle. A ready answer without
  // a digest therefore shows the core was never read, while the digest case must fail on its read.
  HANDLE locked = CreateFileW((cores() / L"quarn-pelk.exe").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  EXPECT_EQ(availability_text(inspect_core(cores(), {"quarn-pelk.exe", std::nullopt})),
            availability_text(CoreReady{}));
  const CoreAvailability hashed =
      inspect_core(cores(), {"quarn-pelk.exe", management::sha256_hex(CORE_CONTENT)});
  // The lock is released before the assertions, so a failing ASSERT cannot leave the core locked
  // for later tests.
  CloseHandle(locked);
  ASSERT_TRUE(std::holds_alternative<CoreRejected>(hashed)) << availability_text(hashed);
  // The reason ends with the system's error code in the "(os error N)" form produced by the failed
  // read.
  EXPECT_TRUE(std::get<CoreRejected>(hashed).reason.ends_with("(os error 32)"))
      << std::get<CoreRejected>(hashed).reason;
}

// ---- inspect_installation ------------------------------------------------------------------

TEST_F(approved_cores, inspect_installation_reports_every_requirement_in_order) {
  const std::vector<CoreRequirement> requirements = {{"quarn-pelk-alpha.exe", std::nullopt},
                                                     {"quarn-pelk.exe", std::nullopt}};
  // The second argument asks for the service's own digest; when false, service_sha256 stays empty.
  // The third is reported as core_busy. Results keep the requirement order, with the missing alpha
  // core listed before the ready one.
  auto status = run(inspect_installation_with(requirements, false, true, paths_source()));
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->service_sha256, "");
  EXPECT_EQ(status->protocol, service_protocol_info());
  EXPECT_TRUE(status->core_busy);
  EXPECT_EQ(status->cores, (std::vector<CoreInspection>{{"quarn-pelk-alpha.exe", CoreMissing{}},
                                                        {"quarn-pelk.exe", CoreReady{}}}));

  // Asked for, the digest is the running executable's; with nothing else to inspect as well.
  wchar_t self[MAX_PATH];
  // The running executable here is the test binary, so its file digest is what the service digest
  // must equal.
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  auto self_digest = management::sha256_file(self);
  ASSERT_TRUE(self_digest);
  // An empty requirement list is valid and still reports the digest, with no cores.
  auto with_digest = run(inspect_installation_with({}, true, false, paths_source()));
  ASSERT_TRUE(with_digest) << with_digest.error().chain();
  EXPECT_EQ(with_digest->service_sha256, *self_digest);
  EXPECT_TRUE(with_digest->cores.empty());
  EXPECT_FALSE(with_digest->core_busy);
}

TEST_F(approved_cores, inspect_installation_fails_as_a_whole_only_for_its_own_causes) {
  // Counts calls to the paths source, to show when the service root is resolved and how often.
  int resolutions = 0;
  ServicePathsSource counted = [&]() -> result<paths::ServicePaths> {
    ++resolutions;
    return paths::service_paths_for(root());
  };
  const CoreRequirement core{"quarn-pelk.exe", std::nullopt};
  // Three requirements exceed the limit of two. The whole call fails before the root is resolved.
  auto too_many = run(inspect_installation_with({core, core, core}, true, false, counted));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().chain(), "at most two cores can be inspected");
  EXPECT_EQ(resolutions, 0);  // refused before anything is read

  // Two identical requirements are both inspected, with no merging. The root is resolved once per
  // call, not once per core.
  auto two = run(inspect_installation_with({core, core}, false, false, counted));
  ASSERT_TRUE(two) << two.error().chain();
  EXPECT_EQ(two->cores.size(), 2u);
  EXPECT_EQ(resolutions, 1);

  // A failing source fails the whole call. chain() joins the context and its cause with ": ".
  ServicePathsSource no_root = []() -> result<paths::ServicePaths> {
    return Error::msg("ProgramData is gone").context("failed to resolve the service root");
  };
  auto failed = run(inspect_installation_with({core}, false, false, no_root));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "failed to resolve the service root: ProgramData is gone");
}

// ---- resolve_approved_core -----------------------------------------------------------------

TEST_F(approved_cores, resolve_gives_the_canonical_client_path_and_the_approved_copy) {
  // The client's quarn-pelk.exe differs in content from the approved one, yet resolution still
  // succeeds. Only a size or time difference produces the warning tested at the end.
  ASSERT_TRUE(test_support::write_text_file(client() / L"quarn-pelk.exe", "client build"));
  ASSERT_TRUE(test_support::write_text_file(client() / L"helper.exe", "helper"));
  ASSERT_TRUE(test_support::write_text_file(cores() / L"helper.exe", "helper"));
  const fs::path approved = final_path_of(cores() / L"quarn-pelk.exe");

  std::string forward_slashes = client_text(L"quarn-pelk.exe");
  for (char& c : forward_slashes) {
    if (c == '\\') c = '/';
  }
  for (const std::string& written :
       {client_text(L"quarn-pelk.exe"), forward_slashes,
        path_text(final_path_of(client() / L"quarn-pelk.exe"))}) {
    auto resolved = resolve(written);
    ASSERT_TRUE(resolved) << written << ": " << resolved.error().chain();
    EXPECT_EQ(resolved->requested_path, final_path_of(client() / L"quarn-pelk.exe")) << written;
    EXPECT_EQ(resolved->approved_path, approved) << written;
  }

  // Resolution does not restrict the name: any trusted ordinary file of that name in `cores`.
  auto helper = resolve(client_text(L"helper.exe"));
  ASSERT_TRUE(helper) << helper.error().chain();
  EXPECT_EQ(helper->approved_path, final_path_of(cores() / L"helper.exe"));
}

TEST_F(approved_cores, resolve_refuses_with_the_code_of_the_failed_check) {
  ASSERT_TRUE(CreateDirectoryW((client() / L"folder.exe").c_str(), nullptr));
  // The suffix check ignores letter case: `.OLD` and `.exe.Next` are refused like the lowercase
  // staged names.
  for (const wchar_t* name : {L"quarn-pelk.OLD", L"quarn-pelk.exe.Next", L"quarn-pelk-alpha.exe",
                              L"tool.exe"}) {
    ASSERT_TRUE(test_support::write_text_file(client() / name, "client"));
  }
  // In `cores`, tool.exe is a directory, so the client's tool.exe finds a copy of the wrong kind.
  ASSERT_TRUE(CreateDirectoryW((cores() / L"tool.exe").c_str(), nullptr));
  // Only the start of this message is fixed. The system error and the installer instruction follow
  // it, and are checked separately below.
  const std::string no_copy = fmt::format(
      "no administrator-approved copy of quarn-pelk-alpha.exe is installed in {} (",
      path_text(cores()));

  // Problems with the client's path carry the runtime-asset code. Problems with the approved copy
  // or the service root carry the install-location code.
  constexpr auto runtime_asset = ServiceErrorCode::InvalidRuntimeAsset;
  constexpr auto install_location = ServiceErrorCode::InvalidInstallLocation;
  expect_service_error(resolve("quarn-pelk.exe"), runtime_asset, "core path must be absolute",
                       "bare name");
  // A drive letter without a root separator is drive-relative, not absolute.
  expect_service_error(resolve("C:quarn-pelk.exe"), runtime_asset, "core path must be absolute",
                       "drive-relative");
  expect_service_error(resolve(client_text(L"folder.exe")), runtime_asset,
                       "core must be an ordinary file", "directory");
  expect_service_error(
      resolve(client_text(L"quarn-pelk.OLD")), install_location,
      "core name quarn-pelk.OLD carries an installer bookkeeping suffix and is never runnable",
      "old");
  expect_service_error(
      resolve(client_text(L"quarn-pelk.exe.Next")), install_location,
      "core name quarn-pelk.exe.Next carries an installer bookkeeping suffix and is never runnable",
      "next");
  expect_service_error(
      resolve(client_text(L"tool.exe")), install_location,
      fmt::format("approved core {} is not an ordinary file", path_text(cores() / L"tool.exe")),
      "approved copy is a directory");

  // A missing client file, and a name with no approved copy: the system's error inside.
  auto missing = resolve(client_text(L"gone.exe"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find_service_error()->code, runtime_asset);
  EXPECT_TRUE(missing.error().message().starts_with("failed to canonicalize core: "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with("(os error 2)")) << missing.error().message();
  auto not_installed = resolve(client_text(L"quarn-pelk-alpha.exe"));
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error().find_service_error()->code, install_location);
  const std::string& text = not_installed.error().message();
  EXPECT_TRUE(text.starts_with(no_copy)) << text;
  EXPECT_TRUE(text.ends_with("(os error 2)); run the elevated service installer with "
                             "--install-core to stage it"))
      << text;

  // The root's outermost message, under the install-location code.
  ASSERT_TRUE(test_support::write_text_file(client() / L"quarn-pelk.exe", "client"));
  // Only the outermost context of the root failure appears in message(); the inner cause stays in
  // the chain.
  auto no_root = resolve_approved_core_with(client_text(L"quarn-pelk.exe"), [] {
    return result<paths::ServicePaths>(
        Error::msg("known folder failed").context("failed to resolve the service root"));
  });
  expect_service_error(no_root, install_location, "failed to resolve the service root", "root");

  // An approved copy whose directory every user may change.
  ASSERT_TRUE(test_support::seed_security(cores(), WORLD_WRITABLE));
  auto untrusted = resolve(client_text(L"quarn-pelk.exe"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().find_service_error()->code, install_location);
  EXPECT_EQ(untrusted.error().message(),
            paths::verify_trusted_path_chain(final_path_of(cores() / L"quarn-pelk.exe"))
                .error()
                .message());
}

// The service runs as LocalSystem: a client path that leads to a network share, a pipe or a raw
// device must be refused before anything is opened.
TEST_F(approved_cores, resolve_opens_nothing_for_network_and_device_paths) {
  const std::string local = client_text(L"quarn-pelk.exe");
  ASSERT_TRUE(test_support::write_text_file(client() / L"quarn-pelk.exe", "client"));
  // UNC paths in several spellings, pipes, the device namespace around a local path, GLOBALROOT,
  // an extended drive-relative path and the NT object prefix are all refused as not absolute. Only
  // a plain drive-rooted path passes this first check.
  const std::vector<std::string> paths = {
      "\\\\orvi-no-such-host\\share\\quarn-pelk.exe",
      "//orvi-no-such-host/share/quarn-pelk.exe",
      "\\\\?\\UNC\\orvi-no-such-host\\share\\quarn-pelk.exe",
      "\\\\.\\pipe\\orvi-approved-cores",
      "\\\\?\\pipe\\orvi-approved-cores",
      "\\\\.\\" + local,
      "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\quarn-pelk.exe",
      "\\\\?\\C:quarn-pelk.exe",
      "\\??\\" + local,
  };
  // The open counter must not move across all these refusals, which proves each one happens before
  // any open attempt.
  const std::uint64_t before = test_support::client_path_opens();
  for (const std::string& path : paths) {
    expect_service_error(resolve(path), ServiceErrorCode::InvalidRuntimeAsset,
                         "core path must be absolute", path);
  }
  // Windows would stop reading at a NUL and open another file than the one named.
  expect_service_error(resolve(local + std::string(1, '\0') + ".txt"),
                       ServiceErrorCode::InvalidRuntimeAsset,
                       "failed to canonicalize core: path contains NUL", "NUL");
  EXPECT_EQ(test_support::client_path_opens(), before);
  // The local path itself resolves, by opening it.
  EXPECT_TRUE(resolve(local));
  EXPECT_GT(test_support::client_path_opens(), before);
}

// A device name in the last component opens the device wherever the path points (`C:\x\NUL`,
// `C:\windows\com1.exe`): refused before anything is opened.
TEST_F(approved_cores, resolve_opens_nothing_named_like_a_device) {
  const std::uint64_t before = test_support::client_path_opens();
  for (const std::string& name : test_support::reserved_device_names()) {
    const std::string in_client = client_text(platform::widen(name));
    for (const std::string& path : {in_client, "\\\\?\\" + in_client,
                                    "C:/windows/" + name, "C:\\" + name}) {
      expect_service_error(resolve(path), ServiceErrorCode::InvalidRuntimeAsset,
                           "core must be an ordinary file", path);
    }
  }
  EXPECT_EQ(test_support::client_path_opens(), before);

  // Names that only look like devices are ordinary files, approved like any other.
  for (const std::string& name : test_support::DEVICE_LOOKALIKE_NAMES) {
    ASSERT_TRUE(test_support::write_text_file(client() / platform::widen(name), "client")) << name;
    ASSERT_TRUE(test_support::write_text_file(cores() / platform::widen(name), CORE_CONTENT)) << name;
    auto resolved = resolve(client_text(platform::widen(name)));
    ASSERT_TRUE(resolved) << name << ": " << resolved.error().chain();
    EXPECT_EQ(resolved->approved_path.native(), final_path_of(cores() / platform::widen(name))) << name;
  }
}

// LocalSystem must not authenticate to a share that a client names: a core path on a drive that is
// not local and fixed is refused before it is opened, and again when a path on a fixed drive leads
// there.
TEST_F(approved_cores, resolve_refuses_a_core_on_a_drive_that_is_not_local_and_fixed) {
  for (const auto& kind : test_support::other_drive_kinds()) {
    // Fails early with a clear message if the prepared environment lacks the expected drive type.
    ASSERT_EQ(GetDriveTypeW(kind.root), kind.type)
        << narrow(kind.root) << " is set up by tests/support/prepare-prefix";
    // The process id and tick count make the directory name unique, so repeated runs on the shared
    // drive do not collide.
    const std::wstring name =
        platform::widen(fmt::format("orvi-approved-{}-{}", GetCurrentProcessId(), GetTickCount64()));
    const fs::path directory = fs::path(kind.root) / name;
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    ASSERT_TRUE(test_support::write_text_file(directory / L"quarn-pelk.exe", "client"));

    const std::uint64_t before = test_support::client_path_opens();
    for (const fs::path& written : {directory / L"quarn-pelk.exe",
                                    fs::path(L"\\\\?\\" + (directory / L"quarn-pelk.exe").native())}) {
      expect_service_error(resolve(path_text(written)), ServiceErrorCode::InvalidRuntimeAsset,
                           "core must be an ordinary file", path_text(written));
    }
    EXPECT_EQ(test_support::client_path_opens(), before) << narrow(kind.root);

    // This spelling lies on a local fixed drive but canonicalizes to the other drive. It passes
    // the early check and is refused only after canonicalization opens it, so the counter rises.
    const fs::path fixed_spelling =
        test_support::through_fixed_drive(kind) / name / L"quarn-pelk.exe";
    ASSERT_TRUE(platform::drive_is_local_fixed(fixed_spelling.native())) << path_text(fixed_spelling);
    ASSERT_EQ(final_path_of(fixed_spelling), L"\\\\?\\" + (directory / L"quarn-pelk.exe").native())
        << "Wine gives the other drive as the canonical path";
    expect_service_error(resolve(path_text(fixed_spelling)), ServiceErrorCode::InvalidRuntimeAsset,
                         "core must be an ordinary file", path_text(fixed_spelling));
    EXPECT_GT(test_support::client_path_opens(), before) << "refused after canonicalization";
    // The directory lies outside the sandbox, so the test removes it itself.
    TempDirectory::remove_tree(directory.native());
  }
}

// Windows opens `name.` as `name`, `name::$DATA` as `name`, and a short 8.3 alias as the long
// name: none of these spellings may reach a staged copy in `cores`.
TEST_F(approved_cores, spellings_that_open_a_bookkeeping_copy_are_refused) {
  // Staged bookkeeping copies exist in `cores`, so a spelling that slipped through would actually
  // open one.
  for (const wchar_t* name : {L"quarn-pelk.old", L"quarn-pelk.exe.next"}) {
    ASSERT_TRUE(test_support::write_text_file(cores() / name, CORE_CONTENT));
  }
  // Spellings that Windows may open as another name: trailing dots and spaces, the default data
  // stream, an alternate stream, and a mix of dots and spaces. Each is refused under the
  // install-location code, with the name echoed exactly as given.
  const std::vector<std::wstring> names = {
      L"quarn-pelk.old.", L"quarn-pelk.old ", L"quarn-pelk.old::$DATA", L"quarn-pelk.exe:alt",
      L"quarn-pelk.exe.", L"quarn-pelk.exe.next. .",
  };
  for (const std::wstring& name : names) {
    // The client paths are never created, so each refusal here follows from the name alone.
    auto located = locate_approved_core(cores(), client() / name);
    ASSERT_FALSE(located) << narrow(name) << " gave " << path_text(*located);
    ASSERT_NE(located.error().find_service_error(), nullptr);
    EXPECT_EQ(located.error().find_service_error()->code,
              ServiceErrorCode::InvalidInstallLocation);
    EXPECT_EQ(located.error().message(),
              fmt::format("core name {} carries an installer bookkeeping suffix and is never "
                          "runnable",
                          narrow(name)));
  }

  // GetShortPathNameW gives the long name back when the volume keeps no 8.3 aliases, so the test
  // skips in that case.
  wchar_t short_path[MAX_PATH];
  const DWORD length = GetShortPathNameW((cores() / L"quarn-pelk.exe.next").c_str(), short_path,
                                         MAX_PATH);
  ASSERT_NE(length, 0u);
  const fs::path short_name = fs::path(std::wstring(short_path, length)).filename();
  if (short_name == L"quarn-pelk.exe.next") GTEST_SKIP() << "no short names on this volume";
  auto located = locate_approved_core(cores(), client() / short_name);
  ASSERT_FALSE(located) << narrow(short_name.native()) << " gave " << path_text(*located);
  // The message names the long name, so the short alias is resolved before the suffix check runs.
  EXPECT_EQ(located.error().message(),
            "core name quarn-pelk.exe.next carries an installer bookkeeping suffix and is never "
            "runnable");
}

// ---- the warning about a differing client core ---------------------------------------------

TEST_F(approved_cores, a_client_core_that_differs_in_size_or_time_is_warned_about) {
  const fs::path approved = cores() / L"quarn-pelk.exe";
  const FILETIME approved_time = file_last_write(approved);
  FILETIME later = approved_time;
  // FILETIME counts 100 ns units, so one step in the high part is 2^32 units, about 429.5 seconds
  // later.
  later.dwHighDateTime += 1;
  // Same length as the approved core but different bytes. Since only size and time are compared,
  // this file warns only when its time differs.
  const std::string same_size(std::string_view(CORE_CONTENT).size(), 'x');

  struct warn_case {
    const wchar_t* directory;
    std::string content;
    FILETIME written;
    bool warned;
  };
  const std::vector<warn_case> cases = {
      {L"same", same_size, approved_time, false},
      {L"larger", std::string(CORE_CONTENT) + "!", approved_time, true},
      {L"newer", same_size, later, true},
  };
  for (const auto& c : cases) {
    const fs::path file = client() / c.directory / L"quarn-pelk.exe";
    ASSERT_TRUE(CreateDirectoryW((client() / c.directory).c_str(), nullptr));
    ASSERT_TRUE(test_support::write_text_file(file, c.content));
    // Writing the file sets its time, so the intended time is applied afterwards.
    set_file_last_write(file, c.written);

    log::Capture capture;
    auto resolved = resolve(path_text(file));
    ASSERT_TRUE(resolved) << resolved.error().chain();
    EXPECT_EQ(resolved->approved_path, final_path_of(approved));
    const std::string message = fmt::format(
        "core {} differs from the approved copy {}; running the approved copy. Stage the new "
        "core with the elevated service installer (--install-core) for it to take effect.",
        path_text(file), path_text(approved));
    // Exactly one warning with this text and target when the file differs, and no other event of
    // any kind.
    EXPECT_EQ(capture.find(log::Level::Warn, message, approved_core_log_target).size(),
              c.warned ? 1u : 0u)
        << narrow(c.directory);
    EXPECT_EQ(capture.events().size(), c.warned ? 1u : 0u) << narrow(c.directory);
  }

  // Naming the approved copy itself is no difference.
  log::Capture capture;
  ASSERT_TRUE(resolve(path_text(approved)));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
