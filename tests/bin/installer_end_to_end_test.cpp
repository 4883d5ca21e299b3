// The installer end to end in the dedicated prefix: the client's preparation run stages, elevates
// through the PowerShell stand-in, and the elevated copy publishes, registers and starts the
// service test build, which then answers the verification over its pipe.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/wide.hpp"
#include "management/digest.hpp"
#include "management/service_client.hpp"
#include "support/end_to_end_installation.hpp"
#include "support/failure_actions_record.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using core::platform::widen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::lines_of;
using Args = std::vector<std::wstring>;

// `CommandLineToArgvW` parses the first token by program-name rules. Callers therefore put a
// program name first so that the real arguments are split by argument rules.
Args split(const std::string& command_line) {
  int count = 0;
  LPWSTR* parts = ::CommandLineToArgvW(widen(command_line).c_str(), &count);
  Args arguments(parts, parts + count);
  ::LocalFree(parts);
  return arguments;
}

// Names in a directory, sorted, "/" after directories; `pattern` filters.
std::vector<std::string> listing(const fs::path& directory, const wchar_t* pattern = L"*") {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileW((directory / pattern).c_str(), &entry);
  // A missing directory or no match gives an empty list rather than an error.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(narrow(name) + ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  // Sorted so that expectations do not depend on the order the file system enumerates entries.
  std::sort(names.begin(), names.end());
  return names;
}

struct Installed {
  management::ServiceConfig config;
  management::ServiceStatus status;
  std::wstring description;
};

// Reads the registered service the same way the installer's management code does, so the test
// checks what the service manager actually stored.
result<Installed> read_installed() {
  ORVI_TRY(auto manager, management::connect_service_manager(SC_MANAGER_CONNECT));
  ORVI_TRY(auto service, management::open_installed_service(
                             manager.get(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  Installed installed;
  ORVI_TRY(installed.config, management::query_service_config(service.get()));
  ORVI_TRY(installed.status, management::query_service_status(service.get()));
  // `std::uint64_t` elements keep the `SERVICE_DESCRIPTIONW` at the buffer's start aligned. The
  // byte size passed is 1024 × 8 = 8192.
  std::vector<std::uint64_t> buffer(1024);
  DWORD needed = 0;
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION,
                             reinterpret_cast<BYTE*>(buffer.data()),
                             static_cast<DWORD>(buffer.size() * 8), &needed)) {
    const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
    // A failed query or a null `lpDescription` leaves `description` empty.
    if (description->lpDescription) installed.description = description->lpDescription;
  }
  return installed;
}

result<void> change_description(const wchar_t* text) {
  ORVI_TRY(auto manager, management::connect_service_manager(SC_MANAGER_CONNECT));
  ORVI_TRY(auto service, management::open_installed_service(manager.get(), SERVICE_CHANGE_CONFIG));
  // `lpDescription` is a non-const pointer, so the text is copied into a writable buffer first.
  std::wstring copy(text);
  SERVICE_DESCRIPTIONW description{copy.data()};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
    return Error::os(::GetLastError());
  }
  return ok();
}

result<void> stop_installed_service() {
  ORVI_TRY(auto manager, management::connect_service_manager(SC_MANAGER_CONNECT));
  ORVI_TRY(auto service, management::open_installed_service(manager.get(),
                                                            SERVICE_STOP | SERVICE_QUERY_STATUS));
  ORVI_CHECK(management::stop_service(service.get()));
  // A failed status query counts as "not stopped yet", so `eventually` keeps polling until the
  // stopped state is seen or it gives up.
  if (!test_support::eventually([&] {
        const auto status = management::query_service_status(service.get());
        return status && status->state == management::ServiceRunState::Stopped;
      })) {
    return Error::msg("the service did not stop");
  }
  return ok();
}

// What the service answers over its pipe, through the installer's own client, settings and
// server check.
result<core::InstallationStatus> ask_the_service() {
  // Both cores are requested without digests, so only their readiness is checked.
  std::vector<core::CoreRequirement> requirements;
  requirements.push_back(core::CoreRequirement{"quarn-pelk.exe", std::nullopt});
  requirements.push_back(core::CoreRequirement{"quarn-pelk-alpha.exe", std::nullopt});
  return test_support::run_to_completion(
      management::query_installation_status(std::move(requirements), true));
}

class InstallerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installer writes to the real service manager and machine paths, so the test refuses to
    // run outside the prepared prefix.
    if (!installation_.in_prefix()) {
      GTEST_FAIL() << "runs only in the end-to-end prefix that scripts/test prepares";
    }
  }

  // The client's preparation run, which must succeed.
  void install(const Args& extra = {}) {
    const auto run = installation_.prepare(extra);
    // On failure the elevated copy's own output is attached, since the client's error alone says
    // little more than its exit code.
    ASSERT_EQ(run.exit_code, 0u) << run.error << "\nelevated run:\n" << installation_.elevated_output();
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.output, "");
  }

  std::string digest_of(const fs::path& path) { return management::sha256_file(path).value(); }

  test_support::EndToEndInstallation installation_;
};

TEST_F(InstallerEndToEnd, a_fresh_machine_then_an_ensured_and_a_repaired_installation) {
  ASSERT_NO_FATAL_FAILURE(install());

  // The stand-in saw its four arguments (it fails otherwise) and the elevated list.
  const auto record = lines_of(installation_.powershell_record());
  ASSERT_EQ(record.size(), 3u) << installation_.powershell_record();
  ASSERT_THAT(record[1], StartsWith("TOLM_QUARN_INSTALLER="));
  const fs::path staging = widen(record[1].substr(21));
  // The third line's value after its first '=' is the elevated argument list. "installer " is
  // prepended so `split` treats it as the program name.
  const Args elevated = split("installer " + record[2].substr(record[2].find('=') + 1));
  // The cores are staged beside the staged installer, so their expected paths derive from its
  // directory.
  const fs::path staging_directory = staging.parent_path();
  // Each staged core is followed by `--sha256` and the digest of its source file. The service
  // digest comes last, taken from the kit's service build.
  EXPECT_THAT(elevated,
              ElementsAre(L"installer", L"--install-service", L"--install-core",
                          (staging_directory / L"quarn-pelk.exe").native(), L"--sha256",
                          widen(digest_of(installation_.core_source(L"quarn-pelk.exe"))),
                          L"--install-core", (staging_directory / L"quarn-pelk-alpha.exe").native(),
                          L"--sha256",
                          widen(digest_of(installation_.core_source(L"quarn-pelk-alpha.exe"))),
                          L"--service-sha256", widen(digest_of(installation_.kit_service()))));

  const auto installed = read_installed();
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(installed->config.service_type, static_cast<std::uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(installed->config.start_type, static_cast<std::uint32_t>(SERVICE_AUTO_START));
  EXPECT_EQ(installed->config.error_control, static_cast<std::uint32_t>(SERVICE_ERROR_NORMAL));
  // The service runs from the published copy under the root's `bin`, not from the kit.
  EXPECT_EQ(installed->config.binary_path, (installation_.root() / L"bin" / L"orvi-service.exe").native());
  EXPECT_EQ(installed->config.display_name, L"Orvi Tools Service");
  EXPECT_EQ(narrow(installed->config.account), "LocalSystem");
  EXPECT_EQ(installed->description, L"Orvi Tools Service helps to launch Tolm Core");
  EXPECT_EQ(installed->status.state, management::ServiceRunState::Running);
  const auto actions = test_support::recorded_failure_actions(L"orvi_service");
  ASSERT_TRUE(actions);
  // The failure actions reset after 86400 s (one day) and restart the service after 5, 10 and 30
  // seconds.
  EXPECT_EQ(actions->reset_period_seconds, 86400u);
  EXPECT_EQ(actions->restart_delays_ms, (std::vector<std::uint32_t>{5000, 10000, 30000}));
  EXPECT_EQ(test_support::recorded_failure_actions_flag(L"orvi_service"), std::optional<bool>(true));

  // A live answer over the pipe shows that the registered, started process is the published one
  // and sees both cores as ready.
  const auto status = ask_the_service();
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->service_sha256, digest_of(installation_.kit_service()));
  ASSERT_EQ(status->cores.size(), 2u);
  for (const auto& core : status->cores) {
    EXPECT_TRUE(std::holds_alternative<core::CoreReady>(core.availability)) << core.name;
  }

  // `bin` holds only the gate's lock file and the service executable.
  EXPECT_THAT(listing(installation_.root() / L"bin"), ElementsAre(".repair.lock", "orvi-service.exe"));
  EXPECT_THAT(listing(installation_.root() / L"cores"),
              ElementsAre("core-firewall-rules/", "quarn-pelk-alpha.exe", "quarn-pelk.exe"));
  EXPECT_THAT(listing(installation_.root() / L"cores" / L"core-firewall-rules"),
              ElementsAre("quarn-pelk-alpha.exe", "quarn-pelk.exe"));
  const std::string rules = test_support::read_text_file(installation_.firewall_rules_file());
  EXPECT_THAT(rules, HasSubstr("Orvi Tools Service core (quarn-pelk.exe)"));
  EXPECT_THAT(rules, HasSubstr("Orvi Tools Service core (quarn-pelk-alpha.exe)"));
  // The elevated run leaves no `tolm-quarn-install-*` staging directory behind in the temporary
  // directory.
  EXPECT_THAT(listing(installation_.temporary(), L"tolm-quarn-install-*"), ::testing::IsEmpty());

  // Everything current: --ensure elevates nothing.
  installation_.clear_records();
  ASSERT_NO_FATAL_FAILURE(install({L"--ensure"}));
  EXPECT_EQ(installation_.powershell_record(), "");

  // Without --ensure the service is stopped, replaced and restarted as a new process; the
  // description is set only when the service is created.
  ASSERT_TRUE(change_description(L"changed by an administrator"));
  ASSERT_NO_FATAL_FAILURE(install());
  const auto repaired = read_installed();
  ASSERT_TRUE(repaired) << repaired.error().chain();
  EXPECT_EQ(repaired->status.state, management::ServiceRunState::Running);
  // A different process id shows the service was really restarted, not merely left running.
  EXPECT_NE(repaired->status.process_id, installed->status.process_id);
  EXPECT_EQ(repaired->description, L"changed by an administrator");
  EXPECT_THAT(listing(installation_.root() / L"bin"), ElementsAre(".repair.lock", "orvi-service.exe"));
  EXPECT_TRUE(ask_the_service());
}

