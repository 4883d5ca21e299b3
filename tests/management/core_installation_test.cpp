#include "management/core_installation.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/wide.hpp"
#include "management/installed_directories.hpp"
#include "management/publishing.hpp"
#include "support/file_security_emulation.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using test_support::read_text_file;
using test_support::write_text_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Seeded on a directory, this descriptor makes files under it count as writable by unprivileged
// accounts, which triggers the digest requirement and the auto-staging refusal.
constexpr const char* USER_WRITABLE = "O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)";

std::string quoted(const fs::path& path) { return debug_quote(narrow(path.native())); }

std::size_t line_count(const std::string& text) {
  // `read_text_file` yields "<missing>" for an absent file, so a record netsh never wrote counts
  // as zero runs rather than zero lines of a real file.
  return text == "<missing>" ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A service root, an installer in `package\bin` and the netsh stand-in's table and record.
// Everything on the system drive is trusted unless a test seeds otherwise.
class CoreInstallation : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  // The paths are computed from `sandbox_` and `root_`, so they must stay declared after those
  // members; members are initialised in declaration order.
  fs::path root_ = sandbox_ / L"orvi-service";
  fs::path cores_ = root_ / L"cores";
  fs::path package_ = sandbox_ / L"package";
  fs::path beside_ = package_ / L"bin";
  fs::path installer_ = beside_ / L"orvi-service-install.exe";
  fs::path sources_ = sandbox_ / L"sources";
  fs::path netsh_record_ = sandbox_ / L"netsh.txt";

  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    // `package_` must come before `beside_` because CreateDirectoryW does not create parents.
    // `root_` is left absent for the installer, or for `ensure_service_directory_at_for_test`, to
    // create.
    for (const auto& directory : {package_, beside_, sources_}) {
      ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr));
    }
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", (sandbox_ / L"rules.txt").c_str());
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RECORD", netsh_record_.c_str());
  }
  // Clearing the variables keeps later tests from sending netsh runs to this sandbox's table and
  // record after it is deleted.
  void TearDown() override {
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", nullptr);
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RECORD", nullptr);
  }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void.
  fs::path source(const wchar_t* name, std::string_view content) {
    const fs::path path = sources_ / name;
    EXPECT_TRUE(write_text_file(path, content));
    return path;
  }
  // `cores` as the installer makes it, for tests that put files there first.
  result<fs::path> ensure_service_directory_at_for_test() {
    return ensure_service_directory_at(root_, L"cores");
  }
  // The installer's own tests show two runs per core: two installed cores give 4, and one kept
  // copy gives 2.
  std::size_t netsh_runs() const { return line_count(read_text_file(netsh_record_)); }
  std::string installed_line(const wchar_t* name) const {
    return fmt::format("Installed core {}\n", narrow((cores_ / name).native()));
  }
};

// Review goes core by core in order. A trusted source is accepted without a digest. An untrusted
// source with a digest is accepted. An untrusted source without one stops the review with
// InvalidInstallLocation.
TEST_F(CoreInstallation, explicit_cores_are_reviewed_and_inspected_one_after_the_other) {
  const fs::path untrusted = sandbox_ / L"downloads";
  ASSERT_TRUE(::CreateDirectoryW(untrusted.c_str(), nullptr));
  ASSERT_TRUE(test_support::seed_security(untrusted, USER_WRITABLE));
  ASSERT_TRUE(write_text_file(untrusted / L"b.exe", "b"));
  ASSERT_TRUE(write_text_file(untrusted / L"c.exe", "c"));

  std::vector<ExplicitCore> cores{{source(L"a.exe", "a"), L"quarn-pelk.exe", std::nullopt},
                                  {untrusted / L"b.exe", L"b.exe", sha256("b")},
                                  {untrusted / L"c.exe", L"c.exe", std::nullopt}};
  const auto reviewed = review_explicit_core_sources(cores);
  ASSERT_FALSE(reviewed);
  EXPECT_EQ(reviewed.error().message(),
            fmt::format("core source {} sits where unprivileged accounts can write; pass --sha256 "
                        "<digest of the downloaded bytes> so the copy can be verified",
                        quoted(untrusted / L"c.exe")));
  ASSERT_NE(reviewed.error().find_service_error(), nullptr);
  EXPECT_EQ(reviewed.error().find_service_error()->code, ServiceErrorCode::InvalidInstallLocation);
  // Review rewrites an accepted unattested source into an extended-length `\\?\` path in place,
  // but keeps the requested file name.
  EXPECT_THAT(narrow(cores[0].source.native()), StartsWith("\\\\?\\"));
  EXPECT_EQ(cores[0].file_name, fs::path(L"quarn-pelk.exe"));
  EXPECT_EQ(cores[1].source, untrusted / L"b.exe") << "an attested source is taken as given";

  // The first core's inspection fails before the second is reviewed.
  std::vector<ExplicitCore> bookkeeping{{source(L"a.exe", "a"), L"a.OLD", std::nullopt},
                                        {untrusted / L"c.exe", L"c.exe", std::nullopt}};
  const auto first = review_explicit_core_sources(bookkeeping);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("collides with an installer bookkeeping suffix"));
}

