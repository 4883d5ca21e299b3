// The service root's resolution without the process's root cell (the cell has a program of its
// own: service_root_cell_test.cpp), the fixed paths, and the securing of the tree.
#include "core/paths/service_paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "management/owner_key.hpp"
#include "support/file_security_emulation.hpp"
#include "support/registered_service.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::paths {
namespace {

using platform::narrow;
using platform::path_text;

// The owner SID for the seeded descriptors below; it is none of SYSTEM, Administrators or
// TrustedInstaller, so any object or service seeded with it as owner reaches the ownership
// refusals.
constexpr const char* FOREIGN = "S-1-5-21-1004336348-1177238915-682003330-1001";
using test_support::TRUSTED_DIRECTORY;
// What Windows gives a new service: SYSTEM and Administrators may change it, interactive and
// authenticated users may only query and control it.
constexpr const char* DEFAULT_SERVICE_SDDL =
    "O:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWLOCRRC;;;AU)";
// E_FAIL appears unsigned as 0x80004005 in PROGRAM_DATA_ERROR, so the constant and the expected
// message must change together.
constexpr HRESULT PROGRAM_DATA_FAILURE = E_FAIL;
constexpr const char* PROGRAM_DATA_ERROR =
    "SHGetKnownFolderPath(FOLDERID_ProgramData) failed with HRESULT 0x80004005";

// Forces resolve_service_root onto the registered-service fallback; every test that passes it
// expects program_data_error, or the combined refusal, to carry PROGRAM_DATA_ERROR.
const KnownFolderOutcome FAILED_PROGRAM_DATA{.status = PROGRAM_DATA_FAILURE, .path = std::nullopt};

// On a read failure this returns the formatted error in angle brackets instead of failing, so an
// EXPECT_EQ against an SDDL string reports the reason and the test goes on.
std::string sddl_of(const std::filesystem::path& path) {
  auto text = test_support::security_sddl(path);
  return text ? *text : fmt::format("<{:#}>", text.error());
}

// Files and directories both count as existing; the tests use this to prove a step created
// nothing.
bool object_exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each case turns a known-folder outcome into program_data_root's input and expects either the
// root with orvi-service appended or the exact error chain.
TEST(program_data_root, takes_an_absolute_folder_and_names_every_other_outcome) {
  struct program_data_case {
    HRESULT status;
    const wchar_t* path;    // null: the call returned none
    std::wstring root;      // expected root, or empty
    const char* message;    // expected error, or ""
  };
  // Shared by relative, drive-relative ("C:ProgramData"), root-relative ("\ProgramData") and empty
  // paths, which all get the same refusal.
  const char* non_absolute = "SHGetKnownFolderPath(FOLDERID_ProgramData) returned a non-absolute path";
  const std::vector<program_data_case> cases = {
      {S_OK, L"C:\\ProgramData", L"C:\\ProgramData\\orvi-service", ""},
      {S_OK, L"D:\\Data\\", L"D:\\Data\\orvi-service", ""},
      {S_OK, L"\\\\server\\share\\data", L"\\\\server\\share\\data\\orvi-service", ""},
      {S_OK, L"\\\\?\\C:\\ProgramData", L"\\\\?\\C:\\ProgramData\\orvi-service", ""},
      {S_OK, L"ProgramData", L"", non_absolute},
      {S_OK, L"C:ProgramData", L"", non_absolute},
      {S_OK, L"\\ProgramData", L"", non_absolute},
      {S_OK, L"", L"", non_absolute},
      {S_OK, nullptr, L"", "SHGetKnownFolderPath(FOLDERID_ProgramData) returned no path"},
      // The result is shown as an unsigned value, also where a path came along with the failure.
      {E_FAIL, L"C:\\ProgramData", L"", PROGRAM_DATA_ERROR},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr, L"",
       "SHGetKnownFolderPath(FOLDERID_ProgramData) failed with HRESULT 0x80070002"},
      {static_cast<HRESULT>(0x8000000A), nullptr, L"",
       "SHGetKnownFolderPath(FOLDERID_ProgramData) failed with HRESULT 0x8000000A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path != nullptr ? c.path : L"<none>"));
    KnownFolderOutcome outcome{.status = c.status, .path = std::nullopt};
    // A null entry leaves the path as nullopt, which reaches "returned no path"; an empty literal
    // is a present path and gets the non-absolute message instead.
    if (c.path != nullptr) outcome.path = c.path;
    auto root = program_data_root(outcome);
    if (c.root.empty()) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().chain(), c.message);
      // ProgramData refusals carry no service error code.
      EXPECT_EQ(root.error().find_service_error(), nullptr);
    } else {
      // On an unexpected failure the chain is printed so the cause shows in the test output.
      ASSERT_TRUE(root) << root.error().chain();
      EXPECT_EQ(root->native(), c.root);
    }
  }
}

