/*
 * Exercises acquire_repair_gate_at, ensure_service_directory_at and
 * recover_legacy_service_directory_at on an InstallSite in a temporary directory, with file
 * security read through the emulation store. The gate is the .repair.lock file in the root's bin
 * directory. On a fresh machine, taking it creates the root and bin with INSTALLER_DIRECTORY_SDDL,
 * and while one handle holds it a second attempt reports Busy. An existing empty root with another
 * owner is taken over in place. A root holding only desired-state.json is renamed aside and
 * rebuilt. Any other entry, a running or stopping service, or a running core or service executable
 * refuses recovery and leaves the tree unchanged, which listing verifies.
 */
#include "management/installed_directories.hpp"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"
#include "support/test_service.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Quotes the path the same way the error messages print paths, so expected texts can be built from
// it.
std::string quoted(const fs::path& path) { return debug_quote(narrow(path.native())); }

// The names in a directory, sorted, with "/" after directories.
std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  // The "*" pattern enumerates every entry of the directory.
  HANDLE find = ::FindFirstFileW((directory / L"*").c_str(), &entry);
  // A directory that cannot be opened lists as empty, the same as an empty one.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // The "/" suffix tells a directory from a file of the same name, which the refusal tests rely
    // on.
    names.push_back(narrow(name) + ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  // Enumeration order is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

class InstalledDirectories : public ::testing::Test {
 protected:
  // Declared first, so the security emulation outlives the temporary directory and the site built
  // inside it.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory parent_;
  // Built from parent_, so it must stay declared after it. The unique service name keeps runs from
  // meeting each other's services.
  InstallSite site_{parent_.path() / L"orvi-service",
                    test_support::unique_service_name("orvi_gate_test")};

  fs::path bin() const { return site_.root / L"bin"; }
  fs::path gate() const { return bin() / L".repair.lock"; }
};

TEST_F(InstalledDirectories, a_fresh_machine_gets_the_root_bin_cores_and_the_gate) {
  test_support::StderrCapture stderr_text;
  // The root does not exist yet, so the gate creates the root, bin and the lock file in one call.
  auto gate = acquire_repair_gate_at(site_);
  ASSERT_TRUE(gate) << gate.error().chain();
  EXPECT_TRUE(gate->acquired());
  EXPECT_EQ(test_support::security_sddl(site_.root).value(), core::INSTALLER_DIRECTORY_SDDL);
  EXPECT_EQ(test_support::security_sddl(bin()).value(), core::INSTALLER_DIRECTORY_SDDL);
  EXPECT_EQ(listing(bin()), std::vector<std::string>{".repair.lock"});

  // cores comes only from this later call, so after the gate alone bin holds nothing but the lock.
  const auto cores = ensure_service_directory_at(site_.root, L"cores");
  ASSERT_TRUE(cores) << cores.error().chain();
  EXPECT_EQ(*cores, site_.root / L"cores");
  EXPECT_EQ(test_support::security_sddl(*cores).value(), core::INSTALLER_DIRECTORY_SDDL);
  EXPECT_EQ(stderr_text.text(), "") << "no recovery ran";
}

TEST_F(InstalledDirectories, the_gate_is_busy_while_another_handle_holds_it_and_keeps_its_content) {
  ASSERT_TRUE(ensure_service_directory_at(site_.root, L"bin"));
  // The lock file already has content, and taking the gate must not truncate it.
  ASSERT_TRUE(test_support::write_text_file(gate(), "left by an older run"));

  auto first = acquire_repair_gate_at(site_);
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->acquired());
  EXPECT_EQ(test_support::read_text_file(gate()), "left by an older run");

  // Busy is a successful result without a handle, not an error, while the first handle is held.
  const auto second = acquire_repair_gate_at(site_);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->outcome, RepairGate::Outcome::Busy);
  EXPECT_FALSE(second->handle);

  // Dropping the first handle frees the gate for the third attempt.
  first->handle.reset();
  const auto third = acquire_repair_gate_at(site_);
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_TRUE(third->acquired());
  EXPECT_EQ(test_support::read_text_file(gate()), "left by an older run");
}