// The digest mismatch on `b` stops installation after `a` was copied and before `c`. "Installed
// core" lines and firewall rules only come after every core succeeds, so neither appears.
TEST_F(CoreInstallation, explicit_cores_stop_at_the_first_failure_without_lines_or_rules) {
  const std::vector<ExplicitCore> cores{{source(L"a.exe", "a"), L"a.exe", std::nullopt},
                                        {source(L"b.exe", "b"), L"b.exe", sha256("not b")},
                                        {source(L"c.exe", "c"), L"c.exe", std::nullopt}};
  test_support::StdoutCapture stdout_text;
  const auto installed = install_cores_at(cores, root_, installer_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "explicit core installation did not finish; earlier cores may already be installed; "
            "rerun the installer to complete installation");
  EXPECT_THAT(installed.error().chain(), HasSubstr("does not match the attested sha256"));
  EXPECT_EQ(stdout_text.text(), "");
  EXPECT_EQ(read_text_file(cores_ / L"a.exe"), "a");
  EXPECT_EQ(read_text_file(cores_ / L"c.exe"), "<missing>");
  EXPECT_EQ(netsh_runs(), 0u);
}

// With every core installed, the lines come in the given order, and each core gets its two netsh
// runs (2 cores → 4). It also gets an empty record under `core-firewall-rules`.
TEST_F(CoreInstallation, explicit_cores_all_installed_get_their_lines_and_rules) {
  const std::vector<ExplicitCore> cores{{source(L"a.exe", "a"), L"quarn-pelk.exe", sha256("a")},
                                        {source(L"b.exe", "b"), L"quarn-pelk-alpha.exe", std::nullopt}};
  test_support::StdoutCapture stdout_text;
  const auto installed = install_cores_at(cores, root_, installer_);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(stdout_text.text(),
            installed_line(L"quarn-pelk.exe") + installed_line(L"quarn-pelk-alpha.exe"));
  EXPECT_EQ(netsh_runs(), 4u);
  EXPECT_EQ(read_text_file(cores_ / L"core-firewall-rules" / L"quarn-pelk-alpha.exe"), "");
}

// With no explicit cores, each known core name is looked up beside the installer first, then in
// its parent. `quarn-pelk.exe` exists in both places and is taken from `bin`.
// `quarn-pelk-alpha.exe` exists only above and is taken from there.
TEST_F(CoreInstallation, bundled_cores_are_taken_beside_the_installer_before_one_level_up) {
  ASSERT_TRUE(write_text_file(beside_ / L"quarn-pelk.exe", "beside"));
  ASSERT_TRUE(write_text_file(package_ / L"quarn-pelk.exe", "above"));
  ASSERT_TRUE(write_text_file(package_ / L"quarn-pelk-alpha.exe", "alpha above"));
  test_support::StdoutCapture stdout_text;
  test_support::StderrCapture stderr_text;
  const auto installed = install_cores_at({}, root_, installer_);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(stdout_text.text(),
            installed_line(L"quarn-pelk.exe") + installed_line(L"quarn-pelk-alpha.exe"));
  EXPECT_EQ(stderr_text.text(), "");
  EXPECT_EQ(read_text_file(cores_ / L"quarn-pelk.exe"), "beside");
  EXPECT_EQ(read_text_file(cores_ / L"quarn-pelk-alpha.exe"), "alpha above");
  EXPECT_EQ(netsh_runs(), 4u);
}

// The untrusted copy beside the installer is refused with a warning. The trusted copy above is not
// used in its place, and the already installed copy stays untouched with no firewall refresh.
TEST_F(CoreInstallation, an_untrusted_bundled_core_is_not_staged_nor_looked_for_above) {
  ASSERT_TRUE(test_support::seed_security(beside_, USER_WRITABLE));
  ASSERT_TRUE(write_text_file(beside_ / L"quarn-pelk.exe", "beside"));
  ASSERT_TRUE(write_text_file(package_ / L"quarn-pelk.exe", "above"));
  ASSERT_TRUE(ensure_service_directory_at_for_test());
  ASSERT_TRUE(write_text_file(cores_ / L"quarn-pelk.exe", "older"));
  test_support::StdoutCapture stdout_text;
  test_support::StderrCapture stderr_text;
  const auto installed = install_cores_at({}, root_, installer_);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(stdout_text.text(), "");
  const std::string warning = stderr_text.text();
  EXPECT_THAT(warning, StartsWith(fmt::format("Not auto-staging {}: ",
                                              narrow((beside_ / L"quarn-pelk.exe").native()))));
  EXPECT_THAT(warning, HasSubstr(". Stage it explicitly with --install-core <path> --sha256 <digest>.\n"));
  EXPECT_EQ(read_text_file(cores_ / L"quarn-pelk.exe"), "older");
  EXPECT_EQ(netsh_runs(), 0u) << "the older copy gets no firewall refresh";
}

