// The core supervisor under test, as the service runs it: one service root per test program, set
// before the first resolution, with the fake core installed as the approved quarn-pelk.exe, a
// client copy that the configuration names, a secured `runtime` directory and a core log
// directory; one event loop for the program's life; and a start that puts the fake core under a
// watchdog on CORE_MANAGER() through the real spawn, securing, record and start_watchdog.
//
// CORE_MANAGER() is never destroyed, and a TrackedCore must not outlive the loop of its child:
// every test ends with the manager idle (stop_idle()).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/core_spawn.hpp"
#include "core/execution_lock.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/sddl.hpp"
#include "core/watchdog.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

class SupervisorSandbox {
 public:
  SupervisorSandbox() {
    namespace fs = std::filesystem;
    using core::platform::path_text;
    EXPECT_TRUE(set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    for (const fs::path& dir : {root(), cores(), client(), logs()}) {
      EXPECT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr)) << path_text(dir);
    }
    const fs::path fake_core = test_program_directory() / L"orvi-fake-core.exe";
    // Copies keep the last-write time, so the client copy matches the approved one.
    for (const fs::path& copy : {approved_core(), client() / L"quarn-pelk.exe"}) {
      EXPECT_TRUE(::CopyFileW(fake_core.c_str(), copy.c_str(), TRUE)) << path_text(copy);
    }
    const auto resolved = core::paths::resolve_service_paths_from(
        core::paths::KnownFolderOutcome{S_OK, sandbox_.path().wstring()}, L"orvi-service");
    EXPECT_TRUE(resolved) << fmt::format("{:#}", resolved.error());
    const auto secured = core::paths::ensure_private_service_directory(
        paths().runtime_dir, core::PRIVATE_DIRECTORY_SDDL, {.migrate_owner = true});
    EXPECT_TRUE(secured) << fmt::format("{:#}", secured.error());
  }

  std::filesystem::path root() const { return sandbox_ / L"orvi-service"; }
  core::paths::ServicePaths paths() const { return core::paths::service_paths_for(root()); }
  std::filesystem::path cores() const { return core::cores_directory(paths()); }
  std::filesystem::path approved_core() const { return cores() / L"quarn-pelk.exe"; }
  std::filesystem::path client() const { return sandbox_ / L"client"; }
  std::filesystem::path logs() const { return sandbox_ / L"logs"; }
  std::filesystem::path script_path() const { return sandbox_ / L"config.yaml"; }
  std::filesystem::path record_path() const { return paths().core_record_file; }

  // What the fake core started from now on does (see tests/support/fake_core.cpp).
  void script(std::string_view text) const { EXPECT_TRUE(write_text_file(script_path(), text)); }

  // A configuration with a control pipe of its own.
  core::TolmConfig config() const {
    static std::atomic<int> counter{0};
    core::TolmConfig config;
    config.core_config.core_path = core::platform::path_text(client() / L"quarn-pelk.exe");
    config.core_config.core_ipc_path = fmt::format(
        "\\\\.\\pipe\\orvi-test-supervised-{}-{}", ::GetCurrentProcessId(), counter.fetch_add(1));
    config.core_config.config_dir = core::platform::path_text(sandbox_.path());
    config.core_config.config_path = core::platform::path_text(script_path());
    config.log_config = core::WriterConfig{core::platform::path_text(logs()), 1 << 20, 3};
    return config;
  }

 private:
  ScopedFileSecurityStore store_;
  TempDirectory sandbox_;
};

// The process-wide sandbox and loop of a supervisor test program; made on first use, kept for
// the program's life.
inline SupervisorSandbox& supervisor_sandbox() {
  static SupervisorSandbox* sandbox = new SupervisorSandbox();
  return *sandbox;
}
inline ServiceLoop& supervisor_loop() {
  static ServiceLoop* loop = new ServiceLoop();
  return *loop;
}