// service_paths_for joins fixed names onto the root without changing its form: runtime files go
// under root\runtime, the legacy desired-state file sits in root, and the pipe name ignores the
// root.
TEST(service_paths, derive_from_the_root_in_its_form_and_keep_the_pipe_fixed) {
  const std::filesystem::path root(L"\\\\?\\C:\\Data\\orvi-service");
  const ServicePaths paths = service_paths_for(root);
  EXPECT_EQ(paths.runtime_dir.native(), L"\\\\?\\C:\\Data\\orvi-service\\runtime");
  EXPECT_EQ(paths.root.native(), root.native());
  EXPECT_EQ(paths.pipe_name.native(), L"\\\\.\\pipe\\orvi-service");
  EXPECT_EQ(paths.owner_lock_file.native(),
            L"\\\\?\\C:\\Data\\orvi-service\\runtime\\orvi-service.owner.lock");
  EXPECT_EQ(paths.pid_file.native(), L"\\\\?\\C:\\Data\\orvi-service\\runtime\\orvi-service.pid");
  EXPECT_EQ(paths.core_record_file.native(),
            L"\\\\?\\C:\\Data\\orvi-service\\runtime\\orvi-service.core.json");
  EXPECT_EQ(paths.legacy_desired_state_file.native(),
            L"\\\\?\\C:\\Data\\orvi-service\\desired-state.json");
  // desired_state_file_path appends the file name to whatever directory it is given, prefixed or
  // not.
  EXPECT_EQ(desired_state_file_path(L"C:\\x\\users\\k").native(), L"C:\\x\\users\\k\\desired-state.json");
}

// Under Wine the known folder resolves: its root is used in the form the call returned, and
// nothing is announced.
TEST(service_root, program_data_resolves_without_the_registration_and_silently) {
  // The real query, not a constructed outcome.
  const KnownFolderOutcome program_data = query_program_data_folder();
  ASSERT_EQ(program_data.status, S_OK);
  ASSERT_TRUE(program_data.path);
  EXPECT_EQ(*program_data.path, L"C:\\ProgramData");

  // Capturing both stderr and log events proves a ProgramData success announces nothing anywhere.
  test_support::StderrCapture standard_error;
  log::Capture events;
  // The name is not registered, so success here shows the registration is never read when
  // ProgramData resolves.
  auto resolved = resolve_service_root(program_data, test_support::unique_service_name("absent"));
  ASSERT_TRUE(resolved) << resolved.error().chain();
  EXPECT_EQ(resolved->root.native(), L"C:\\ProgramData\\orvi-service");
  // program_data_error is set only when the fallback was taken.
  EXPECT_FALSE(resolved->program_data_error);

  // The shipped entry point takes the same route (and stores the root in this process's cell).
  auto paths = resolve_service_paths();
  ASSERT_TRUE(paths) << paths.error().chain();
  // ServicePaths compares as a whole, so every derived path is checked at once.
  EXPECT_EQ(*paths, service_paths_for(L"C:\\ProgramData\\orvi-service"));
  EXPECT_EQ(standard_error.text(), "");
  EXPECT_TRUE(events.events().empty());
}

