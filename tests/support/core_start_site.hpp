// One service root for a whole test program that starts cores through the shipped entry points:
// the root is set before the first resolution (so every later resolution of this process gives
// it), the file-security emulation is on for the program's life, and the fake core is installed
// as the approved quarn-pelk.exe in `cores`, with a client copy that the configurations name.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/installation.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "core/records.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

class CoreStartSite {
 public:
  // Built on first use; lives until the program ends.
  static CoreStartSite& instance() {
    static CoreStartSite site;
    return site;
  }

  std::filesystem::path root() const { return sandbox_ / L"orvi-service"; }
  core::paths::ServicePaths paths() const { return core::paths::service_paths_for(root()); }
  std::filesystem::path cores() const { return core::cores_directory(paths()); }
  std::filesystem::path client_core() const { return sandbox_ / L"client" / L"quarn-pelk.exe"; }
  std::filesystem::path approved_core() const { return cores() / L"quarn-pelk.exe"; }
  std::filesystem::path logs() const { return sandbox_ / L"logs"; }
  const std::filesystem::path& sandbox() const { return sandbox_.path(); }

  // (Re)installs the approved core and the client's copy of it. Copies keep the last-write time,
  // so the client copy matches the approved one.
  bool install_core() const {
    const std::filesystem::path fake = test_program_directory() / L"orvi-fake-core.exe";
    for (const auto& copy : {approved_core(), client_core()}) {
      ::CreateDirectoryW(copy.parent_path().c_str(), nullptr);
      if (!::CopyFileW(fake.c_str(), copy.c_str(), FALSE)) return false;
    }
    return true;
  }
  bool remove_approved_core() const { return ::DeleteFileW(approved_core().c_str()) != FALSE; }

  // A configuration of its own (directory, control pipe) naming the client's core, with the fake
  // core's script written as its config.yaml.
  core::TolmConfig config(std::string_view script) const {
    const int n = counter_.fetch_add(1);
    const std::filesystem::path dir = sandbox_ / (L"run-" + std::to_wstring(n));
    ::CreateDirectoryW(dir.c_str(), nullptr);
    write_text_file(dir / L"config.yaml", script);
    core::TolmConfig config;
    config.core_config.core_path = core::platform::path_text(client_core());
    config.core_config.core_ipc_path =
        fmt::format("\\\\.\\pipe\\orvi-test-start-{}-{}", ::GetCurrentProcessId(), n);
    config.core_config.config_dir = core::platform::path_text(dir);
    config.core_config.config_path = core::platform::path_text(dir / L"config.yaml");
    config.log_config = core::WriterConfig{core::platform::path_text(logs()), 1 << 20, 3};
    return config;
  }

 private:
  CoreStartSite() {
    EXPECT_TRUE(set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    ::CreateDirectoryW(root().c_str(), nullptr);
    ::CreateDirectoryW((sandbox_ / L"client").c_str(), nullptr);
    ::CreateDirectoryW(logs().c_str(), nullptr);
    const core::paths::KnownFolderOutcome program_data{S_OK, sandbox_.path().native()};
    const auto resolved =
        core::paths::resolve_service_paths_from(program_data, core::paths::SERVICE_NAME);
    EXPECT_TRUE(resolved && resolved->root == root())
        << "the program's service root was resolved before the site was built";
    EXPECT_TRUE(install_core());
  }

  ScopedFileSecurityStore store_;
  TempDirectory sandbox_;
  mutable std::atomic<int> counter_{0};
};

// The new child process of this process that is not in `known`; none after 10 s.
inline std::optional<DWORD> new_child(const std::vector<DWORD>& known) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const DWORD child : children_of(::GetCurrentProcessId())) {
      if (std::find(known.begin(), known.end(), child) == known.end()) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Whether process `pid` still runs.
inline bool process_running(DWORD pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace tolm_quarn_service_ipc::test_support