TEST_F(InstalledDirectories, an_empty_root_of_another_owner_is_reclaimed_without_recovery) {
  // Created with default security, so the root has an owner the installer does not expect.
  ASSERT_TRUE(::CreateDirectoryW(site_.root.c_str(), nullptr));
  test_support::StderrCapture stderr_text;
  const auto gate = acquire_repair_gate_at(site_);
  ASSERT_TRUE(gate) << gate.error().chain();
  EXPECT_TRUE(gate->acquired());
  EXPECT_EQ(test_support::security_sddl(site_.root).value(), core::INSTALLER_DIRECTORY_SDDL);
  // An empty root is taken over in place: the parent still holds only the root and nothing was
  // renamed aside.
  EXPECT_EQ(listing(parent_.path()), std::vector<std::string>{"orvi-service/"});
  EXPECT_EQ(stderr_text.text(), "");
}

TEST_F(InstalledDirectories, an_administrators_root_whose_bin_cannot_be_made_gives_the_preparation_failure) {
  ASSERT_TRUE(::CreateDirectoryW(site_.root.c_str(), nullptr));
  // The root already carries the installer's security, so no recovery is tried, and the failure to
  // make bin is returned as is.
  ASSERT_TRUE(test_support::seed_security(site_.root, core::INSTALLER_DIRECTORY_SDDL));
  ASSERT_TRUE(test_support::write_text_file(bin(), "a file where bin belongs"));
  const auto gate = acquire_repair_gate_at(site_);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().chain(),
            fmt::format("service directory {} is not an ordinary directory", narrow(bin().native())));
}

TEST_F(InstalledDirectories, recovery_without_a_root_or_of_no_directory) {
  // Nothing to recover: the preparation failure comes back as it was.
  const auto missing = recover_legacy_service_directory_at(site_, Error::msg("made up"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "made up");

  ASSERT_TRUE(test_support::write_text_file(site_.root, "a file"));
  const auto file = recover_legacy_service_directory_at(site_, Error::msg("made up"));
  ASSERT_FALSE(file);
  // The chain is the recovery message followed by ": " and the preparation failure.
  EXPECT_EQ(file.error().chain(),
            fmt::format("legacy directory recovery failed: legacy service path {} is not an "
                        "ordinary directory: made up",
                        quoted(site_.root)));
}

// Called directly, recovery does not take an empty root. It reports a changed directory, keeps the
// preparation failure as the last link, and leaves the root empty.
TEST_F(InstalledDirectories, an_empty_foreign_root_found_by_the_recovery_has_changed) {
  ASSERT_TRUE(::CreateDirectoryW(site_.root.c_str(), nullptr));
  const auto recovered =
      recover_legacy_service_directory_at(site_, Error::msg("made-up preparation failure"));
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(),
            "legacy directory recovery failed: legacy service directory changed during recovery; "
            "retry installation");
  EXPECT_EQ(recovered.error().links().back().text, "made-up preparation failure");
  EXPECT_EQ(listing(site_.root), std::vector<std::string>{});
}