// registered_service_executable accepts a command line that is exactly one argument; quotes are
// removed, any further argument (even an empty quoted one) is refused, and an empty line or an
// embedded NUL gets a separate message.
TEST(registered_service_executable, accepts_the_executable_alone) {
  struct command_case {
    std::wstring command;
    std::wstring executable;  // or empty
    const char* message;
  };
  const char* only = "registered service command must name only the installed executable";
  const char* empty = "registered service command is empty or contains NUL";
  const std::vector<command_case> cases = {
      {L"\"C:\\Program Data\\orvi-service\\bin\\orvi-service.exe\"",
       L"C:\\Program Data\\orvi-service\\bin\\orvi-service.exe", ""},
      {L"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe",
       L"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe", ""},
      {L"\"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe\" --standalone", L"", only},
      {L"\"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe\" \"\"", L"", only},
      // Unquoted with a space: the rest of the path becomes an argument.
      {L"C:\\Program Data\\orvi-service\\bin\\orvi-service.exe", L"", only},
      {L"", L"", empty},
      {std::wstring(L"C:\\a.exe\0 x", 11), L"", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.command));
    auto executable = registered_service_executable(c.command);
    if (c.executable.empty()) {
      ASSERT_FALSE(executable);
      EXPECT_EQ(executable.error().chain(), c.message);
    } else {
      ASSERT_TRUE(executable) << executable.error().chain();
      EXPECT_EQ(executable->native(), c.executable);
    }
  }
}

// registered_service_root requires <root>\bin\orvi-service.exe with root's last name orvi-service,
// compared in ASCII case only, and returns root in the form and case given.
TEST(registered_service_root, accepts_only_the_installed_layout) {
  struct layout_case {
    std::wstring executable;
    std::wstring root;  // or empty: the layout message
  };
  // Refused below: a deeper or missing bin level, other names, relative or drive-relative paths,
  // "..", and a UNC path whose share is orvi-service; accepted are a root right under a drive and
  // a UNC directory below a share.
  const std::vector<layout_case> cases = {
      {L"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe", L"C:\\ProgramData\\orvi-service"},
      {L"\\\\?\\C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe",
       L"\\\\?\\C:\\ProgramData\\orvi-service"},
      {L"C:\\Data\\ORVI-Service\\BIN\\Orvi-Service.EXE", L"C:\\Data\\ORVI-Service"},
      {L"\\\\server\\share\\orvi-service\\bin\\orvi-service.exe", L"\\\\server\\share\\orvi-service"},
      {L"C:\\ProgramData\\orvi-service\\bin\\sub\\orvi-service.exe", L""},
      {L"C:\\ProgramData\\orvi-service\\bin\\other.exe", L""},
      {L"C:\\ProgramData\\orvi-service\\orvi-service.exe", L""},
      {L"C:\\ProgramData\\other\\bin\\orvi-service.exe", L""},
      {L"C:\\bin\\orvi-service.exe", L""},
      {L"C:\\orvi-service\\bin\\orvi-service.exe", L"C:\\orvi-service"},
      {L"\\\\server\\orvi-service\\bin\\orvi-service.exe", L""},
      {L"orvi-service\\bin\\orvi-service.exe", L""},
      {L"C:orvi-service\\bin\\orvi-service.exe", L""},
      {L"C:\\x\\..\\orvi-service\\bin\\orvi-service.exe", L""},
      // "orvi-servıce" with a dotless i: no ASCII case folding makes it match.
      {L"C:\\orvi-serv\u0131ce\\bin\\orvi-service.exe", L""},
      // An unpaired surrogate in a name.
      {std::wstring(L"C:\\orvi-service\\bin\\orvi-service.exe\xD800"), L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.executable));
    auto root = registered_service_root(c.executable);
    if (c.root.empty()) {
      ASSERT_FALSE(root);
      // Every layout refusal gives one message naming the executable as it was passed.
      EXPECT_EQ(root.error().chain(),
                fmt::format("registered executable {} does not use the installed orvi-service/bin layout",
                            narrow(c.executable)));
    } else {
      ASSERT_TRUE(root) << root.error().chain();
      EXPECT_EQ(root->native(), c.root);
    }
  }
}

