#include "management/preparation.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/platform/wide.hpp"
#include "management/digest.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_responder.hpp"
#include "support/processes.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using core::platform::widen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::lines_of;
using Args = std::vector<std::wstring>;

// The name joins the process id to a counter shared by the whole process, so every fixture gets
// its own pipe even when test processes run side by side; e.g. the third call in process 4242
// yields ...-preparation-4242-2.
std::wstring unique_pipe_name() {
  static std::atomic<int> counter{0};
  return widen(fmt::format("\\\\.\\pipe\\orvi-test-preparation-{}-{}", ::GetCurrentProcessId(),
                           counter.fetch_add(1)));
}

// An InstallationStatus reply; `cores` as name and state pairs.
std::string status_reply(std::string_view service_digest,
                         std::vector<std::pair<std::string, std::string>> cores) {
  // Entries are joined by commas with no trailing separator; an empty cores list gives an empty
  // JSON array.
  std::string list;
  for (const auto& [name, state] : cores) {
    if (!list.empty()) list += ',';
    list += fmt::format(R"({{"name":"{}","availability":{{"state":"{}"}}}})", name, state);
  }
  // Doubled braces are literal braces in fmt. The protocol block and core_busy are fixed, so only
  // the service digest and the core list differ between tests.
  return fmt::format(
      R"({{"code":0,"message":"Success","data":{{"service_sha256":"{}","protocol":{{)"
      R"("build_version":"2.7.4","protocol":{{"epoch":2,"revision":5}},"min_client_revision":5}},)"
      R"("cores":[{}],"core_busy":false}}}})",
      service_digest, list);
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  // The old value is remembered so the destructor can restore it. An absent variable (n is 0) or
  // one longer than the buffer (n is then the size needed, at least 32'768) leaves previous_
  // empty.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t previous[32'768];
    const DWORD n = ::GetEnvironmentVariableW(name, previous, 32'768);
    if (n != 0 && n < 32'768) previous_ = std::wstring(previous, n);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  // With no remembered value, passing nullptr deletes the variable instead of setting it to an
  // empty string.
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

// The line is split with the Windows command-line quoting rules, so a quoted path containing
// spaces comes back as one argument. The array returned by CommandLineToArgvW is copied, then
// freed with LocalFree.
Args split_command_line(const std::string& line) {
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(widen(line).c_str(), &count);
  Args arguments(split, split + count);
  ::LocalFree(split);
  return arguments;
}

// An installer directory with the recording installer and a service executable beside it, two
// core sources, the temporary directory redirected into a directory of the test, and the records
// of the PowerShell stand-in and of the staged installer.
class Preparation : public ::testing::Test {
 protected:
  // copy_file throws on failure, which fails the test. The recording installer is copied in under
  // the production installer name, so it is staged and recorded under that name. Each source gets
  // different content, so the three digests differ.
  void SetUp() override {
    fs::copy_file(test_support::test_program_directory() / L"recording_installer.exe",
                  installer());
    ASSERT_TRUE(test_support::write_text_file(service(), "service executable bytes"));
    ASSERT_TRUE(test_support::write_text_file(core_source(), "first core"));
    ASSERT_TRUE(test_support::write_text_file(alpha_source(), "second core"));
  }

  fs::path installer() const { return installer_directory_ / L"orvi-service-install.exe"; }
  fs::path service() const { return installer_directory_ / L"orvi-service.exe"; }
  fs::path core_source() const { return sources_ / L"quarn-pelk.exe"; }
  fs::path alpha_source() const { return sources_ / L"quarn-pelk-alpha.exe"; }
  // value() is only taken on files that SetUp wrote; it is not reached after a test deletes the
  // service executable.
  std::string digest_of(const fs::path& path) const { return sha256_file(path).value(); }

  // The program name and --prepare-install are put in front, so the test's arguments reach
  // prepare_install_at as a selected preparation. The server check accepts any value, and the pipe
  // is this fixture's own name.
  result<PreparationOutcome> run(Args arguments) {
    arguments.insert(arguments.begin(), {L"orvi-service-install.exe", L"--prepare-install"});
    PreparationSite site;
    site.installer = installer();
    site.pipe_name = pipe_;
    site.server_check = [](std::uint32_t) { return ok(); };
    return prepare_install_at(site, arguments);
  }

  // Names left in the redirected temporary directory by a preparation.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    // The pattern matches only the staging prefix inside the redirected TMP, so an empty result
    // means no staging directory with that prefix remains.
    const HANDLE find = ::FindFirstFileW((temp_.path() / L"tolm-quarn-install-*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    // do/while so the entry returned by FindFirstFileW is kept before the search moves on.
    do names.push_back(narrow(entry.cFileName));
    while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
  }

  // A record that was never written reads as empty.
  static std::string record(const fs::path& file) {
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
    return test_support::read_text_file(file);
  }
  std::string powershell_record() const { return record(records_ / L"powershell.txt"); }
  std::string installer_record() const { return record(records_ / L"installer.txt"); }
  // The staged installer's arguments, its program path left out.
  Args elevated_arguments() const {
    // The first record line is the staged installer's full command line. Its first token is the
    // program path, dropped here, and a record that was never written yields no arguments.
    const auto lines = lines_of(installer_record());
    if (lines.empty()) return {};
    Args arguments = split_command_line(lines[0]);
    arguments.erase(arguments.begin());
    return arguments;
  }

  // Answers GET /magic and POST /installation with `reply`, keeping the requests.
  std::unique_ptr<test_support::PipeResponder> serve(std::string reply) {
    // The handler runs on the responder's side, so inspections_ is guarded by mutex_. /magic
    // requests are answered by the support helper and not kept; every other request is kept and
    // gets the same 200 JSON reply.
    return std::make_unique<test_support::PipeResponder>(
        pipe_, [this, reply](const test_support::HttpRequest& request)
                   -> std::optional<test_support::HttpReply> {
          if (request.target == "/magic") return test_support::answer_magic(request);
          std::lock_guard lock(mutex_);
          inspections_.push_back(request);
          return test_support::HttpReply{200, {{"Content-Type", "application/json"}}, reply};
        });
  }
  std::vector<test_support::HttpRequest> inspections() {
    std::lock_guard lock(mutex_);
    return inspections_;
  }

  // Declared first, so it is built before every directory of the fixture and destroyed after them.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory installer_directory_;
  test_support::TempDirectory sources_;
  test_support::TempDirectory records_;
  test_support::TempDirectory temp_;
  // Member order matters here: temp_ and records_ must already exist when these variables read
  // their paths, and reverse destruction restores the variables before the directories are
  // removed.
  ScopedVariable tmp_{L"TMP", temp_.path().native()};
  ScopedVariable powershell_record_{L"STANDIN_POWERSHELL_RECORD", (records_ / L"powershell.txt").native()};
  ScopedVariable installer_record_{L"RECORDING_INSTALLER_RECORD", (records_ / L"installer.txt").native()};
  std::wstring pipe_ = unique_pipe_name();
  log::Capture log_;
  std::mutex mutex_;
  std::vector<test_support::HttpRequest> inspections_;
};

TEST_F(Preparation, is_selected_only_by_its_first_argument) {
  PreparationSite site;
  site.installer = installer();
  site.pipe_name = pipe_;
  // Only an exact, case-sensitive --prepare-install in first place selects preparation. No
  // arguments, the flag in a later position, or a differently cased flag each give NotSelected,
  // with no staging and no elevation.
  for (const Args& arguments : {Args{L"installer.exe"}, Args{L"installer.exe", L"--ensure", L"--prepare-install"},
                                Args{L"installer.exe", L"--Prepare-Install", L"--bogus"}}) {
    const auto outcome = prepare_install_at(site, arguments);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, PreparationOutcome::NotSelected);
  }
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());
  EXPECT_EQ(powershell_record(), "");
}

// Each refusal ends the run before anything is elevated, and leaves no staging directory.
TEST_F(Preparation, refusals_leave_nothing_staged) {
  const std::wstring core = core_source().native();
  // Every case is refused before elevation. With no --core, options alone give the no-core
  // message. Core names are compared case-sensitively, and a flag in the name slot is treated as a
  // name. A directory counts as unavailable, the same as a missing file, and a non-numeric --gid
  // reports the number parser's message.
  const struct {
    Args arguments;
    std::string message;
  } cases[] = {
      {{}, "no core executable is available; run prebuild or restore the bundled cores"},
      {{L"--ensure", L"--core-only"},
       "no core executable is available; run prebuild or restore the bundled cores"},
      {{L"--core", L"quarn-pelk.exe", core, L"--core", L"quarn-pelk.exe", alpha_source().native()},
       "duplicate core name quarn-pelk.exe"},
      {{L"--core", L"Quarn-Pelk.exe", core}, "unsupported core name Quarn-Pelk.exe"},
      {{L"--core", L"--ensure", core}, "unsupported core name --ensure"},
      {{L"--core", L"quarn-pelk.exe", sources_.path().native()},
       fmt::format("requested core quarn-pelk.exe is unavailable at {}", narrow(sources_.path().native()))},
      {{L"--core", L"quarn-pelk-alpha.exe", (sources_ / L"missing.exe").native()},
       fmt::format("requested core quarn-pelk-alpha.exe is unavailable at {}",
                   narrow((sources_ / L"missing.exe").native()))},
      {{L"--core", L"quarn-pelk.exe", core, L"--gid", L"x"}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto outcome = run(c.arguments);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().chain(), c.message);
    EXPECT_THAT(staging_left(), ::testing::IsEmpty());
  }
  // Without the service executable beside the installer its digest cannot be taken.
  ASSERT_TRUE(::DeleteFileW(service().c_str()));
  const auto outcome = run({L"--core", L"quarn-pelk.exe", core});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().os_code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());
  EXPECT_EQ(powershell_record(), "") << "nothing was elevated";
}

TEST_F(Preparation, stages_elevates_and_verifies) {
  const std::string core_digest = digest_of(core_source());
  const std::string alpha_digest = digest_of(alpha_source());
  const std::string service_digest = digest_of(service());
  // The reply reports the real service digest and both cores ready, so the check after elevation
  // succeeds.
  const auto responder = serve(status_reply(
      service_digest, {{"quarn-pelk.exe", "ready"}, {"quarn-pelk-alpha.exe", "ready"}}));

  const auto outcome = run({L"--prompt", L"Install?", L"--core", L"quarn-pelk.exe",
                            core_source().native(), L"--core", L"quarn-pelk-alpha.exe",
                            alpha_source().native()});
  ASSERT_TRUE(outcome) << outcome.error().chain() << "\n" << powershell_record();
  EXPECT_EQ(*outcome, PreparationOutcome::Handled);

  const auto powershell = lines_of(powershell_record());
  ASSERT_EQ(powershell.size(), 3u);
  ASSERT_THAT(powershell[1], StartsWith("TOLM_QUARN_INSTALLER="));
  const fs::path staged_installer = widen(powershell[1].substr(21));
  const fs::path staging = staged_installer.parent_path();
  EXPECT_EQ(staged_installer.filename(), L"orvi-service-install.exe");
  // The staging directory sits directly in the redirected TMP. Its name starts with the process id
  // and here ends with -0.
  EXPECT_EQ(staging.parent_path(), temp_.path());
  EXPECT_THAT(narrow(staging.filename().native()),
              StartsWith(fmt::format("tolm-quarn-install-{}-", ::GetCurrentProcessId())));
  EXPECT_THAT(narrow(staging.filename().native()), ::testing::EndsWith("-0"));

  // Each core is passed as its staged path followed by the digest of its source, in command-line
  // order, and then the service digest. Without --ensure the list ends there.
  EXPECT_THAT(elevated_arguments(),
              ElementsAre(L"--install-service", L"--install-core",
                          (staging / L"quarn-pelk.exe").native(), L"--sha256", widen(core_digest),
                          L"--install-core", (staging / L"quarn-pelk-alpha.exe").native(),
                          L"--sha256", widen(alpha_digest), L"--service-sha256",
                          widen(service_digest)));
  // The second record line lists the staged files by name; the service executable was staged
  // beside the installer and the two cores.
  EXPECT_EQ(lines_of(installer_record()).at(1),
            "staged: orvi-service-install.exe orvi-service.exe quarn-pelk-alpha.exe quarn-pelk.exe");
  // The staging directory is removed after a successful run as well.
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());

  // Exactly one status request follows the elevated run. Its header asks for the service digest,
  // and its body lists each requested core with its source digest, in argument order.
  const auto requests = inspections();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Service-Digest"), std::optional<std::string>("true"));
  EXPECT_EQ(requests[0].body,
            fmt::format(R"([{{"name":"quarn-pelk.exe","sha256":"{}"}},)"
                        R"({{"name":"quarn-pelk-alpha.exe","sha256":"{}"}}])",
                        core_digest, alpha_digest));
}

