/*
 * Checks allow_core_through_firewall and run_netsh_firewall against a netsh that the
 * STANDIN_NETSH_RULES, STANDIN_NETSH_RECORD and STANDIN_NETSH_MODE variables steer. That netsh
 * keeps its rules in rules.txt and appends each command line it receives to netsh-commands.txt.
 * The mode makes it refuse an add, end with a high status or flood both output streams. The
 * fixture rebuilds the exact command lines the code must issue, so comparing the record file pins
 * both the order and the text of every netsh call. The failure tests expect a warning on stderr
 * with the advice about inbound rules.
 */
#include "management/firewall.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/child_process.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using core::platform::widen;
using test_support::file_lines;
using test_support::read_text_file;
using ::testing::HasSubstr;

// The netsh stand-in of the test prefix with its rule table, command record and mode.
class Firewall : public ::testing::Test {
 protected:
  // Declared first, so it is built before the directory and paths below and destroyed after them.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory directory_;
  // These initialisers read directory_, so they must stay declared after it, because members are
  // built in declaration order.
  fs::path cores_ = directory_ / L"cores";
  fs::path core_ = cores_ / L"quarn-pelk.exe";
  fs::path rules_ = directory_ / L"rules.txt";
  fs::path record_ = directory_ / L"netsh-commands.txt";