// A service root in a sandbox, with a registered service pointing at its executable. Everything
// on the system drive is trusted (SYSTEM and Administrators only) unless a case seeds otherwise.
class registered_root : public ::testing::Test {
 public:
  void SetUp() override {
    // Runs before anything is created in the sandbox; cases that need other security seed it on
    // the object afterwards.
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    // A space in the path: only the quoted command line names it as one argument.
    const auto base = sandbox_ / L"Program Data";
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
    root_ = base / L"orvi-service";
    bin_ = root_ / L"bin";
    executable_ = bin_ / L"orvi-service.exe";
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(bin_.c_str(), nullptr));
    // An ordinary file at the executable path; the directory_in_place case shows its kind is
    // checked.
    ASSERT_TRUE(test_support::write_text_file(executable_, "MZ"));
  }

  // Adds double quotes only, with no escaping, so the path stays one argument even with spaces.
  static std::wstring quoted(const std::filesystem::path& path) { return L"\"" + path.native() + L"\""; }

  // Registers a service under a fresh name, with the default trusted descriptor seeded unless
  // `service_sddl` is null; gives the name.
  std::wstring register_service(const test_support::ServiceRegistration& registration,
                                const char* service_sddl = DEFAULT_SERVICE_SDDL) {
    const std::wstring name = test_support::unique_service_name("orvi_paths_test");
    auto service = test_support::RegisteredService::create(name, registration);
    EXPECT_TRUE(service) << service.error().chain();
    // Kept in services_ so each registration lives as long as the fixture.
    if (service) services_.push_back(std::move(*service));
    // A null descriptor leaves the registration unseeded, which the uninspectable case relies on.
    if (service_sddl != nullptr) {
      EXPECT_TRUE(test_support::seed_service_security(name, service_sddl));
    }
    return name;
  }

  // An empty account is accepted like LocalSystem, as the first resolution of
  // a_well_formed_registration shows.
  test_support::ServiceRegistration well_formed() const {
    return {.type = SERVICE_WIN32_OWN_PROCESS, .account = L"", .command_line = registered_root::quoted(executable_)};
  }

  // The final path of an existing directory: `\\?\C:\...` with the names as they are on disk.
  static std::wstring canonical(const std::filesystem::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory handle; FILE_READ_ATTRIBUTES is all
    // final_path needs.
    auto handle = platform::open_existing(path.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                          FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(handle);
    // Failures are recorded non-fatally and give an empty string, so a comparison against it also
    // fails.
    if (!handle) return L"";
    auto final = platform::final_path(handle->get());
    EXPECT_TRUE(final);
    return final ? *final : L"";
  }

  // Declared before sandbox_, so it is constructed first and destroyed after the sandbox.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  std::filesystem::path root_, bin_, executable_;
  std::vector<test_support::RegisteredService> services_;
};

TEST_F(registered_root, a_well_formed_registration_gives_the_canonical_root) {
  const std::wstring name = register_service(well_formed());
  auto resolved = resolve_service_root(FAILED_PROGRAM_DATA, name);
  ASSERT_TRUE(resolved) << resolved.error().chain();
  // The fallback root is the on-disk final path, not the text of the registered command.
  EXPECT_EQ(resolved->root.native(), canonical(root_));
  // It always starts with \\?\, unlike a ProgramData root, which keeps its given form.
  EXPECT_EQ(resolved->root.native().rfind(L"\\\\?\\", 0), 0u);
  // The ProgramData failure is kept beside the successful result so a caller can announce the
  // fallback.
  ASSERT_TRUE(resolved->program_data_error);
  EXPECT_EQ(resolved->program_data_error->chain(), PROGRAM_DATA_ERROR);
  // The fixed paths then carry the extended form too.
  EXPECT_EQ(service_paths_for(resolved->root).pid_file.native(),
            canonical(root_) + L"\\runtime\\orvi-service.pid");

  // The account may be spelled either way, in any ASCII case.
  for (const wchar_t* account : {L"LocalSystem", L"LOCALSYSTEM", L"NT AUTHORITY\\System"}) {
    SCOPED_TRACE(narrow(account));
    auto registration = well_formed();
    registration.account = account;
    // Each spelling is registered under a fresh name, so the loop never reuses a registration.
    auto again = resolve_service_root(FAILED_PROGRAM_DATA, register_service(registration));
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->root.native(), canonical(root_));
  }
}

// A ProgramData root is used without a look at the registration, however well-formed.
TEST_F(registered_root, program_data_wins_over_a_well_formed_registration) {
  const std::wstring name = register_service(well_formed());
  // Proves the registration alone would resolve, so the next result shows preference, not a failed
  // fallback.
  ASSERT_TRUE(resolve_service_root(FAILED_PROGRAM_DATA, name));
  // D:\Data need not exist: the ProgramData root is taken by its text.
  auto resolved = resolve_service_root({S_OK, L"D:\\Data"}, name);
  ASSERT_TRUE(resolved) << resolved.error().chain();
  EXPECT_EQ(resolved->root.native(), L"D:\\Data\\orvi-service");
  EXPECT_FALSE(resolved->program_data_error);
}