// Finding nothing is not an error: one stderr line names the installer and the call succeeds.
TEST_F(CoreInstallation, no_bundled_core_anywhere_is_one_line_and_success) {
  test_support::StderrCapture stderr_text;
  ASSERT_TRUE(install_cores_at({}, root_, installer_));
  EXPECT_EQ(stderr_text.text(),
            fmt::format("No bundled core was found beside {}; stage one with --install-core before "
                        "starting the core.\n",
                        narrow(installer_.native())));
}

// The `.next` staging name is occupied by a directory, so staging fails. The outcome depends on
// whether an installed copy exists: without one the call fails, with one it warns and keeps that
// copy.
TEST_F(CoreInstallation, a_bundled_core_that_cannot_be_staged_keeps_an_installed_copy) {
  ASSERT_TRUE(write_text_file(beside_ / L"quarn-pelk.exe", "beside"));
  ASSERT_TRUE(ensure_service_directory_at_for_test());
  // A directory at the staged name makes staging fail.
  ASSERT_TRUE(::CreateDirectoryW((cores_ / L"quarn-pelk.exe.next").c_str(), nullptr));

  const auto without_copy = install_cores_at({}, root_, installer_);
  ASSERT_FALSE(without_copy);
  EXPECT_EQ(without_copy.error().message(),
            fmt::format("failed to stage {}, and no approved copy exists",
                        quoted(cores_ / L"quarn-pelk.exe")));
  EXPECT_THAT(without_copy.error().chain(), HasSubstr("refusing to replace non-file service entry"));

  // The second run differs from the first only by this existing copy, which turns the failure into
  // a warning plus a firewall refresh of the kept copy.
  ASSERT_TRUE(write_text_file(cores_ / L"quarn-pelk.exe", "older"));
  test_support::StderrCapture stderr_text;
  ASSERT_TRUE(install_cores_at({}, root_, installer_));
  EXPECT_THAT(stderr_text.text(),
              StartsWith(fmt::format("Kept the existing copy of {}: refusing to replace non-file "
                                     "service entry ",
                                     narrow((cores_ / L"quarn-pelk.exe").native()))));
  EXPECT_EQ(read_text_file(cores_ / L"quarn-pelk.exe"), "older");
  EXPECT_EQ(netsh_runs(), 2u) << "the kept copy's rule is refreshed";
}

// One row of the `installation_is_current` table. The result is true only when the service matches
// and every explicit core is present and attested.
struct CurrentCase {
  const char* name;
  bool same_service;
  int cores;            // explicit cores given (each installed with its digest)
  bool one_missing;     // the last core's file is not in `cores`
  bool one_unattested;  // the last core has no digest
  bool expected;
};

class InstallationIsCurrent : public CoreInstallation,
                              public ::testing::WithParamInterface<CurrentCase> {};

// Core i gets content "core i" and name "corei.exe". Its digest is taken from that content, so a
// present, attested core always matches its installed bytes.
TEST_P(InstallationIsCurrent, decides_by_every_file) {
  const auto& c = GetParam();
  ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(cores_.c_str(), nullptr));
  const fs::path shipped = source(L"orvi-service.exe", "service");
  const fs::path target = root_ / L"orvi-service.exe";
  ASSERT_TRUE(write_text_file(target, c.same_service ? "service" : "older service"));
  std::vector<ExplicitCore> cores;
  for (int i = 0; i < c.cores; ++i) {
    const std::string content = fmt::format("core {}", i);
    const std::wstring name = core::platform::widen(fmt::format("core{}.exe", i));
    // For cores = 2, only i = 1 is last, so at most one core is missing or unattested.
    const bool last = i + 1 == c.cores;
    if (!(last && c.one_missing)) {
      ASSERT_TRUE(write_text_file(cores_ / name, content));
    }
    cores.push_back({sources_ / name, name,
                     last && c.one_unattested ? std::nullopt : std::optional(sha256(content))});
  }
  // The `sources_` entries for the cores are never written, so the decision rests on the files in
  // `cores` and the digests alone.
  const auto current = installation_is_current(shipped, target, cores, cores_);
  ASSERT_TRUE(current) << current.error().chain();
  EXPECT_EQ(*current, c.expected);
}

// `no_explicit_core` shows an empty core list never counts as current, even when the service
// matches.
INSTANTIATE_TEST_SUITE_P(
    cases, InstallationIsCurrent,
    ::testing::Values(CurrentCase{"all_current", true, 2, false, false, true},
                      CurrentCase{"service_differs", false, 2, false, false, false},
                      CurrentCase{"no_explicit_core", true, 0, false, false, false},
                      CurrentCase{"a_core_missing", true, 2, true, false, false},
                      CurrentCase{"a_core_without_digest", true, 2, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both the shipped file and the target are absent, and the error names the shipped file, opened
// with `failed to open`.
TEST_F(CoreInstallation, installation_is_current_fails_only_without_a_shipped_executable) {
  const auto current = installation_is_current(sources_ / L"missing.exe", root_ / L"x", {}, cores_);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(), fmt::format("failed to open {}", quoted(sources_ / L"missing.exe")));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