TEST_F(InstalledDirectories, a_legacy_root_with_only_its_state_is_preserved_and_replaced) {
  ASSERT_TRUE(::CreateDirectoryW(site_.root.c_str(), nullptr));
  ASSERT_TRUE(test_support::write_text_file(site_.root / L"desired-state.json", "{\"legacy\":1}"));

  test_support::StderrCapture stderr_text;
  const auto gate = acquire_repair_gate_at(site_);
  const std::string line = stderr_text.text();
  ASSERT_TRUE(gate) << gate.error().chain();
  EXPECT_TRUE(gate->acquired());

  const auto names = listing(parent_.path());
  // The preserved copy sorts first because '.' comes before '/'.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "orvi-service/");
  const std::string prefix = fmt::format("orvi-service.legacy-{}-", ::GetCurrentProcessId());
  ASSERT_THAT(names[0], StartsWith(prefix));
  // Drops the "/" that listing appends to directories.
  const std::string preserved_name = names[0].substr(0, names[0].size() - 1);
  const std::string nanoseconds = preserved_name.substr(prefix.size());
  // After the process ID and a dash, the name must end in a nonempty run of decimal digits.
  EXPECT_TRUE(!nanoseconds.empty() &&
              nanoseconds.find_first_not_of("0123456789") == std::string::npos)
      << preserved_name;

  const fs::path preserved = parent_.path() / core::platform::widen(preserved_name);
  // The only stderr output is one line naming the preserved directory.
  EXPECT_EQ(line, fmt::format("Preserved legacy service state at {}\n", quoted(preserved)));
  EXPECT_EQ(test_support::read_text_file(preserved / L"desired-state.json"), "{\"legacy\":1}");
  // The rebuilt root holds only bin, and bin holds only the lock. The state file went with the
  // preserved copy.
  EXPECT_EQ(listing(site_.root), std::vector<std::string>{"bin/"});
  EXPECT_EQ(listing(bin()), std::vector<std::string>{".repair.lock"});
  EXPECT_EQ(test_support::security_sddl(site_.root).value(), core::INSTALLER_DIRECTORY_SDDL);
}

// A legacy root that the recovery must leave as it is, with the first line of the failure.
struct RefusalCase {
  // Becomes the test name's suffix through the generator lambda of the instantiation.
  const char* name;
  // Runs after desired-state.json has been written in a fresh root.
  std::function<void(const InstallSite&)> prepare;
  // Builds the expected first message from the site, because it contains the root's path.
  std::function<std::string(const InstallSite&)> message;
};

void write_in(const InstallSite& site, const wchar_t* name) {
  // A failed ASSERT here returns only from this helper, and the calling test keeps running.
  ASSERT_TRUE(test_support::write_text_file(site.root / name, "{}"));
}

// The expected message when recovery meets an entry it does not accept.
std::string unrecognized(const InstallSite& site, const wchar_t* name) {
  return fmt::format(
      "legacy directory recovery failed: legacy service directory contains an unrecognized entry "
      "{}; leaving it unchanged",
      quoted(site.root / name));
}

class LegacyRefusal : public InstalledDirectories,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LegacyRefusal, leaves_the_root_unchanged) {
  ASSERT_TRUE(::CreateDirectoryW(site_.root.c_str(), nullptr));
  write_in(site_, L"desired-state.json");
  GetParam().prepare(site_);
  // Taken after preparation, so the check covers the changes each case made.
  const auto before = listing(site_.root);