TEST_F(registered_root, names_that_differ_only_in_ascii_case_are_accepted) {
  const auto base = sandbox_ / L"cased";
  const auto root = base / L"ORVI-Service";
  const auto executable = root / L"Bin" / L"Orvi-Service.EXE";
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((root / L"Bin").c_str(), nullptr));
  ASSERT_TRUE(test_support::write_text_file(executable, "MZ"));

  auto registration = well_formed();
  registration.command_line = registered_root::quoted(executable);
  auto resolved = resolve_service_root(FAILED_PROGRAM_DATA, register_service(registration));
  ASSERT_TRUE(resolved) << resolved.error().chain();
  // canonical gives the on-disk case, so the returned root is "ORVI-Service" as created.
  EXPECT_EQ(resolved->root.native(), canonical(root));
}

// Each malformed registration is refused with its own message inside the combined one, which
// carries no service error code. Every case starts from the well-formed sandbox.
struct malformed_case {
  // Also the gtest parameter name through the instantiation's name generator, so it may hold only
  // letters, digits and underscores.
  const char* name;
  // Changes the sandbox and gives the registration; may replace the service descriptor to seed.
  test_support::ServiceRegistration (*prepare)(registered_root& t, std::string& service_sddl);
  // The fallback's message.
  std::string (*message)(registered_root& t, const std::wstring& service);
};

// Each parameter runs in its own fixture instance, so every case starts from a fresh SetUp
// sandbox.
class malformed_registration : public registered_root,
                               public ::testing::WithParamInterface<malformed_case> {};

TEST_P(malformed_registration, is_refused_with_its_message) {
  // The default descriptor; a case's prepare may overwrite it through the reference.
  std::string service_sddl = DEFAULT_SERVICE_SDDL;
  // prepare runs after SetUp, so it can alter or replace what the fixture made.
  const auto registration = GetParam().prepare(*this, service_sddl);
  const std::wstring service = register_service(registration, service_sddl.c_str());
  auto resolved = resolve_service_root(FAILED_PROGRAM_DATA, service);
  ASSERT_FALSE(resolved);
  // The combined message puts the ProgramData error first, then the registration's own refusal.
  EXPECT_EQ(resolved.error().chain(),
            fmt::format("failed to resolve ProgramData: {}; no trusted installed service "
                        "directory: {}",
                        PROGRAM_DATA_ERROR, GetParam().message(*this, service)));
  // Neither part carries a service error code, unlike the uninspectable refusal below.
  EXPECT_EQ(resolved.error().find_service_error(), nullptr);
}

const std::string NOT_LOCAL_SYSTEM = "registered service is not an own-process LocalSystem service";
// These hold {} placeholders in non-constexpr strings, so they are formatted through fmt::runtime.
const std::string LAYOUT = "registered executable {} does not use the installed orvi-service/bin layout";
const std::string NOT_OWNED_BY_TRUSTED =
    "{} is owned by an account other than SYSTEM, Administrators or TrustedInstaller";

