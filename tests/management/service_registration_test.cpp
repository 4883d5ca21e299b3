/*
 * Tests installing and repairing the service: how its command line is quoted and compared, which
 * repair route a state selects, and install_or_repair_service_at end to end against the real
 * service manager. The ServiceRepair fixture builds a fresh layout for each test in temporary
 * directories, with emulated file security and a service name and pipe of its own. The published
 * executable is the test service program, and a behaviour file beside it makes it answer the
 * readiness wait. Tests read the registration back with read_registration and compare it with what
 * an installation must leave: auto start, LocalSystem, the target path, failure actions and a
 * running service. ServiceCleanup ends and deletes each service however a test ends.
 */
#include "management/service_registration.hpp"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "management/publishing.hpp"
#include "support/eventually.hpp"
#include "support/failure_actions_record.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/registered_service.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using core::platform::widen;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A process id plus a counter gives distinct pipe names for each call and each test process.
std::wstring unique_pipe_name() {
  static std::atomic<int> counter{0};
  return widen(fmt::format("\\\\.\\pipe\\orvi-test-registration-{}-{}", ::GetCurrentProcessId(),
                           counter.fetch_add(1)));
}

// An acceptable version reply: protocol 2.5 with min_client_revision 5.
constexpr std::string_view VERSION_REPLY =
    R"({"code":0,"message":"ok","data":{"build_version":"2.7.4","protocol":{"epoch":2,)"
    R"("revision":5},"min_client_revision":5}})";

// A behaviour script for the test service that serves the pipe and answers GET /version with
// VERSION_REPLY, which is enough for the readiness wait to succeed.
std::string serving(const std::wstring& pipe) {
  return fmt::format("pipe {}\nreply GET /version 200 {}\n", narrow(pipe), VERSION_REPLY);
}

// Ends the process of the service `name` and deletes its registration however the test ends.
class ServiceCleanup {
 public:
  explicit ServiceCleanup(std::wstring name) : name_(std::move(name)) {}
  // Any step that fails ends the cleanup quietly, since the service may never have been created.
  ~ServiceCleanup() {
    auto manager = connect_service_manager(SC_MANAGER_CONNECT);
    if (!manager) return;
    auto service = open_service(manager->get(), name_, SERVICE_ALL_ACCESS);
    if (!service) return;
    // A live process is ended first, with up to 5 s for it to exit, so the registration is deleted
    // with no process of it still running.
    if (const auto status = query_service_status(service->get()); status && status->process_id) {
      if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status->process_id)) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5'000);
        ::CloseHandle(process);
      }
    }
    (void)delete_service(service->get());
  }

 private:
  std::wstring name_;
};

// What read_registration gathers for one service: its configuration, its current status and its
// description text.
struct Registration {
  ServiceConfig config;
  ServiceStatus status;
  std::wstring description;
};

result<Registration> read_registration(const std::wstring& name) {
  ORVI_TRY(auto manager, connect_service_manager(SC_MANAGER_CONNECT));
  ORVI_TRY(auto service, open_service(manager.get(), name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  Registration registration;
  ORVI_TRY(registration.config, query_service_config(service.get()));
  ORVI_TRY(registration.status, query_service_status(service.get()));
  // The uint64 elements give the buffer 8-byte alignment for SERVICE_DESCRIPTIONW; its size in
  // bytes is 1024 * 8.
  std::vector<std::uint64_t> buffer(1024);
  DWORD needed = 0;
  // If the call fails, the description is left empty rather than failing the read.
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION,
                             reinterpret_cast<BYTE*>(buffer.data()),
                             static_cast<DWORD>(buffer.size() * 8), &needed)) {
    const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
    // lpDescription is null when no description has been set.
    if (description->lpDescription) registration.description = description->lpDescription;
  }
  return registration;
}