TEST_F(Preparation, ensure_with_a_current_service_elevates_nothing) {
  // --ensure with a reply whose service digest and cores already match: the run is handled with no
  // staging and no elevation.
  const auto responder = serve(status_reply(digest_of(service()), {{"quarn-pelk.exe", "ready"}}));
  const auto outcome = run({L"--ensure", L"--core", L"quarn-pelk.exe", core_source().native()});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, PreparationOutcome::Handled);
  EXPECT_EQ(powershell_record(), "");
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());
}

TEST_F(Preparation, ensure_for_cores_only_does_not_ask_for_the_service_digest) {
  // The empty service digest in the reply does not make the run fail, because with --core-only the
  // request sends X-Service-Digest: false.
  const auto responder = serve(status_reply("", {{"quarn-pelk.exe", "ready"}}));
  const auto outcome =
      run({L"--core-only", L"--ensure", L"--core", L"quarn-pelk.exe", core_source().native()});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(powershell_record(), "");
  const auto requests = inspections();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Service-Digest"), std::optional<std::string>("false"));
}

// An unreachable service: the elevated run is asked to ensure the service, and the verification
// afterwards fails with its own context and no failure line.
TEST_F(Preparation, ensure_with_an_unreachable_service_elevates_and_cannot_verify) {
  // No responder is created, so nothing answers on the pipe and the check after elevation cannot
  // reach the service.
  test_support::StderrCapture stderr_text;
  const auto outcome = run({L"--ensure", L"--core", L"quarn-pelk.exe", core_source().native()});
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().chain(),
              StartsWith("installation finished but its approved cores could not be verified: "));
  const Args elevated = elevated_arguments();
  ASSERT_FALSE(elevated.empty());
  // --ensure is passed on as --ensure-service after the service digest pair, so the token three
  // from the end is --service-sha256.
  EXPECT_EQ(elevated.back(), L"--ensure-service");
  EXPECT_EQ(elevated[elevated.size() - 3], L"--service-sha256");
  // Unlike an unsatisfied status, this failure writes nothing to stderr.
  EXPECT_EQ(stderr_text.text(), "");
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());
}