  test_support::StderrCapture stderr_text;
  const auto gate = acquire_repair_gate_at(site_);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message(), GetParam().message(site_));
  // Below the recovery message, the chain still holds the original failure about the root's
  // unexpected owner.
  EXPECT_THAT(gate.error().chain(),
              HasSubstr("has an unexpected owner and is not an empty directory that can be safely "
                        "reclaimed"));
  EXPECT_EQ(listing(site_.root), before);
  EXPECT_EQ(listing(parent_.path()), std::vector<std::string>{"orvi-service/"});
  EXPECT_EQ(stderr_text.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, LegacyRefusal,
    ::testing::Values(
        RefusalCase{"extra_file", [](const InstallSite& site) { write_in(site, L"notes.txt"); },
                    [](const InstallSite& site) { return unrecognized(site, L"notes.txt"); }},
        RefusalCase{"other_letter_case",
                    [](const InstallSite& site) {
                      // The same name to the file system: the only entry, in its other spelling.
                      ASSERT_TRUE(::DeleteFileW((site.root / L"desired-state.json").c_str()));
                      // The recovery matches the exact spelling, so this entry counts as
                      // unrecognized.
                      write_in(site, L"Desired-State.json");
                    },
                    [](const InstallSite& site) { return unrecognized(site, L"Desired-State.json"); }},
        RefusalCase{"backup_that_is_a_link",
                    [](const InstallSite& site) {
                      const auto link = site.root / L"desired-state.json.legacy.bak";
                      write_in(site, L"desired-state.json.legacy.bak");
                      // Gives the regular file a symbolic-link reparse tag, so the entry is a link
                      // rather than an ordinary file.
                      ASSERT_TRUE(test_support::seed_reparse_point(link, IO_REPARSE_TAG_SYMLINK));
                    },
                    [](const InstallSite& site) {
                      return unrecognized(site, L"desired-state.json.legacy.bak");
                    }},
        RefusalCase{"state_file_that_is_a_directory",
                    [](const InstallSite& site) {
                      ASSERT_TRUE(::DeleteFileW((site.root / L"desired-state.json").c_str()));
                      ASSERT_TRUE(::CreateDirectoryW((site.root / L"desired-state.json").c_str(), nullptr));
                      // Turns the state name into a non-empty directory, so the entry can no
                      // longer be taken as the state file.
                      write_in(site, L"desired-state.json\\inner.json");
                    },
                    [](const InstallSite& site) { return unrecognized(site, L"desired-state.json"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks after the listing: a service that has not stopped and a running core.
class LegacyRecoveryBlocked : public InstalledDirectories {
 protected:
  // Builds the single layout that recovery otherwise preserves, so any refusal here comes from the
  // later checks.
  void SetUp() override {
    ASSERT_TRUE(::CreateDirectoryW(site_.root.c_str(), nullptr));
    write_in(site_, L"desired-state.json");
  }

  // Besides the message, checks that nothing was renamed or written and that no stderr output
  // appeared.
  void expect_refused(const std::string& first_line) {
    test_support::StderrCapture stderr_text;
    const auto gate = acquire_repair_gate_at(site_);
    ASSERT_FALSE(gate);
    EXPECT_THAT(gate.error().message(), StartsWith(first_line));
    EXPECT_EQ(listing(site_.root), std::vector<std::string>{"desired-state.json"});
    EXPECT_EQ(listing(parent_.path()), std::vector<std::string>{"orvi-service/"});
    EXPECT_EQ(stderr_text.text(), "");
  }
};

TEST_F(LegacyRecoveryBlocked, by_a_running_service) {
  test_support::TestService service("");
  // Pointing the site at the test service makes recovery query that service's state.
  site_.service_name = service.name();
  auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(service.create(manager->get()));
  ASSERT_TRUE(service.start_and_wait_running());
  expect_refused(
      "legacy directory recovery failed: stop the service before repairing its legacy state "
      "directory: service is Running; Sidecar fallback requires a stopped service");
}

TEST_F(LegacyRecoveryBlocked, by_a_service_still_stopping) {
  test_support::TestService service("stop_pending_forever");
  site_.service_name = service.name();
  auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(service.create(manager->get()));
  ASSERT_TRUE(service.start_and_wait_running());
  // The service mode "stop_pending_forever" keeps it in StopPending after the stop request, and
  // the loop waits until that state is seen.
  ASSERT_TRUE(stop_service(service.handle()));
  ASSERT_TRUE(test_support::eventually([&] {
    const auto status = query_service_status(service.handle());
    return status && status->state == ServiceRunState::StopPending;
  }));
  expect_refused(
      "legacy directory recovery failed: stop the service before repairing its legacy state "
      "directory: service is StopPending; Sidecar fallback requires a stopped service");
}

// The execution lock refuses a running core itself; the later process check also refuses the
// service executable.
TEST_F(LegacyRecoveryBlocked, by_a_running_core_or_service_executable) {
  test_support::TempDirectory programs;
  const fs::path helper = test_support::test_program_directory() / L"process_test_helper.exe";
  {
    const fs::path core = programs / L"quarn-pelk.exe";
    fs::copy_file(helper, core);
    // The block limits the core's Spawned object to the first check.
    test_support::Spawned running(core, L"sleep");
    expect_refused(
        fmt::format("legacy directory recovery failed: process quarn-pelk.exe (PID {}) is still "
                    "running; refusing a second core",
                    running.pid()));
  }
  // The service executable's message is compared only by its start.
  const fs::path service = programs / L"orvi-service.exe";
  fs::copy_file(helper, service);
  test_support::Spawned running(service, L"sleep");
  expect_refused(
      "legacy directory recovery failed: stop remaining service and core processes before "
      "repairing legacy state: ");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