result<void> set_description(const std::wstring& name, const wchar_t* text) {
  ORVI_TRY(auto manager, connect_service_manager(SC_MANAGER_CONNECT));
  ORVI_TRY(auto service, open_service(manager.get(), name, SERVICE_CHANGE_CONFIG));
  // SERVICE_DESCRIPTIONW holds a non-const pointer, so the text is copied into a writable string
  // that outlives the call.
  std::wstring copy(text);
  SERVICE_DESCRIPTIONW description{copy.data()};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
    // Error::os keeps the Windows code from GetLastError.
    return Error::os(::GetLastError());
  }
  return ok();
}

// A service root in a directory of its own, the shipped executable (the test service program)
// beside a stand-in installer path in another, and a service of a name of its own whose pipe
// (a name of its own too) answers the readiness wait.
class ServiceRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    // The test service program is copied in as the shipped orvi-service.exe, which the install
    // publishes into bin.
    fs::copy_file(test_support::test_program_directory() / L"orvi-test-service.exe", shipped());
    ASSERT_TRUE(::CreateDirectoryW(root().c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(bin().c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(cores().c_str(), nullptr));
    for (const auto& directory : {root(), bin(), cores()}) {
      // root, bin and cores are each seeded with the installer directory security before the
      // install runs.
      ASSERT_TRUE(test_support::seed_security(directory, core::INSTALLER_DIRECTORY_SDDL));
    }
    // What the published executable serves once the manager runs it without arguments.
    ASSERT_TRUE(test_support::write_text_file(bin() / L"behaviour.txt", serving(pipe_)));
    ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", (parent_ / L"rules.txt").c_str());
  }
  // Clears the variable that SetUp set, so no later test inherits it.
  void TearDown() override { ::SetEnvironmentVariableW(L"STANDIN_NETSH_RULES", nullptr); }

  fs::path shipped() const { return shipped_directory_ / L"orvi-service.exe"; }
  fs::path root() const { return parent_ / L"orvi-service"; }
  fs::path bin() const { return root() / L"bin"; }
  fs::path cores() const { return root() / L"cores"; }
  // target() is where the install publishes the executable, and the path a current registration
  // must name.
  fs::path target() const { return bin() / L"orvi-service.exe"; }

  ServiceSite site() const {
    ServiceSite site{name_, name_ + L" display", root(), shipped_directory_ / L"installer.exe",
                     ReadinessTarget{pipe_, [name = name_](std::uint32_t pid) {
                                       return verify_pipe_server_identity_of(name, pid);
                                     }}};
    // Raises the readiness deadline to 20 s so that a slow service start on a loaded machine does
    // not fail the test.
    site.readiness.deadline = std::chrono::seconds(20);
    return site;
  }

  // A registration of the test service as an older installation left it.
  void register_service(const std::wstring& command, bool start) {
    auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    ASSERT_TRUE(manager) << manager.error().chain();
    ServiceDefinition definition;
    definition.name = name_;
    definition.display_name = L"an older display name";
    definition.binary_path = command;
    auto service = create_service(manager->get(), definition);
    ASSERT_TRUE(service) << service.error().chain();
    // Registrations that are not started are used by the ensure tests.
    if (!start) return;
    // The start is retried until it succeeds or reports the service already running.
    ASSERT_TRUE(test_support::eventually([&] {
      auto started = start_service(service->get());
      return started || started.error().os_code() == ERROR_SERVICE_ALREADY_RUNNING;
    }));
    ASSERT_TRUE(test_support::eventually([&] {
      const auto status = query_service_status(service->get());
      return status && status->state == ServiceRunState::Running;
    }));
  }

  // The test service from the test program directory with a behaviour file of its own.
  std::wstring older_command(std::string_view behaviour) {
    const fs::path file = older_ / L"behaviour.txt";
    EXPECT_TRUE(test_support::write_text_file(file, behaviour));
    // The program path and the behaviour file path are both quoted, so the registered command
    // passes the file as its single argument.
    return L"\"" + (test_support::test_program_directory() / L"orvi-test-service.exe").native() +
           L"\" \"" + file.native() + L"\"";
  }

  // store_ is declared first, so it is built before and destroyed after everything else. cleanup_
  // comes last, so it is destroyed first and ends the service before the temporary directories go;
  // it is also built after name_, which it copies.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory shipped_directory_;
  test_support::TempDirectory parent_;
  test_support::TempDirectory older_;
  std::wstring name_ = test_support::unique_service_name("orvi_repair_test");
  std::wstring pipe_ = unique_pipe_name();
  ServiceCleanup cleanup_{name_};
};