template <class T>
T on_loop(boost::asio::awaitable<T> operation) {
  return supervisor_loop().run(std::move(operation));
}

// Acquires the core execution lock, spawns the fake core for `config`, secures its pipe, records
// it and puts it under a watchdog with `policy`, filling the manager as a start does. Gives the
// core's process id.
inline boost::asio::awaitable<result<std::uint32_t>> start_supervised_core(
    core::TolmConfig config, core::RestartPolicy policy) {
  using namespace core;
  const std::string owner = current_user_sid();
  // A descendant left by an earlier test may still carry a core's file name for a moment.
  std::optional<result<CoreExecutionLock>> acquired;
  for (int i = 0; i < 100; ++i) {
    acquired.emplace(acquire_core_execution_lock());
    if (*acquired) break;
    ::Sleep(100);
  }
  if (!*acquired) co_return std::move(*acquired).error();
  auto lease = std::make_shared<CoreExecutionLock>(std::move(**acquired));

  auto guard = co_await CORE_MANAGER()->lock();
  CoreManager& manager = *guard;
  auto spawned = co_await spawn_core(config.core_config.core_path,
                                     core_arguments(config.core_config), config.log_config, owner);
  if (!spawned) co_return std::move(spawned).error();
  TrackedCore core = std::move(*spawned);
  const auto pid = core.child->id();
  auto secured = co_await wait_and_secure_core_ipc(config.core_config.core_ipc_path, owner, core);
  if (!secured) co_return std::move(secured).error();
  auto recorded = co_await record_core_runtime(pid, config, "after start");
  if (!recorded) co_return std::move(recorded).error();
  {
    auto instant = co_await manager.core_start_instant->lock();
    *instant = std::chrono::steady_clock::now();
  }
  manager.core_started_at->store(unix_now_secs());
  manager.core_pid->store(*pid);
  {
    auto running = co_await manager.running_config.lock();
    *running = config;
  }
  co_await core::detail::start_watchdog(manager, std::move(core), config, owner, lease, policy);
  set_core_health(ServiceState::Running);
  {
    auto stored = co_await manager.execution_lease.lock();
    *stored = std::move(lease);
  }
  co_return *pid;
}

inline boost::asio::awaitable<result<void>> stop_core_now() {
  auto guard = co_await core::CORE_MANAGER()->lock();
  co_return co_await guard->stop_core();
}

// Stops whatever a test left on the manager, so the next begins idle.
inline void stop_idle() {
  const auto stopped = on_loop(stop_core_now());
  EXPECT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
}

// The messages of the manager's events, "LEVEL message", in order.
inline std::vector<std::string> manager_lines(const log::Capture& log) {
  std::vector<std::string> lines;
  for (const auto& event : log.events()) {
    if (event.target != core::manager_log_target) continue;
    const char* level = event.level == log::Level::Info   ? "INFO"
                        : event.level == log::Level::Warn ? "WARN"
                        : event.level == log::Level::Error ? "ERROR"
                                                           : "TRACE";
    lines.push_back(fmt::format("{} {}", level, event.message));
  }
  return lines;
}

inline bool has_line(const log::Capture& log, std::string_view line) {
  for (const auto& l : manager_lines(log)) {
    if (l == line) return true;
  }
  return false;
}

// A process opened to watch its end, whoever else holds it.
class WatchedProcess {
 public:
  explicit WatchedProcess(DWORD pid)
      : handle_(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  bool valid() const { return static_cast<bool>(handle_); }
  // The exit code once the process has ended within `ms`, else none.
  std::optional<DWORD> exit_code(DWORD ms = 20'000) const {
    if (::WaitForSingleObject(handle_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(handle_.get(), &code);
    return code;
  }
  bool running() const { return ::WaitForSingleObject(handle_.get(), 0) == WAIT_TIMEOUT; }

 private:
  core::platform::unique_handle handle_;
};

}  // namespace tolm_quarn_service_ipc::test_support