TEST_F(Preparation, cores_only_hands_over_the_cores_alone_and_verifies_nothing) {
  // No responder is running, yet the run succeeds: a core-only run does not query the service
  // afterwards.
  const auto outcome = run(
      {L"--core-only", L"--ensure", L"--core", L"quarn-pelk.exe", core_source().native()});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  const Args elevated = elevated_arguments();
  // Four tokens: --install-core, the staged path, --sha256 and the digest. Only the installer and
  // that one core are staged.
  ASSERT_EQ(elevated.size(), 4u);
  EXPECT_EQ(elevated[0], L"--install-core");
  EXPECT_EQ(elevated[2], L"--sha256");
  EXPECT_EQ(lines_of(installer_record()).at(1), "staged: orvi-service-install.exe quarn-pelk.exe");
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());
}

TEST_F(Preparation, a_failed_elevated_run_gives_its_exit_code) {
  const struct {
    const wchar_t* mode;
    const wchar_t* installer_exit;
    std::string message;
    bool installer_ran;
  } cases[] = {
      {L"", L"75", "elevated installer failed with exit code: 75", true},
      {L"decline", L"0", "elevated installer failed with exit code: 1", false},
      {L"crash", L"0", "elevated installer failed with exit code: 0xc0000409", false},
      {L"", L"3221225794", "elevated installer failed with exit code: 0xc0000142", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ::DeleteFileW((records_ / L"installer.txt").c_str());
    // Both variables are restored at the end of each iteration, so the cases do not leak into each
    // other.
    ScopedVariable mode(L"STANDIN_POWERSHELL_MODE", c.mode);
    ScopedVariable code(L"RECORDING_INSTALLER_EXIT", c.installer_exit);
    const auto outcome = run({L"--core", L"quarn-pelk.exe", core_source().native()});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().chain(), c.message);
    EXPECT_EQ(installer_record().empty(), !c.installer_ran);
    EXPECT_THAT(staging_left(), ::testing::IsEmpty());
  }
}