INSTANTIATE_TEST_SUITE_P(
    cases, malformed_registration,
    ::testing::Values(
        malformed_case{
            "shared_process",
            [](registered_root& t, std::string&) {
              auto r = t.well_formed();
              // A shared-process type gets the same message as a wrong account.
              r.type = SERVICE_WIN32_SHARE_PROCESS;
              return r;
            },
            [](registered_root&, const std::wstring&) { return NOT_LOCAL_SYSTEM; }},
        malformed_case{
            "interactive_own_process",
            [](registered_root& t, std::string&) {
              auto r = t.well_formed();
              // Adding the interactive flag is refused, so the type must be exactly own-process.
              r.type = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
              return r;
            },
            [](registered_root&, const std::wstring&) { return NOT_LOCAL_SYSTEM; }},
        malformed_case{
            "user_account",
            [](registered_root& t, std::string&) {
              auto r = t.well_formed();
              r.account = L".\\someone";
              return r;
            },
            [](registered_root&, const std::wstring&) { return NOT_LOCAL_SYSTEM; }},
        malformed_case{
            "network_service_account",
            [](registered_root& t, std::string&) {
              auto r = t.well_formed();
              r.account = L"NT AUTHORITY\\NetworkService";
              return r;
            },
            [](registered_root&, const std::wstring&) { return NOT_LOCAL_SYSTEM; }},
        malformed_case{
            "extra_argument",
            [](registered_root& t, std::string&) {
              auto r = t.well_formed();
              // Any extra argument is refused before the layout is considered.
              r.command_line += L" --config C:\\elsewhere";
              return r;
            },
            [](registered_root&, const std::wstring&) {
              return std::string("registered service command must name only the installed executable");
            }},
        malformed_case{
            "subdirectory_of_bin",
            [](registered_root& t, std::string&) {
              // The file exists and is named right, so only the extra directory level refuses it.
              const auto sub = t.bin_ / L"sub";
              EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
              EXPECT_TRUE(test_support::write_text_file(sub / L"orvi-service.exe", "MZ"));
              auto r = t.well_formed();
              r.command_line = registered_root::quoted(sub / L"orvi-service.exe");
              return r;
            },
            [](registered_root& t, const std::wstring&) {
              // Layout messages name the path as built, while the security messages below name the
              // canonical root.
              return fmt::format(fmt::runtime(LAYOUT), path_text(t.bin_ / L"sub" / L"orvi-service.exe"));
            }},
        malformed_case{
            "executable_named_otherwise",
            [](registered_root& t, std::string&) {
              EXPECT_TRUE(test_support::write_text_file(t.bin_ / L"other.exe", "MZ"));
              auto r = t.well_formed();
              r.command_line = registered_root::quoted(t.bin_ / L"other.exe");
              return r;
            },
            [](registered_root& t, const std::wstring&) {
              return fmt::format(fmt::runtime(LAYOUT), path_text(t.bin_ / L"other.exe"));
            }},
        malformed_case{
            "directory_in_place_of_the_executable",
            [](registered_root& t, std::string&) {
              // The name and layout still match, so only the check of the object's kind refuses
              // it.
              EXPECT_TRUE(DeleteFileW(t.executable_.c_str()));
              EXPECT_TRUE(CreateDirectoryW(t.executable_.c_str(), nullptr));
              return t.well_formed();
            },
            [](registered_root&, const std::wstring&) {
              return std::string("registered service executable is not an ordinary file");
            }},
        malformed_case{
            "untrusted_bin_directory",
            [](registered_root& t, std::string&) {
              // The bin directory gets an owner outside the accepted three; the message shows
              // ownership is checked on the canonical path.
              EXPECT_TRUE(test_support::seed_security(
                  t.bin_, fmt::format("O:{}D:(A;OICI;FA;;;SY)", FOREIGN)));
              return t.well_formed();
            },
            [](registered_root& t, const std::wstring&) {
              return fmt::format(fmt::runtime(NOT_OWNED_BY_TRUSTED),
                                 fmt::format("core path {}\\bin", narrow(registered_root::canonical(t.root_))));
            }},
        malformed_case{
            "users_may_write_the_executable",
            [](registered_root& t, std::string&) {
              // Builtin Users (S-1-5-32-545) gain write-data (0x2) on the file; the expected
              // message counts ACEs from zero, so this second ACE is ace_index=1.
              EXPECT_TRUE(test_support::seed_security(t.executable_, "O:SYD:(A;;FA;;;SY)(A;;0x2;;;BU)"));
              return t.well_formed();
            },
            [](registered_root& t, const std::wstring&) {
              return fmt::format(
                  "core path {}\\bin\\orvi-service.exe has an untrusted write ACE: ace_index=1, "
                  "sid=S-1-5-32-545, type=0, flags=0x00, mask=0x00000002, dangerous=0x00000002",
                  narrow(registered_root::canonical(t.root_)));
            }},
        malformed_case{
            "authenticated_users_may_change_the_configuration",
            [](registered_root& t, std::string& service_sddl) {
              // Identical to DEFAULT_SERVICE_SDDL except that the Authenticated Users ACE gains
              // DC, the change-configuration right, which the message reports as
              // dangerous=0x00000002 at ace_index=2.
              service_sddl =
                  "O:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                  "(A;;CCDCLCSWLOCRRC;;;AU)";
              return t.well_formed();
            },
            [](registered_root&, const std::wstring& service) {
              return fmt::format(
                  "registered service {} has an untrusted write ACE: ace_index=2, sid=S-1-5-11, "
                  "type=0, flags=0x00, mask=0x0002018F, dangerous=0x00000002",
                  narrow(service));
            }},
        malformed_case{
            "service_owned_by_a_user",
            [](registered_root& t, std::string& service_sddl) {
              // Owned by FOREIGN with only a read ACE, so it is refused for its owner and not for
              // any write ACE.
              service_sddl = fmt::format("O:{}D:(A;;CCLCSWLOCRRC;;;AU)", FOREIGN);
              return t.well_formed();
            },
            [](registered_root&, const std::wstring& service) {
              return fmt::format(fmt::runtime(NOT_OWNED_BY_TRUSTED),
                                 fmt::format("registered service {}", narrow(service)));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusals before the configuration is read: a name that is not registered gives the system's
// error, and a registration whose security reports no owner (nothing is seeded for it, and Wine
// reports none for a service object) is refused as uninspectable.
TEST_F(registered_root, a_missing_or_uninspectable_registration_is_refused) {
  // Called directly; a missing service keeps the system's own code, ERROR_SERVICE_DOES_NOT_EXIST.
  auto missing = registered_root_of_service(test_support::unique_service_name("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST);

  // No descriptor is seeded, so no owner is reported for the service.
  const std::wstring name = register_service(well_formed(), nullptr);
  auto uninspectable = registered_root_of_service(name);
  ASSERT_FALSE(uninspectable);
  const std::string prefix =
      fmt::format("registered service {} security could not be inspected (Win32 ", narrow(name));
  // Only the prefix is pinned; the rest reports the system's code.
  EXPECT_EQ(uninspectable.error().chain().substr(0, prefix.size()), prefix)
      << uninspectable.error().chain();
  ASSERT_NE(uninspectable.error().find_service_error(), nullptr);
  // This refusal, unlike the malformed cases, carries InvalidInstallLocation.
  EXPECT_EQ(uninspectable.error().find_service_error()->code, ServiceErrorCode::InvalidInstallLocation);
}

// The top of the tree in a sandbox root, reached the way ProgramData gives it.
class service_tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ becomes sandbox\orvi-service, which does not exist yet; each test decides whether to
    // create it.
    auto root = program_data_root({S_OK, sandbox_.path().native()});
    ASSERT_TRUE(root);
    root_ = *root;
  }

  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  std::filesystem::path root_;
};

TEST_F(service_tree, a_fresh_root_gets_root_users_and_bin_without_state_files) {
  // Creates root, users and bin, each with PRIVATE_DIRECTORY_SDDL.
  ASSERT_TRUE(secure_service_tree_at(root_));
  for (const auto& directory : {root_, root_ / L"users", root_ / L"bin"}) {
    EXPECT_EQ(sddl_of(directory), PRIVATE_DIRECTORY_SDDL) << path_text(directory);
  }
  // Neither state file is created, and `runtime` and `cores` belong to others.
  for (const wchar_t* name : {L"active-owner.json", L"owner-generation.json", L"runtime", L"cores"}) {
    // Only the directories are made; state files are secured only if already there.
    EXPECT_FALSE(object_exists(root_ / name)) << narrow(name);
  }
  // Once private, the tree passes again unchanged.
  ASSERT_TRUE(secure_service_tree_at(root_));
  EXPECT_EQ(sddl_of(root_), PRIVATE_DIRECTORY_SDDL);
}

TEST_F(service_tree, the_installers_tree_and_state_files_are_taken_over) {
  // As the installer leaves it: directories owned by Administrators; a state file written
  // without a descriptor of its own, inheriting from the root.
  ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((root_ / L"bin").c_str(), nullptr));
  ASSERT_TRUE(test_support::seed_security(root_, INSTALLER_DIRECTORY_SDDL));
  ASSERT_TRUE(test_support::seed_security(root_ / L"bin", INSTALLER_DIRECTORY_SDDL));
  const auto active_owner = root_ / L"active-owner.json";
  ASSERT_TRUE(test_support::write_text_file(active_owner, "{}"));
  // A descriptor made only of inherited ACEs (AI, ID), as a file written without its own
  // descriptor gets.
  ASSERT_TRUE(test_support::seed_security(active_owner, "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"));

  ASSERT_TRUE(secure_service_tree_at(root_));
  EXPECT_EQ(sddl_of(root_), PRIVATE_DIRECTORY_SDDL);
  EXPECT_EQ(sddl_of(root_ / L"bin"), PRIVATE_DIRECTORY_SDDL);
  // The state file is taken over to PRIVATE_FILE_SDDL and its content is left as it was.
  EXPECT_EQ(sddl_of(active_owner), PRIVATE_FILE_SDDL);
  EXPECT_EQ(test_support::read_text_file(active_owner), "{}");
  EXPECT_FALSE(object_exists(root_ / L"owner-generation.json"));
}

TEST_F(service_tree, the_first_failure_ends_it_and_what_was_secured_stays) {
  ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
  ASSERT_TRUE(test_support::seed_security(root_, INSTALLER_DIRECTORY_SDDL));
  ASSERT_TRUE(test_support::write_text_file(root_ / L"users", ""));
  // A file named users makes the walk stop there.
  auto secured = secure_service_tree_at(root_);
  ASSERT_FALSE(secured);
  EXPECT_EQ(secured.error().chain(),
            fmt::format("service directory {} is not an ordinary directory", path_text(root_ / L"users")));
  // The root, secured before users was reached, stays private; bin, which comes after users, is
  // never created.
  EXPECT_EQ(sddl_of(root_), PRIVATE_DIRECTORY_SDDL);
  EXPECT_FALSE(object_exists(root_ / L"bin"));

  // A state file of a foreign owner stops it too, and is left as it was.
  ASSERT_TRUE(DeleteFileW((root_ / L"users").c_str()));
  const auto generation = root_ / L"owner-generation.json";
  ASSERT_TRUE(test_support::write_text_file(generation, "{}"));
  const std::string foreign = fmt::format("O:{}D:(A;;FA;;;WD)", FOREIGN);
  ASSERT_TRUE(test_support::seed_security(generation, foreign));
  secured = secure_service_tree_at(root_);
  ASSERT_FALSE(secured);
  EXPECT_EQ(secured.error().chain(),
            fmt::format("service path {} has an unexpected owner; only legacy Builtin "
                        "Administrators ownership can be migrated",
                        path_text(generation)));
  // The refused file keeps its foreign descriptor unchanged.
  EXPECT_EQ(sddl_of(generation), foreign);
}

TEST_F(service_tree, an_owner_directory_is_made_private_after_the_tree) {
  const OwnerIdentity windows = WindowsIdentity{"S-1-5-21-1004336348-1177238915-682003330-1001"};
  // Secures the tree first, then creates users\<owner_key> and makes it private.
  auto directory = ensure_owner_directory_at(root_, windows);
  ASSERT_TRUE(directory) << directory.error().chain();
  EXPECT_EQ(directory->native(),
            (root_ / L"users" / platform::widen(management::owner_key(windows))).native());
  for (const auto& secured : {root_, root_ / L"users", root_ / L"bin", *directory}) {
    EXPECT_EQ(sddl_of(secured), PRIVATE_DIRECTORY_SDDL) << path_text(secured);
  }

  // A Unix owner's directory is named by uid alone; the gid is not part of the name.
  auto unix_owner = ensure_owner_directory_at(root_, UnixIdentity{.uid = 1000, .gid = 5});
  ASSERT_TRUE(unix_owner) << unix_owner.error().chain();
  EXPECT_EQ(unix_owner->native(), (root_ / L"users" / L"1000").native());
  EXPECT_EQ(sddl_of(*unix_owner), PRIVATE_DIRECTORY_SDDL);
}

TEST_F(service_tree, an_owner_directory_is_not_made_when_the_tree_fails) {
  ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
  ASSERT_TRUE(test_support::seed_security(root_, INSTALLER_DIRECTORY_SDDL));
  ASSERT_TRUE(test_support::write_text_file(root_ / L"bin", ""));
  // bin is a file, so securing the tree fails before any owner directory is made.
  auto directory = ensure_owner_directory_at(root_, UnixIdentity{.uid = 1000, .gid = 5});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().chain(),
            fmt::format("service directory {} is not an ordinary directory", path_text(root_ / L"bin")));
  // No users\1000 exists after the failure.
  EXPECT_FALSE(object_exists(root_ / L"users" / L"1000"));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::paths