TEST_F(InstallerEndToEnd, failures_reach_the_client_as_exit_code_and_lines) {
  ASSERT_NO_FATAL_FAILURE(install());
  const auto before = read_installed();
  ASSERT_TRUE(before) << before.error().chain();

  {
    SCOPED_TRACE("a declined elevation prompt");
    // A declined prompt reaches the client only as the elevated exit code.
    test_support::ScopedEnvironmentVariable mode(L"STANDIN_POWERSHELL_MODE", L"decline");
    const auto run = installation_.prepare();
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.error, "Error: elevated installer failed with exit code: 1\n");
  }
  {
    SCOPED_TRACE("an administrator's run with a service digest that does not match");
    // Run directly as an administrator would, bypassing the client. A digest of 64 zeros cannot
    // match the kit's service build, so publishing must be refused.
    const auto run = installation_.run_installer(
        {L"--debug", L"--install-service", L"--service-sha256", std::wstring(64, L'0')});
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.output, "Installing service with 0 explicitly requested cores\n");
    EXPECT_EQ(run.error,
              fmt::format("Error: service executable {} does not match the attested sha256; "
                          "refusing to publish it. The file may have been replaced since the "
                          "digest was computed.\n",
                          debug_quote(narrow(installation_.kit_service().native()))));
    // The refused run must leave the running service untouched: same process, still running.
    const auto after = read_installed();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status.process_id, before->status.process_id);
    EXPECT_EQ(after->status.state, management::ServiceRunState::Running);
  }
  {
    SCOPED_TRACE("an elevated run that installed nothing, with a requested core missing");
    ASSERT_TRUE(::DeleteFileW((installation_.root() / L"cores" / L"quarn-pelk.exe").c_str()));
    test_support::ScopedEnvironmentVariable mode(L"STANDIN_POWERSHELL_MODE", L"skip");
    const auto run = installation_.prepare();
    EXPECT_EQ(run.exit_code, 1u);
    const auto lines = lines_of(run.error);
    // The first line is the machine-readable failure line from `installation_failure_line`, and
    // the second is `InstallationVerificationError::message` behind "Error: ".
    ASSERT_EQ(lines.size(), 2u) << run.error;
    EXPECT_THAT(lines[0], StartsWith("TOLM_QUARN_INSTALLATION_FAILURE_V1={\"status\":{"));
    EXPECT_THAT(lines[0], HasSubstr(R"({"name":"quarn-pelk.exe","availability":{"state":"missing"}})"));
    EXPECT_EQ(lines[1],
              "Error: installation finished without satisfying the requested service and cores; "
              "quarn-pelk.exe: missing");
  }
  {
    SCOPED_TRACE("an elevated run that installed nothing, with no service answering");
    // With the service stopped, no status can be read. The run fails with a different message and
    // writes nothing to standard output.
    ASSERT_TRUE(stop_installed_service());
    test_support::ScopedEnvironmentVariable mode(L"STANDIN_POWERSHELL_MODE", L"skip");
    const auto run = installation_.prepare();
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_THAT(run.error,
                StartsWith("Error: installation finished but its approved cores could not be verified"));
    EXPECT_EQ(run.output, "");
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