// The elevated run ended well but a requested core is missing: the failure line, then the error
// with the core's suffix.
TEST_F(Preparation, an_unsatisfied_installation_writes_the_failure_line) {
  const std::string service_digest = digest_of(service());
  // The digest matches, but the first core reports missing, so the installation counts as
  // unsatisfied.
  const auto responder = serve(status_reply(
      service_digest, {{"quarn-pelk.exe", "missing"}, {"quarn-pelk-alpha.exe", "ready"}}));
  test_support::StderrCapture stderr_text;
  const auto outcome = run({L"--core", L"quarn-pelk.exe", core_source().native(), L"--core",
                            L"quarn-pelk-alpha.exe", alpha_source().native()});
  // The captured stderr is read before the assertions, while the capture is still active.
  const std::string written = stderr_text.text();
  ASSERT_FALSE(outcome);
  // The error ends with the core that is not ready, as name: state.
  EXPECT_EQ(outcome.error().chain(),
            "installation finished without satisfying the requested service and cores; "
            "quarn-pelk.exe: missing");
  // The failure line is a fixed V1 prefix, then the reply's data object wrapped as {"status": ...}
  // on one line, then a newline.
  EXPECT_EQ(written,
            fmt::format("TOLM_QUARN_INSTALLATION_FAILURE_V1={{\"status\":{{\"service_sha256\":\"{}\","
                        "\"protocol\":{{\"build_version\":\"2.7.4\",\"protocol\":{{\"epoch\":2,"
                        "\"revision\":5}},\"min_client_revision\":5}},\"cores\":[{{\"name\":"
                        "\"quarn-pelk.exe\",\"availability\":{{\"state\":\"missing\"}}}},{{\"name\":"
                        "\"quarn-pelk-alpha.exe\",\"availability\":{{\"state\":\"ready\"}}}}],"
                        "\"core_busy\":false}}}}\n",
                        service_digest));
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());
}

