// The installed service end to end, in the dedicated Wine prefix that scripts/test creates afresh
// (tests/support/prepare-e2e-prefix): an installer kit as the desktop client ships it (the test
// builds of the installer and the service as orvi-service-install.exe and orvi-service.exe side
// by side), two fake cores under the approved names, and the store that the service started by
// Wine's manager reads (ORVI_FILE_SECURITY_STORE of the prefix's system environment), seeded as
// Windows shows the system drive. The registration `orvi_service` is stopped and deleted when the
// object goes, however the test ends.
//
// Tests using it run in that prefix only, one at a time (cmake: orvi_end_to_end_test).
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths/service_paths.hpp"
#include "core/platform/captured_program.hpp"
#include "core/platform/files.hpp"
#include "management/service_manager.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/temp_directory.hpp"
#include "support/test_service.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline const std::filesystem::path END_TO_END_DIRECTORY = L"C:\\orvi-e2e";
inline constexpr wchar_t END_TO_END_STORE[] = L"C:\\orvi-e2e\\store";

// Sets a variable of this process, and so of every program it starts, for a scope.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    std::wstring previous(32'768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, previous.data(), 32'768);
    if (n != 0 && n < 32'768) previous_ = previous.substr(0, n);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnvironmentVariable() {
    ::SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

// Stops `orvi_service` and deletes its registration; true when none is left.
inline bool remove_installed_service() {
  auto manager = management::connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) return false;
  auto service = management::open_installed_service(manager->get(), SERVICE_ALL_ACCESS);
  if (!service) return service.error().os_code() == ERROR_SERVICE_DOES_NOT_EXIST;
  (void)management::stop_service(service->get());
  eventually([&] {
    const auto status = management::query_service_status(service->get());
    return !status || status->state == management::ServiceRunState::Stopped;
  });
  if (const auto status = management::query_service_status(service->get());
      status && status->process_id != 0) {
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status->process_id)) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 5'000);
      ::CloseHandle(process);
    }
  }
  return static_cast<bool>(management::delete_service(service->get()));
}

class EndToEndInstallation {
 public:
  EndToEndInstallation() {
    namespace fs = std::filesystem;
    const std::wstring store = variable(FILE_SECURITY_STORE_VARIABLE);
    in_prefix_ = store == END_TO_END_STORE;
    if (!in_prefix_) return;
    // A registration left behind by an interrupted run would be repaired instead of created.
    EXPECT_TRUE(remove_installed_service());
    EXPECT_TRUE(set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    for (const auto& directory : {kit(), sources(), temporary()}) {
      ::CreateDirectoryW(directory.c_str(), nullptr);
    }
    const fs::path programs = test_program_directory();
    copy(programs / L"orvi-service-install-test.exe", installer());
    copy(programs / L"orvi-service-test.exe", kit_service());
    for (const wchar_t* name : {L"quarn-pelk.exe", L"quarn-pelk-alpha.exe"}) {
      copy(programs / L"orvi-fake-core.exe", sources() / name);
    }
    clear_records();
    wait_until_services_start();
  }
  ~EndToEndInstallation() {
    if (in_prefix_) {
      EXPECT_TRUE(remove_installed_service());
    }
  }
  EndToEndInstallation(const EndToEndInstallation&) = delete;
  EndToEndInstallation& operator=(const EndToEndInstallation&) = delete;

  // False outside the dedicated prefix: the test must not go on there.
  bool in_prefix() const { return in_prefix_; }

  std::filesystem::path kit() const { return END_TO_END_DIRECTORY / L"kit"; }
  std::filesystem::path installer() const { return kit() / L"orvi-service-install.exe"; }
  std::filesystem::path kit_service() const { return kit() / L"orvi-service.exe"; }
  std::filesystem::path sources() const { return END_TO_END_DIRECTORY / L"sources"; }
  std::filesystem::path core_source(const wchar_t* name) const { return sources() / name; }
  std::filesystem::path temporary() const { return END_TO_END_DIRECTORY / L"temp"; }
  std::filesystem::path powershell_record_file() const { return END_TO_END_DIRECTORY / L"powershell.txt"; }
  std::filesystem::path elevated_output_file() const { return END_TO_END_DIRECTORY / L"elevated.txt"; }
  std::filesystem::path firewall_rules_file() const { return END_TO_END_DIRECTORY / L"rules.txt"; }
  std::filesystem::path root() const { return L"C:\\ProgramData\\orvi-service"; }

  // The installer of the kit with `arguments`, its output collected.
  core::platform::CapturedRun run_installer(const std::vector<std::wstring>& arguments) const {
    auto run = core::platform::run_captured_program(installer().native(), arguments);
    EXPECT_TRUE(run) << run.error().chain();
    return run ? std::move(*run) : core::platform::CapturedRun{0xFFFFFFFFu, "", ""};
  }

  // The client's preparation run for both fake cores, `extra` options first.
  core::platform::CapturedRun prepare(std::vector<std::wstring> extra = {}) const {
    std::vector<std::wstring> arguments{L"--prepare-install"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (const wchar_t* name : {L"quarn-pelk.exe", L"quarn-pelk-alpha.exe"}) {
      arguments.insert(arguments.end(), {L"--core", name, core_source(name).native()});
    }
    return run_installer(arguments);
  }

  std::string powershell_record() const { return text_or_empty(powershell_record_file()); }
  std::string elevated_output() const { return text_or_empty(elevated_output_file()); }
  void clear_records() const {
    ::DeleteFileW(powershell_record_file().c_str());
    ::DeleteFileW(elevated_output_file().c_str());
  }

 private:
  static std::wstring variable(const wchar_t* name) {
    std::wstring value(32'768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), 32'768);
    return n == 0 || n >= 32'768 ? std::wstring() : value.substr(0, n);
  }
  static void copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    EXPECT_TRUE(::CopyFileW(from.c_str(), to.c_str(), FALSE)) << core::platform::path_text(to);
  }
  static std::string text_or_empty(const std::filesystem::path& file) {
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
    return read_text_file(file);
  }
  // StartServiceW fails with 1055 for a few seconds after the prefix has booted: a test service
  // that starts shows that the manager is ready.
  static void wait_until_services_start() {
    auto manager = management::connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    ASSERT_TRUE(manager) << manager.error().chain();
    TestService probe("");
    ASSERT_TRUE(probe.create(manager->get()));
    ASSERT_TRUE(probe.start_and_wait_running());
  }

  bool in_prefix_ = false;
  ScopedEnvironmentVariable temp_{L"TMP", temporary().native()};
  ScopedEnvironmentVariable record_{L"STANDIN_POWERSHELL_RECORD", powershell_record_file().native()};
  ScopedEnvironmentVariable output_{L"STANDIN_POWERSHELL_OUTPUT", elevated_output_file().native()};
  ScopedEnvironmentVariable rules_{L"STANDIN_NETSH_RULES", firewall_rules_file().native()};
};

}  // namespace tolm_quarn_service_ipc::test_support