  // Points netsh at this test's own rules and record files and clears any mode left over, so netsh
  // behaves normally unless a test sets one.
  void SetUp() override {
    // cores_ must exist before the core is written, and record_file() lies below it.
    ASSERT_TRUE(::CreateDirectoryW(cores_.c_str(), nullptr));
    ASSERT_TRUE(test_support::write_text_file(core_, "core"));
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", rules_.c_str());
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RECORD", record_.c_str());
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_MODE", nullptr);
  }
  // Clears the variables so that later tests in the same process do not inherit this test's files
  // or mode.
  void TearDown() override {
    for (const auto* name : {L"STANDIN_NETSH_RULES", L"STANDIN_NETSH_RECORD", L"STANDIN_NETSH_MODE"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  // Builds a line that can be compared with one line of the record file. It takes the system netsh
  // path, then "advfirewall firewall", then the arguments, quoted by build_command_line and
  // narrowed to UTF-8.
  static std::string netsh_command(const std::vector<std::wstring>& arguments) {
    const auto netsh = core::platform::system_program_path(L"netsh.exe");
    std::vector<std::wstring> full{L"advfirewall", L"firewall"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    return narrow(core::platform::build_command_line(*netsh, full));
  }
  // The rule name is derived from the core's file name alone, as the first test checks through
  // firewall_rule_name.
  std::string delete_command() const {
    return netsh_command({L"delete", L"rule", L"name=Orvi Tools Service core (quarn-pelk.exe)"});
  }
  // program= carries the full core path, so the rule follows this test's temporary directory.
  std::string add_command() const {
    return netsh_command({L"add", L"rule", L"name=Orvi Tools Service core (quarn-pelk.exe)",
                          L"dir=in", L"action=allow", L"enable=yes", L"profile=any",
                          L"program=" + core_.native()});
  }
  // Each rules.txt line is the rule name, a tab, then the program path.
  std::string rule_line() const {
    return "Orvi Tools Service core (quarn-pelk.exe)\t" + narrow(core_.native());
  }
  // One file per core, named after it, under cores/core-firewall-rules. The tests expect it empty,
  // so its presence is what counts.
  fs::path record_file() const { return cores_ / L"core-firewall-rules" / L"quarn-pelk.exe"; }
};

TEST_F(Firewall, records_the_core_then_deletes_and_adds_its_rule_once_per_core) {
  EXPECT_EQ(firewall_rule_name(L"quarn-pelk.exe"), "Orvi Tools Service core (quarn-pelk.exe)");
  {
    test_support::StderrCapture stderr_text;
    allow_core_through_firewall(core_);
    EXPECT_EQ(stderr_text.text(), "");
  }
  // read_text_file gives "" for an empty file and "<missing>" for an absent one, so this proves
  // the record exists.
  EXPECT_EQ(read_text_file(record_file()), "");
  // Delete is issued before add, so running the installation again replaces the rule instead of
  // adding a second.
  EXPECT_EQ(file_lines(record_),
            (std::vector<std::string>{delete_command(), add_command()}));
  EXPECT_EQ(file_lines(rules_), std::vector<std::string>{rule_line()});

  // A second installation: the record stays, the rule is replaced, still one.
  {
    test_support::StderrCapture stderr_text;
    allow_core_through_firewall(core_);
    EXPECT_EQ(stderr_text.text(), "");
  }
  EXPECT_EQ(read_text_file(record_file()), "");
  // The second run appends another delete and add pair, 2 + 2 = 4 lines, while rules.txt still
  // holds one rule.
  EXPECT_EQ(file_lines(record_).size(), 4u);
  EXPECT_EQ(file_lines(rules_), std::vector<std::string>{rule_line()});
}

TEST_F(Firewall, a_refused_add_is_one_warning_with_netsh_text_and_the_record_stays) {
  ::SetEnvironmentVariableW(L"STANDIN_NETSH_MODE", L"fail-add");
  test_support::StderrCapture stderr_text;
  allow_core_through_firewall(core_);
  const std::string path = narrow(core_.native());
  // The warning quotes the add command with netsh's short name, the decimal exit status and
  // netsh's own text. It then adds the advice sentence, all on one line.
  EXPECT_EQ(stderr_text.text(),
            fmt::format("Could not allow {0} through Windows Firewall: netsh advfirewall firewall "
                        "add rule name=Orvi Tools Service core (quarn-pelk.exe) dir=in "
                        "action=allow enable=yes profile=any program={0} failed (status: exit "
                        "code: 1): The requested operation requires elevation (Run as "
                        "administrator). access denied. TUN system/mixed stacks and LAN access "
                        "need an inbound rule for that path.\n",
                        path));
  // The record was written before netsh ran, so the refused add leaves it in place while no rule
  // exists.
  EXPECT_EQ(read_text_file(record_file()), "");
  EXPECT_EQ(file_lines(rules_), std::vector<std::string>{});
}

TEST_F(Firewall, an_exit_status_with_the_top_bit_is_shown_in_hexadecimal) {
  ::SetEnvironmentVariableW(L"STANDIN_NETSH_MODE", L"crash-add");
  const std::wstring arguments[] = {L"add", L"rule", L"name=x"};
  const auto run = run_netsh_firewall(arguments);
  // The other tests show exit code 1 in decimal. A status with its top bit set is printed in
  // hexadecimal instead.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().chain(),
            "netsh advfirewall firewall add rule name=x failed (status: exit code: 0xc0000005):  ");
}

// Both streams are read together until they end, so a child that writes a lot to both cannot stall
// on a full pipe.
TEST_F(Firewall, output_on_both_streams_is_read_to_its_end_at_once) {
  ::SetEnvironmentVariableW(L"STANDIN_NETSH_MODE", L"flood");
  const std::wstring arguments[] = {L"delete", L"rule", L"name=none"};
  const auto run = run_netsh_firewall(arguments);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("No rules match the specified criteria."));
  EXPECT_THAT(run.error().message(), HasSubstr("(status: exit code: 1)"));
}

TEST_F(Firewall, an_uncreatable_record_directory_is_a_warning_and_netsh_never_runs) {
  // A plain file takes the records directory's name, so creating the directory fails.
  ASSERT_TRUE(test_support::write_text_file(cores_ / L"core-firewall-rules", "a file"));
  test_support::StderrCapture stderr_text;
  allow_core_through_firewall(core_);
  const std::string text = stderr_text.text();
  EXPECT_THAT(text, ::testing::StartsWith(fmt::format(
                        "Could not allow {} through Windows Firewall: failed to create firewall "
                        "cleanup records: ",
                        narrow(core_.native()))));
  EXPECT_THAT(text, ::testing::EndsWith(
                        ". TUN system/mixed stacks and LAN access need an inbound rule for that "
                        "path.\n"));
  // The whole failure is one line, and the absent record proves that the record step runs before
  // netsh.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(read_text_file(record_), "<missing>") << "netsh was run";
}

TEST_F(Firewall, a_core_name_with_a_drive_is_a_warning_and_nothing_is_recorded) {
  // Joined to the records directory, "M:x.exe" would name the current directory of M:.
  const fs::path core = cores_.native() + L"\\M:orvi-refused-core.exe";
  test_support::StderrCapture stderr_text;
  allow_core_through_firewall(core);
  EXPECT_THAT(stderr_text.text(),
              HasSubstr(": unsupported core name M:orvi-refused-core.exe. TUN system/mixed"));
  EXPECT_EQ(read_text_file(record_), "<missing>") << "netsh was run";
  // Neither the records directory nor a file in the current directory of M: was created.
  EXPECT_EQ(::GetFileAttributesW((cores_ / L"core-firewall-rules").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetFileAttributesW(L"M:orvi-refused-core.exe"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