// binary_path is compared with the bare target path, without quotes.
void expect_registered_as_installed(const Registration& registration, const ServiceSite& site,
                                    const fs::path& target) {
  EXPECT_EQ(registration.config.service_type, static_cast<std::uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(registration.config.start_type, static_cast<std::uint32_t>(SERVICE_AUTO_START));
  EXPECT_EQ(registration.config.error_control, static_cast<std::uint32_t>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(registration.config.binary_path, target.native());
  EXPECT_EQ(registration.config.display_name, site.display_name);
  EXPECT_EQ(narrow(registration.config.account), "LocalSystem");
  EXPECT_EQ(registration.status.state, ServiceRunState::Running);
}

void expect_failure_actions_recorded(const std::wstring& name) {
  const auto actions = test_support::recorded_failure_actions(name);
  ASSERT_TRUE(actions);
  // 86400 s is one day before the failure count resets, and the three restarts follow 5, 10 and 30
  // s after a failure.
  EXPECT_EQ(actions->reset_period_seconds, 86400u);
  EXPECT_EQ(actions->restart_delays_ms, (std::vector<std::uint32_t>{5000, 10000, 30000}));
  // The flag must be recorded as true, not merely present.
  EXPECT_EQ(test_support::recorded_failure_actions_flag(name), std::optional<bool>(true));
}

TEST(registration_command, quotes_only_paths_the_parser_would_split) {
  EXPECT_EQ(registration_command(L"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe"),
            L"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe");
  // A space would split the path, so it is quoted.
  EXPECT_EQ(registration_command(L"C:\\Program Data\\bin\\orvi-service.exe"),
            L"\"C:\\Program Data\\bin\\orvi-service.exe\"");
  // "\t" in the literal is a real tab character, which splits the path too.
  EXPECT_EQ(registration_command(L"C:\\tab\there\\x.exe"), L"\"C:\\tab\there\\x.exe\"");
  // The path ends in a backslash, which would escape the closing quote, so it is doubled: the
  // result ends in two backslashes and then the quote.
  EXPECT_EQ(registration_command(L"C:\\vt\vhere\\"), L"\"C:\\vt\vhere\\\\\"");
}

TEST(registered_executable_is, strips_quotes_at_both_ends_and_compares_exactly) {
  const fs::path target = L"C:\\ProgramData\\orvi-service\\bin\\orvi-service.exe";
  EXPECT_TRUE(registered_executable_is(target.native(), target));
  EXPECT_TRUE(registered_executable_is(L"\"" + target.native() + L"\"", target));
  // More than one leading quote is stripped along with the trailing one.
  EXPECT_TRUE(registered_executable_is(L"\"\"" + target.native() + L"\"", target));
  // The comparison is case-sensitive, so an upper-case path differs.
  EXPECT_FALSE(registered_executable_is(L"C:\\PROGRAMDATA\\orvi-service\\bin\\orvi-service.exe", target));
  // Anything after the path defeats the match, even a space after the closing quote.
  EXPECT_FALSE(registered_executable_is(target.native() + L" --flag", target));
  EXPECT_FALSE(registered_executable_is(L"\"" + target.native() + L"\" ", target));
  // A value of quotes only leaves nothing to compare and never matches.
  EXPECT_FALSE(registered_executable_is(L"\"\"", target));
}

TEST(choose_repair_route, starts_only_a_stopped_current_service_that_is_to_be_ensured) {
  using enum ServiceRunState;
  // StartOnly needs Stopped with both flags true; losing either flag gives Replace.
  EXPECT_EQ(choose_repair_route(Stopped, true, true), RepairRoute::StartOnly);
  EXPECT_EQ(choose_repair_route(Stopped, true, false), RepairRoute::Replace);
  EXPECT_EQ(choose_repair_route(Stopped, false, true), RepairRoute::Replace);
  // Any state other than Stopped needs a stop first, whatever the flags.
  for (const auto state : {StartPending, StopPending, Running, ContinuePending, PausePending, Paused}) {
    EXPECT_EQ(choose_repair_route(state, true, true), RepairRoute::StopThenReplace);
    EXPECT_EQ(choose_repair_route(state, false, false), RepairRoute::StopThenReplace);
  }
}

// No registration yet: the executable is published, the service created with every value, its
// description and failure actions set, started and awaited.
TEST_F(ServiceRepair, a_machine_without_the_service_gets_it_created_and_running) {
  test_support::StderrCapture stderr_text;
  // Passes no ensure, no explicit cores and no attested digest.
  const auto outcome = install_or_repair_service_at(site(), false, {}, std::nullopt);
  const std::string warnings = stderr_text.text();
  ASSERT_TRUE(outcome) << outcome.error().chain() << "\n" << warnings;

  const auto registration = read_registration(name_);
  ASSERT_TRUE(registration) << registration.error().chain();
  expect_registered_as_installed(*registration, site(), target());
  EXPECT_EQ(registration->description, L"Orvi Tools Service helps to launch Tolm Core");
  expect_failure_actions_recorded(name_);
  // The published file has the shipped file's digest, and no staged copy is left beside it.
  EXPECT_EQ(file_digest(target()).value(), file_digest(shipped()).value());
  EXPECT_EQ(inspect_entry(staged_path_of(target())).value(), EntryKind::Missing);
  // With no explicit core, a warning about a missing bundled core goes to stderr, yet the install
  // succeeds.
  EXPECT_THAT(warnings, HasSubstr("No bundled core was found beside"));
}

// A running service: stopped, replaced, reconfigured (every changed value put back), restarted as
// a new process; its description stays as it was.
TEST_F(ServiceRepair, a_running_service_is_stopped_replaced_and_restarted) {
  // An older installation runs from the test program directory with its own behaviour file,
  // serving the same pipe.
  register_service(older_command(serving(pipe_)), true);
  ASSERT_TRUE(set_description(name_, L"kept as it was"));
  const auto before = read_registration(name_);
  ASSERT_TRUE(before) << before.error().chain();

  test_support::StderrCapture stderr_text;
  const auto outcome = install_or_repair_service_at(site(), false, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().chain() << "\n" << stderr_text.text();

  const auto after = read_registration(name_);
  ASSERT_TRUE(after) << after.error().chain();
  expect_registered_as_installed(*after, site(), target());
  // A new process id shows that the service was restarted, not merely left running.
  EXPECT_NE(after->status.process_id, before->status.process_id);
  // The description set beforehand survives, so a repair keeps a description already set.
  EXPECT_EQ(after->description, L"kept as it was");
  expect_failure_actions_recorded(name_);
  EXPECT_EQ(inspect_entry(staged_path_of(target())).value(), EntryKind::Missing);
}

// A service that never finishes stopping: the time-out text after the polls and the final query;
// nothing is replaced and nothing reconfigured.
TEST_F(ServiceRepair, a_stop_that_never_ends_replaces_nothing) {
  register_service(older_command("stop_pending_forever\n"), true);
  // This text in the target shows afterwards whether anything was replaced.
  ASSERT_TRUE(test_support::write_text_file(target(), "the installed executable"));
  auto quick = site();
  // Three stop polls keep the failure quick; the 300 ms bound below shows they are spread over
  // time rather than immediate.
  quick.stop_polls = 3;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = install_or_repair_service_at(quick, false, {}, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(), "timed out waiting for service to stop before replacement");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(test_support::read_text_file(target()), "the installed executable");
  // No recorded failure actions and the older display name show that the registration was not
  // reconfigured.
  EXPECT_FALSE(test_support::recorded_failure_actions(name_));
  const auto registration = read_registration(name_);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->config.display_name, L"an older display name");
}

// The ensure short cut, and each condition that defeats it.
class EnsureRoute : public ServiceRepair {
 protected:
  // A stopped installation as a complete earlier run left it: the target registered (in quotes),
  // the shipped executable installed, one attested core in `cores`.
  void install_current_state() {
    fs::copy_file(shipped(), target());
    core_source_ = older_ / L"quarn-pelk.exe";
    ASSERT_TRUE(test_support::write_text_file(core_source_, "core bytes"));
    fs::copy_file(core_source_, cores() / L"quarn-pelk.exe");
    // The attested core carries the digest of the source bytes, which match the copy under cores.
    attested_core_ = ExplicitCore{core_source_, L"quarn-pelk.exe", file_digest(core_source_).value()};
  }

  fs::path core_source_;
  ExplicitCore attested_core_;
};

TEST_F(EnsureRoute, a_stopped_current_service_is_only_started) {
  install_current_state();
  // Registered in quotes, which registered_executable_is strips before comparing with target().
  register_service(L"\"" + target().native() + L"\"", false);
  const auto published = file_digest(target()).value();

  test_support::StdoutCapture stdout_text;
  // Ensure with the attested core is the only route that starts the service without replacing or
  // reconfiguring anything.
  const auto outcome = install_or_repair_service_at(site(), true, {attested_core_}, std::nullopt);
  const std::string progress = stdout_text.text();
  ASSERT_TRUE(outcome) << outcome.error().chain();

  const auto registration = read_registration(name_);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->status.state, ServiceRunState::Running);
  EXPECT_EQ(registration->config.display_name, L"an older display name") << "not reconfigured";
  EXPECT_FALSE(test_support::recorded_failure_actions(name_));
  EXPECT_EQ(inspect_entry(staged_path_of(target())).value(), EntryKind::Missing);
  EXPECT_EQ(file_digest(target()).value(), published);
  // The start-only route prints nothing to stdout, not even the core lines that the replace route
  // prints.
  EXPECT_EQ(progress, "") << "no line about cores";
}

TEST_F(EnsureRoute, anything_not_current_is_replaced) {
  struct Row {
    const char* name;
    bool ensure;
    bool upper_case_registration;
    bool attest_core;
    bool with_core;
    bool remove_installed;
  };
  // Each row defeats a single condition of the short cut: no ensure, a registration differing only
  // in letter case, a core without a digest, no explicit core, or no installed executable. Each
  // row must still end in a full replacement.
  const Row rows[] = {
      {"without_ensure", false, false, true, true, false},
      {"registered_in_another_letter_case", true, true, true, true, false},
      {"core_without_digest", true, false, false, true, false},
      {"no_explicit_core", true, false, true, false, false},
      {"installed_executable_missing", true, false, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh service name, and name_ is reassigned so that site() targets it; the
    // fixture's cleanup_ still covers the first name.
    const std::wstring name = test_support::unique_service_name("orvi_ensure_test");
    ServiceCleanup cleanup(name);
    name_ = name;
    // The previous row's service process may still hold its executable for a moment.
    for (const fs::path& file : {target(), cores() / L"quarn-pelk.exe", older_ / L"quarn-pelk.exe"}) {
      ASSERT_TRUE(test_support::eventually([&] {
        return ::DeleteFileW(file.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
      }));
    }
    install_current_state();
    // The target is deleted after install_current_state, so everything else still matches the
    // current state.
    if (row.remove_installed) ::DeleteFileW(target().c_str());
    std::wstring registered = target().native();
    if (row.upper_case_registration) {
      // towupper on each character makes a registration that differs from target() only in letter
      // case.
      for (auto& c : registered) c = static_cast<wchar_t>(::towupper(c));
    }
    register_service(L"\"" + registered + L"\"", false);
    std::vector<ExplicitCore> requested;
    if (row.with_core) {
      requested.push_back(attested_core_);
      // Keeps the core but drops its digest.
      if (!row.attest_core) requested.back().sha256.reset();
    }

    test_support::StdoutCapture stdout_text;
    test_support::StderrCapture stderr_text;
    const auto outcome = install_or_repair_service_at(site(), row.ensure, requested, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().chain() << "\n" << stderr_text.text();
    const auto registration = read_registration(name);
    ASSERT_TRUE(registration);
    expect_registered_as_installed(*registration, site(), target());
    expect_failure_actions_recorded(name);
    if (row.with_core) {
      // When a core is requested, the replace route names it on stdout.
      EXPECT_THAT(stdout_text.text(), HasSubstr("quarn-pelk.exe"));
    }
    // The service is stopped and awaited so that the next row can delete its files; stop errors
    // are ignored because the service may already be stopping.
    ASSERT_TRUE(test_support::eventually([&] {
      auto manager = connect_service_manager(SC_MANAGER_CONNECT);
      auto service = open_service(manager->get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS);
      if (!service) return false;
      (void)stop_service(service->get());
      const auto status = query_service_status(service->get());
      return status && status->state == ServiceRunState::Stopped;
    }));
  }
}

// The digest the unprivileged half attested: a staged copy that differs is removed and the run
// ends before the service is touched.
TEST_F(ServiceRepair, an_executable_that_differs_from_its_attested_digest_is_refused) {
  register_service(older_command(serving(pipe_)), true);
  const auto before = read_registration(name_);
  ASSERT_TRUE(before);
  // Any digest other than the shipped file's will do, since it only has to differ.
  Sha256Digest wrong{};
  wrong[0] = 1;

  const auto outcome = install_or_repair_service_at(site(), false, {}, wrong);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(),
            fmt::format("service executable {} does not match the attested sha256; refusing to "
                        "publish it. The file may have been replaced since the digest was computed.",
                        debug_quote(narrow(shipped().native()))));
  EXPECT_EQ(inspect_entry(staged_path_of(target())).value(), EntryKind::Missing);
  EXPECT_EQ(inspect_entry(target()).value(), EntryKind::Missing);
  const auto after = read_registration(name_);
  ASSERT_TRUE(after);
  // The same process id and display name show that the service was neither stopped nor
  // reconfigured.
  EXPECT_EQ(after->status.process_id, before->status.process_id);
  EXPECT_EQ(after->config.display_name, L"an older display name");

  // The right digest is accepted wherever the executable lies.
  ASSERT_TRUE(test_support::set_default_security(L"C:\\", "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;WD)"));
  const auto attested = install_or_repair_service_at(site(), false, {}, file_digest(shipped()).value());
  ASSERT_TRUE(attested) << attested.error().chain();
}

// Without an attested digest the executable must lie where no unprivileged account can write.
TEST_F(ServiceRepair, an_unattested_executable_in_a_writable_place_is_refused_before_staging) {
  // The same writable security as above, this time with no digest.
  ASSERT_TRUE(test_support::set_default_security(L"C:\\", "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;WD)"));
  const auto outcome = install_or_repair_service_at(site(), false, {}, std::nullopt);
  ASSERT_FALSE(outcome);
  // The refusal text names the quoted path and the --service-sha256 option, and further detail
  // follows it.
  EXPECT_THAT(outcome.error().chain(),
              StartsWith(fmt::format("service executable {} sits where unprivileged accounts can "
                                     "write; pass --service-sha256 <digest> so the copy can be "
                                     "verified: ",
                                     debug_quote(narrow(shipped().native())))));
  EXPECT_EQ(inspect_entry(staged_path_of(target())).value(), EntryKind::Missing);
  // No registration exists, so the run stopped before creating the service.
  EXPECT_FALSE(read_registration(name_));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