TEST(exit_code_text, is_hexadecimal_when_the_top_bit_is_set) {
  // Codes up to 0x7FFFFFFF print in decimal. From 0x80000000 upward they print as lowercase hex
  // with a 0x prefix and no padding.
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(75), "exit code: 75");
  EXPECT_EQ(exit_code_text(0x7FFFFFFF), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(exit_code_text(0xC0000409u), "exit code: 0xc0000409");
}

// Wine offers no way to make a staging entry's attributes unreadable: the decision is shown alone.
// An access error must not read as an existing entry ("duplicate core name ...").
TEST(staging_entry, exists_only_when_its_attributes_were_read) {
  // Readable attributes mean the entry exists, whatever error code goes with them. File-not-found
  // and path-not-found mean absent. Any other error tried here is returned as a failure that
  // carries its OS code.
  EXPECT_EQ(entry_exists_from(FILE_ATTRIBUTE_NORMAL, ERROR_SUCCESS).value(), true);
  EXPECT_EQ(entry_exists_from(FILE_ATTRIBUTE_DIRECTORY, ERROR_ACCESS_DENIED).value(), true);
  EXPECT_EQ(entry_exists_from(INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND).value(), false);
  EXPECT_EQ(entry_exists_from(INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND).value(), false);
  for (const DWORD error : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME}) {
    const auto answer = entry_exists_from(INVALID_FILE_ATTRIBUTES, error);
    ASSERT_FALSE(answer) << error;
    EXPECT_EQ(answer.error().os_code(), std::optional<std::uint32_t>(error));
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
