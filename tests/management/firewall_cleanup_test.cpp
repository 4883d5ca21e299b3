// The uninstaller's clean-up of the cores' firewall rules, their records and `cores`, against the
// netsh stand-in's rule table.
#include "management/firewall_cleanup.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/link_fixtures.hpp"
#include "support/processes.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using test_support::object_exists;
using core::platform::narrow;
using test_support::file_lines;
using test_support::lines_of;
using test_support::read_text_file;
using test_support::write_text_file;

std::string rule_of(std::wstring_view core) {
  return "Orvi Tools Service core (" + narrow(core) + ")";
}

std::string netsh_delete(std::wstring_view core) {
  const auto netsh = core::platform::system_program_path(L"netsh.exe");
  const std::vector<std::wstring> arguments{L"advfirewall", L"firewall", L"delete", L"rule",
                                            L"name=" + core::platform::widen(rule_of(core))};
  return narrow(core::platform::build_command_line(*netsh, arguments));
}

std::string missing_rule_warning(std::wstring_view core) {
  return fmt::format(
      "Could not remove firewall rule {}: netsh advfirewall firewall delete rule name={} failed "
      "(status: exit code: 1): No rules match the specified criteria. \n",
      debug_quote(rule_of(core)), rule_of(core));
}

// A service root with `cores`, and the netsh stand-in with its rule table and command record.
class FirewallCleanup : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory directory_;
  fs::path root_ = directory_ / L"orvi-service";
  core::paths::ServicePaths paths_ = core::paths::service_paths_for(root_);
  fs::path cores_ = root_ / L"cores";
  fs::path records_ = cores_ / L"core-firewall-rules";
  fs::path rules_ = directory_ / L"rules.txt";
  fs::path commands_ = directory_ / L"netsh-commands.txt";

  void SetUp() override {
    ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(cores_.c_str(), nullptr));
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", rules_.c_str());
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RECORD", commands_.c_str());
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_MODE", nullptr);
  }
  void TearDown() override {
    for (const auto* name : {L"STANDIN_NETSH_RULES", L"STANDIN_NETSH_RECORD"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  void add_core(std::wstring_view name) { ASSERT_TRUE(write_text_file(cores_ / name, "core")); }
  void add_record(std::wstring_view name) {
    ::CreateDirectoryW(records_.c_str(), nullptr);
    ASSERT_TRUE(write_text_file(records_ / name, ""));
  }
  // Rules in the stand-in's table, as the installer adds them.
  void add_rules(std::initializer_list<std::wstring_view> cores) {
    std::string table;
    for (const auto core : cores) table += rule_of(core) + "\t" + narrow((cores_ / core).native()) + "\n";
    ASSERT_TRUE(write_text_file(rules_, table));
  }
  std::vector<std::string> rule_names() const {
    std::vector<std::string> names;
    for (const auto& line : file_lines(rules_)) names.push_back(line.substr(0, line.find('\t')));
    return names;
  }
  std::vector<std::string> commands() const { return file_lines(commands_); }

  std::string cleanup() {
    test_support::StderrCapture stderr_text;
    cleanup_core_firewall_rules_at(paths_);
    return stderr_text.text();
  }
};

TEST_F(FirewallCleanup, deletes_the_rule_of_each_core_but_not_of_bookkeeping_files_and_removes_cores) {
  add_core(L"quarn-pelk.exe");
  add_core(L"quarn-pelk.exe.next");
  add_core(L"quarn-pelk.old");
  add_core(L"other.OLD");
  add_rules({L"quarn-pelk.exe", L"unrelated.exe"});

  EXPECT_EQ(cleanup(), "");
  EXPECT_EQ(commands(), std::vector<std::string>{netsh_delete(L"quarn-pelk.exe")});
  EXPECT_EQ(rule_names(), std::vector<std::string>{rule_of(L"unrelated.exe")});
  EXPECT_FALSE(object_exists(cores_));
  EXPECT_TRUE(object_exists(root_));
}

TEST_F(FirewallCleanup, a_record_whose_core_is_gone_still_has_its_rule_deleted) {
  add_record(L"gone.exe");
  add_core(L"kept.exe");
  add_record(L"kept.exe");
  add_rules({L"gone.exe", L"kept.exe"});

  EXPECT_EQ(cleanup(), "");
  EXPECT_EQ(commands(),
            (std::vector<std::string>{netsh_delete(L"gone.exe"), netsh_delete(L"kept.exe")}));
  EXPECT_EQ(rule_names(), std::vector<std::string>{});
  EXPECT_FALSE(object_exists(cores_));
}

TEST_F(FirewallCleanup, a_failed_delete_names_the_rule_and_the_next_name_is_handled) {
  add_core(L"a.exe");  // no rule: netsh refuses its deletion
  add_core(L"b.exe");
  add_rules({L"b.exe"});

  EXPECT_EQ(cleanup(), missing_rule_warning(L"a.exe"));
  EXPECT_EQ(commands(), (std::vector<std::string>{netsh_delete(L"a.exe"), netsh_delete(L"b.exe")}));
  EXPECT_EQ(rule_names(), std::vector<std::string>{});
  EXPECT_FALSE(object_exists(cores_));
}

// A core that a process runs cannot be removed: the records stay with `cores`, the record of the
// rule that could not be deleted among them (made by this run, as the core had none).
TEST_F(FirewallCleanup, a_running_core_keeps_cores_and_the_record_of_its_failed_rule) {
  ASSERT_TRUE(::CopyFileW((test_support::test_program_directory() / L"process_test_helper.exe").c_str(),
                          (cores_ / L"held.exe").c_str(), TRUE));
  test_support::Spawned running(cores_ / L"held.exe", L"sleep");
  ASSERT_FALSE(running.exited());
  add_core(L"free.exe");
  add_record(L"free.exe");
  add_rules({L"free.exe"});

  const std::string text = cleanup();
  const std::string dir_warning_start =
      fmt::format("Could not remove core directory {}: ", debug_quote(narrow(cores_.native())));
  EXPECT_THAT(text, ::testing::StartsWith(missing_rule_warning(L"held.exe") + dir_warning_start));
  EXPECT_THAT(text, ::testing::EndsWith(
                        " (os error 5). A process may still hold a core open; this does not "
                        "affect the uninstall.\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(rule_names(), std::vector<std::string>{});
  EXPECT_EQ(read_text_file(records_ / L"held.exe"), "");
  EXPECT_FALSE(object_exists(records_ / L"free.exe"));
  EXPECT_TRUE(object_exists(cores_ / L"held.exe"));
}

// Byte order: upper case before lower case; U+E000 before a character above U+FFFF, whose first
// UTF-16 unit (a surrogate) is smaller.
TEST_F(FirewallCleanup, names_are_visited_in_the_order_of_their_utf8_bytes) {
  add_core(L"Quarn.exe");
  add_record(L"quarn.exe");
  add_core(L"\U0001F600.exe");
  add_record(L"\uE000.exe");
  add_rules({L"quarn.exe", L"Quarn.exe", L"\uE000.exe", L"\U0001F600.exe"});

  EXPECT_EQ(cleanup(), "");
  EXPECT_EQ(commands(), (std::vector<std::string>{netsh_delete(L"Quarn.exe"), netsh_delete(L"quarn.exe"),
                                                  netsh_delete(L"\uE000.exe"),
                                                  netsh_delete(L"\U0001F600.exe")}));
  EXPECT_EQ(rule_names(), std::vector<std::string>{});
}

TEST(FirewallCleanupOrder, keys_are_the_utf8_bytes_with_lone_surrogates_as_three_bytes) {
  const struct {
    std::wstring name;
    std::string key;
  } cases[] = {
      {L"a.exe", "a.exe"},
      {L"\u00e9", "\xC3\xA9"},
      {L"\uE000", "\xEE\x80\x80"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::wstring{L'\xD800'}, "\xED\xA0\x80"},
      {std::wstring{L'x', L'\xDC00'}, "x\xED\xB0\x80"},
      {std::wstring{L'\xD83D', L'a'}, "\xED\xA0\xBD" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(firewall_cleanup_order_key(c.name), c.key) << c.key;
}

TEST_F(FirewallCleanup, without_cores_nothing_is_written_and_netsh_never_runs) {
  ASSERT_TRUE(::RemoveDirectoryW(cores_.c_str()));
  EXPECT_EQ(cleanup(), "");
  EXPECT_EQ(read_text_file(commands_), "<missing>");
  EXPECT_FALSE(object_exists(cores_));
}

TEST_F(FirewallCleanup, an_unlistable_record_directory_and_an_unrecordable_core_are_warnings) {
  // `core-firewall-rules` as a file: it cannot be listed, it counts as a core of `cores` like any
  // other file, and no record can be made; every rule is deleted all the same.
  add_core(L"quarn-pelk.exe");
  ASSERT_TRUE(write_text_file(records_, "not a directory"));
  add_rules({L"quarn-pelk.exe"});
  const auto lines = lines_of(cleanup());
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith(fmt::format("Could not read firewall cleanup names from {}: ",
                                                          debug_quote(narrow(records_.native())))));
  const std::string unrecordable = "Could not retain firewall cleanup record for {}: failed to create "
                                   "firewall cleanup records: ";
  EXPECT_THAT(lines[1], ::testing::StartsWith(fmt::format(
                            fmt::runtime(unrecordable), debug_quote(rule_of(L"core-firewall-rules")))));
  EXPECT_EQ(lines[2] + "\n", missing_rule_warning(L"core-firewall-rules"));
  EXPECT_THAT(lines[3], ::testing::StartsWith(fmt::format(fmt::runtime(unrecordable),
                                                          debug_quote(rule_of(L"quarn-pelk.exe")))));
  EXPECT_EQ(commands(), (std::vector<std::string>{netsh_delete(L"core-firewall-rules"),
                                                  netsh_delete(L"quarn-pelk.exe")}));
  EXPECT_EQ(rule_names(), std::vector<std::string>{});
  EXPECT_FALSE(object_exists(cores_));
}

// A link inside `cores` is no core and is never followed: what it leads to keeps its content.
TEST_F(FirewallCleanup, links_inside_cores_are_not_followed) {
  // Shown as a junction by the emulation: a real directory whose content stands for the target.
  const fs::path junction = cores_ / L"junction";
  ASSERT_TRUE(::CreateDirectoryW(junction.c_str(), nullptr));
  ASSERT_TRUE(write_text_file(junction / L"target.txt", "target"));
  ASSERT_TRUE(test_support::seed_reparse_point(junction, IO_REPARSE_TAG_MOUNT_POINT));
  add_core(L"quarn-pelk.exe");
  add_rules({L"quarn-pelk.exe"});
  const std::string text = cleanup();
  EXPECT_THAT(text, ::testing::StartsWith("Could not remove core directory "));
  EXPECT_THAT(text, ::testing::HasSubstr("(os error 145)"));
  EXPECT_EQ(read_text_file(junction / L"target.txt"), "target");
  EXPECT_EQ(commands(), std::vector<std::string>{netsh_delete(L"quarn-pelk.exe")});

  // A link made from Linux (tests/support/prepare-prefix). Wine follows it even when it is
  // opened as itself, so it cannot remove it while its target holds anything; Windows removes
  // the link alone.
  const fs::path root = test_support::link_fixture("firewall-cleanup/root");
  const fs::path target = test_support::link_fixture("firewall-cleanup/target");
  ASSERT_FALSE(root.empty()) << "link fixtures missing: run the tests through scripts/test";
  ASSERT_FALSE(target.empty());
  paths_ = core::paths::service_paths_for(root);
  const std::string linked = cleanup();
  if (object_exists(root / L"cores")) {
    EXPECT_THAT(linked, ::testing::StartsWith("Could not remove core directory "));
    EXPECT_TRUE(object_exists(root / L"cores" / L"link"));
  } else {
    EXPECT_EQ(linked, "");
  }
  EXPECT_EQ(read_text_file(target / L"keep.txt"), "kept\n");
}

// A `cores` that is a link leads elsewhere: nothing behind it is the installer's. (Shown as a
// junction by the emulation; Wine cannot remove the real directory that stands for it as a link,
// so its removal fails here where Windows removes the link alone.)
TEST_F(FirewallCleanup, a_cores_that_is_a_link_is_removed_without_touching_what_it_leads_to) {
  add_core(L"quarn-pelk.exe");
  add_record(L"quarn-pelk-alpha.exe");
  add_rules({L"quarn-pelk.exe", L"quarn-pelk-alpha.exe"});
  ASSERT_TRUE(test_support::seed_reparse_point(cores_, IO_REPARSE_TAG_SYMLINK));
  const auto lines = lines_of(cleanup());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], fmt::format("Core directory {} is a link; no firewall rule is removed "
                                  "through it",
                                  debug_quote(narrow(cores_.native()))));
  EXPECT_THAT(lines[1], ::testing::StartsWith("Could not remove core directory "));
  EXPECT_EQ(read_text_file(commands_), "<missing>") << "netsh was run";
  EXPECT_EQ(rule_names(), (std::vector<std::string>{rule_of(L"quarn-pelk.exe"),
                                                    rule_of(L"quarn-pelk-alpha.exe")}));
  // Nothing was created or removed behind the link.
  EXPECT_FALSE(object_exists(records_ / L"quarn-pelk.exe"));
  EXPECT_TRUE(object_exists(records_ / L"quarn-pelk-alpha.exe"));
  EXPECT_EQ(read_text_file(cores_ / L"quarn-pelk.exe"), "core");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
