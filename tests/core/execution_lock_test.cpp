/*
 * Tests the core execution lock, which holds two layers: a named mutex and an exclusive lock on a
 * coordination file. Each fixture test gets a unique mutex name and file in a temp directory of
 * its own. acquire_core_execution_lock takes both layers, and copies of the result share one
 * acquisition until the last copy is dropped. probe_core_execution_lock only reports whether the
 * lock is busy. The layers are checked from outside: mutex_state opens the mutex on another
 * thread, and file_lockable tries a whole-file lock. The cross-process, process-scan and
 * service-registry cases run the execution_lock_holder.exe helper as a child or install it as a
 * service.
 */
#include "core/execution_lock.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "support/child_process.hpp"
#include "support/file_security_emulation.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using platform::narrow;
using platform::unique_handle;
using platform::unique_hfile;
using platform::unique_schandle;
using test_support::ChildProcess;
using test_support::program_directory;

// This is the expected chain text whenever someone else holds either layer: another thread,
// another process, or a launcher that holds only the file.
const std::string busy_message = "another Service or Sidecar owns core execution";

std::wstring holder_program() { return program_directory() + L"\\execution_lock_holder.exe"; }

// Runs `f` on a thread of its own: a mutex is owned per thread, so the test thread's view of it
// must not be the view of a thread that may own it.
template <class F>
auto on_other_thread(F f) {
  // An async launch always runs on a new thread, and get() waits for it and rethrows anything it
  // threw.
  return std::async(std::launch::async, std::move(f)).get();
}

enum class MutexState { Gone, Free, Owned, Abandoned };

// How another thread finds the mutex. Gone means no handle to it is left anywhere.
MutexState mutex_state(const std::wstring& name) {
  return on_other_thread([&] {
    // Opening fails once every handle is closed, because the named object is then destroyed; that
    // state is reported as Gone.
    unique_handle m(::OpenMutexW(SYNCHRONIZE | MUTANT_QUERY_STATE, FALSE, name.c_str()));
    if (!m) return MutexState::Gone;
    // A zero-timeout wait takes a free or abandoned mutex, so it is released again to leave the
    // state unchanged. Any other result, such as a timeout, counts as Owned.
    switch (::WaitForSingleObject(m.get(), 0)) {
      case WAIT_OBJECT_0: ::ReleaseMutex(m.get()); return MutexState::Free;
      case WAIT_ABANDONED: ::ReleaseMutex(m.get()); return MutexState::Abandoned;
      default: return MutexState::Owned;
    }
  });
}

// A launcher that knows only the file: opens it and locks the whole range.
unique_hfile lock_whole_file(const fs::path& path) {
  // OPEN_ALWAYS creates a missing file. The share flags let the lock code open the same file
  // alongside this handle.
  unique_hfile f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, 0, nullptr));
  if (!f) return f;
  OVERLAPPED whole{};
  // Offset 0 with a MAXDWORD:MAXDWORD length covers the whole range. Fail-immediately makes a held
  // lock fail at once, and the handle is then dropped so the caller gets an empty handle.
  if (!::LockFileEx(f.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    f.reset();
  }
  return f;
}

bool file_lockable(const fs::path& path) {
  // A missing file counts as lockable. Checking first also keeps lock_whole_file from creating the
  // file.
  if (!fs::exists(path)) return true;
  return static_cast<bool>(lock_whole_file(path));
}

class execution_lock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID plus a static counter keeps names apart between tests in this run and between
    // test processes running at the same time.
    static std::atomic<int> counter{0};
    const std::wstring unique =
        std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    dir_ = fs::temp_directory_path() / (L"orvi-execution-lock-" + unique);
    fs::create_directories(dir_);
    site_.mutex_name = L"Global\\orvi-test.core-execution-" + unique;
    site_.coordination_path = dir_ / L"orvi-service.core-execution.lock";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }

  // Both layers free, and no handle of the mutex left anywhere.
  void expect_all_released() {
    EXPECT_EQ(mutex_state(site_.mutex_name), MutexState::Gone);
    EXPECT_TRUE(file_lockable(site_.coordination_path));
  }

  result<CoreExecutionLock> acquire_elsewhere() {
    return on_other_thread([&] { return acquire_core_execution_lock(site_); });
  }

  // Provides the emulated file-security layer through which the coordination file is created with
  // its descriptor.
  test_support::ScopedFileSecurityStore store_;
  fs::path dir_;
  ExecutionLockSite site_;
};

TEST_F(execution_lock, holds_both_layers_until_the_last_copy_is_dropped) {
  std::optional<CoreExecutionLock> lock;
  {
    auto acquired = acquire_core_execution_lock(site_);
    ASSERT_TRUE(acquired) << acquired.error().chain();
    // The lock is copied out, so `acquired` can go out of scope while the lock stays held through
    // the copy.
    lock.emplace(*acquired);
  }
  EXPECT_TRUE(lock->legacy_held());
  EXPECT_TRUE(fs::is_regular_file(site_.coordination_path));
  EXPECT_EQ(mutex_state(site_.mutex_name), MutexState::Owned);
  EXPECT_FALSE(file_lockable(site_.coordination_path));

  // Another thread of this process is refused as another process would be.
  auto second = acquire_elsewhere();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), busy_message);
  // The probe succeeds without taking anything and returns true for busy.
  auto probe = probe_core_execution_lock(site_);
  ASSERT_TRUE(probe) << probe.error().chain();
  EXPECT_TRUE(*probe);

  // The start, the manager and the watchdog share one acquisition.
  std::optional<CoreExecutionLock> copy = *lock;
  lock.reset();
  // Dropping one copy keeps the mutex owned; only dropping the last copy releases both layers and
  // closes every mutex handle.
  EXPECT_EQ(mutex_state(site_.mutex_name), MutexState::Owned);
  copy.reset();
  expect_all_released();
  // The owning thread could wait on a Windows mutex again and succeed, so retrying from another
  // thread shows the release really happened.
  auto again = acquire_elsewhere();
  EXPECT_TRUE(again) << again.error().chain();
}

TEST_F(execution_lock, mutex_keeps_its_descriptor) {
  auto lock = acquire_core_execution_lock(site_);
  ASSERT_TRUE(lock) << lock.error().chain();
  unique_handle m(::OpenMutexW(READ_CONTROL, FALSE, site_.mutex_name.c_str()));
  ASSERT_TRUE(m);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(m.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  // GetSecurityInfo allocates the descriptor with LocalAlloc, so it is handed to a holder that
  // frees it with LocalFree.
  platform::unique_local_ptr<void> sd_owner(sd);
  platform::unique_local_ptr<wchar_t> text;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, text.put(), nullptr));
  // The whole DACL text must match exactly, protected flag included.
  EXPECT_EQ(narrow(text.get()), "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;RC;;;OW)(A;;0x100001;;;AU)");
}

// The file is created with its descriptor through the file-security layer (which the tests
// emulate), and an existing file keeps the descriptor it has.
TEST_F(execution_lock, coordination_file_is_created_with_its_descriptor) {
  {
    auto lock = acquire_core_execution_lock(site_);
    ASSERT_TRUE(lock) << lock.error().chain();
  }
  const std::string created = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;GR;;;AU)";
  auto security = test_support::security_sddl(site_.coordination_path);
  ASSERT_TRUE(security) << security.error().chain();
  // The expected DACL is searched for as part of the text read back.
  EXPECT_NE(security->find(created), std::string::npos) << *security;

  // After the file is reseeded with a different descriptor, acquiring again leaves it as it is, so
  // the creation descriptor no longer appears.
  ASSERT_TRUE(test_support::seed_security(site_.coordination_path, test_support::TRUSTED_DIRECTORY));
  auto again = acquire_core_execution_lock(site_);
  ASSERT_TRUE(again) << again.error().chain();
  auto kept = test_support::security_sddl(site_.coordination_path);
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(kept->find(created), std::string::npos) << *kept;
}

TEST_F(execution_lock, is_exclusive_across_processes) {
  // The helper takes a mode followed by the mutex name and the file path. In "hold" mode it prints
  // "held 1", keeps the lock until its stdin closes, and then exits with 0.
  const std::vector<std::wstring> args = {L"hold", site_.mutex_name,
                                          site_.coordination_path.native()};
  ChildProcess holder;
  ASSERT_TRUE(holder.start(holder_program(), args));
  ASSERT_EQ(holder.read_line(), "held 1");

  auto refused = acquire_core_execution_lock(site_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), busy_message);
  auto probe = probe_core_execution_lock(site_);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(*probe);

  holder.close_stdin();
  ASSERT_EQ(holder.wait(), 0u);
  auto lock = acquire_core_execution_lock(site_);
  ASSERT_TRUE(lock) << lock.error().chain();

  // And the other way round: while this process holds it, another one finds it busy.
  ChildProcess contender;
  ASSERT_TRUE(contender.start(holder_program(), args));
  // While this process holds the lock, the helper prints "busy" and still exits with 0.
  EXPECT_EQ(contender.read_line(), "busy");
  EXPECT_EQ(contender.wait(), 0u);
}

TEST_F(execution_lock, abandoned_mutex_is_taken_over) {
  // Keep a handle so that the mutex outlives its dead holder and is found abandoned.
  ChildProcess holder;
  ASSERT_TRUE(holder.start(holder_program(), {L"abandon", site_.mutex_name,
                                              site_.coordination_path.native()}));
  ASSERT_EQ(holder.read_line(), "held 1");
  unique_handle keep(::OpenMutexW(SYNCHRONIZE, FALSE, site_.mutex_name.c_str()));
  ASSERT_TRUE(keep);
  holder.close_stdin();
  // In "abandon" mode the helper exits with code 3 while it still owns the mutex, so the handle
  // kept here finds the mutex abandoned.
  ASSERT_EQ(holder.wait(), 3u);

  auto lock = acquire_core_execution_lock(site_);
  ASSERT_TRUE(lock) << lock.error().chain();
  // An abandoned mutex counts as acquired, not as busy.
  EXPECT_TRUE(lock->legacy_held());
}

TEST_F(execution_lock, file_only_holder_makes_it_busy_and_the_mutex_is_let_go) {
  unique_hfile launcher = lock_whole_file(site_.coordination_path);
  ASSERT_TRUE(launcher);

  auto refused = acquire_core_execution_lock(site_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), busy_message);
  // The mutex is free, yet acquisition still fails as busy on the file layer and closes its own
  // mutex handle, so the name is Gone.
  EXPECT_EQ(mutex_state(site_.mutex_name), MutexState::Gone);

  launcher.reset();
  auto lock = acquire_core_execution_lock(site_);
  EXPECT_TRUE(lock) << lock.error().chain();
}

TEST_F(execution_lock, acquisition_errors_leave_nothing_held) {
  struct error_case {
    const char* name;
    std::function<void(ExecutionLockSite&)> arrange;
    std::function<std::string(const ExecutionLockSite&)> message;
    std::uint32_t os_code;
  };
  // Each case changes a copy of the site, and builds its expected message from that changed site,
  // so the path in the text matches.
  const error_case cases[] = {
      // Opened without backup semantics, a directory fails at the open itself.
      {"directory_at_the_path",
       [](ExecutionLockSite& s) { fs::create_directory(s.coordination_path); },
       [](const ExecutionLockSite& s) {
         return "could not open or create legacy core execution lock " +
                narrow(s.coordination_path.native());
       },
       ERROR_ACCESS_DENIED},
      {"missing_directory",
       [](ExecutionLockSite& s) {
         // The parent directory does not exist, so creating the file fails with
         // ERROR_PATH_NOT_FOUND.
         s.coordination_path = s.coordination_path.parent_path() / L"none" / L"x.lock";
       },
       [](const ExecutionLockSite& s) {
         return "could not open or create legacy core execution lock " +
                narrow(s.coordination_path.native());
       },
       ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionLockSite site = site_;
    c.arrange(site);
    auto lock = acquire_core_execution_lock(site);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.message(site));
    EXPECT_EQ(lock.error().os_code(), c.os_code);
    // The mutex is Gone after a file failure, which shows that a failing acquisition lets go of a
    // mutex it had already taken.
    EXPECT_EQ(mutex_state(site.mutex_name), MutexState::Gone);
    auto probe = probe_core_execution_lock(site);
    ASSERT_FALSE(probe);  // a probe reports the error, not busy
    EXPECT_EQ(probe.error().message(), c.message(site));
  }

  // A name taken by another kind of object: refused before the file is touched.
  ExecutionLockSite site = site_;
  site.coordination_path = dir_ / L"untouched.lock";
  // An event under the mutex name makes the mutex open fail. The file not existing afterwards
  // shows that the mutex is tried before the file.
  unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, site.mutex_name.c_str()));
  ASSERT_TRUE(event);
  auto lock = acquire_core_execution_lock(site);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "could not open core execution mutex " + narrow(site.mutex_name));
  EXPECT_TRUE(lock.error().os_code().has_value());
  EXPECT_FALSE(fs::exists(site.coordination_path));
}

// The process scan sees every process of the prefix: this test program holds the core_processes
// lock, as must every test that runs a process under a core's or the service's file name.
TEST_F(execution_lock, a_running_core_refuses_acquisition_and_frees_the_lock) {
  // The helper is copied under a core file name, so the scan counts it as a running core.
  const fs::path core = dir_ / L"QUARN-PELK.exe";
  fs::copy_file(holder_program(), core);
  ChildProcess running;
  ASSERT_TRUE(running.start(core.native(), {L"idle"}));
  ASSERT_EQ(running.read_line(), "ready");

  auto lock = acquire_core_execution_lock(site_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().chain(),
            fmt::format("process QUARN-PELK.exe (PID {}) is still running; refusing a second core",
                        running.pid()));
  // A refusal by the scan also leaves both layers released.
  expect_all_released();

  running.close_stdin();
  ASSERT_EQ(running.wait(), 0u);
  auto after = acquire_core_execution_lock(site_);
  EXPECT_TRUE(after) << after.error().chain();
}

// file_name is the name the helper runs under, include_service_executable is passed to
// ensure_no_running_core, and refused is the expected outcome.
struct scan_case {
  const char* name;
  const wchar_t* file_name;
  bool include_service_executable;
  bool refused;
};

class running_process_scan : public execution_lock,
                             public ::testing::WithParamInterface<scan_case> {};

TEST_P(running_process_scan, matches_core_names_in_any_ascii_case) {
  const auto& c = GetParam();
  // No matching process may run before the case starts, so any refusal comes from this child
  // alone.
  ASSERT_TRUE(ensure_no_running_core(false));
  const fs::path program = dir_ / c.file_name;
  fs::copy_file(holder_program(), program);
  ChildProcess running;
  ASSERT_TRUE(running.start(program.native(), {L"idle"}));
  ASSERT_EQ(running.read_line(), "ready");

  auto scan = ensure_no_running_core(c.include_service_executable);
  if (c.refused) {
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().chain(),
              fmt::format("process {} (PID {}) is still running; refusing a second core",
                          narrow(c.file_name), running.pid()));
  } else {
    EXPECT_TRUE(scan) << scan.error().chain();
  }
  running.close_stdin();
  ASSERT_EQ(running.wait(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, running_process_scan,
    ::testing::Values(scan_case{"core_upper_case", L"QUARN-PELK.exe", false, true},
                      scan_case{"alpha_mixed_case", L"Quarn-Pelk-Alpha.EXE", false, true},
                      scan_case{"service_not_scanned", L"orvi-SERVICE.exe", false, false},
                      scan_case{"service_scanned", L"orvi-SERVICE.exe", true, true},
                      scan_case{"near_miss", L"quarn-pelk-beta.exe", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(legacy_only_service, registered_name_is_refused) {
  const std::wstring registered = L"orvi_lock_test_" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring absent = registered + L"_absent";
  // Creating a service needs create rights on the service control manager.
  unique_schandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager);
  const std::wstring binary = L"\"" + holder_program() + L"\" idle";
  unique_schandle service(::CreateServiceW(
      manager.get(), registered.c_str(), registered.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, binary.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service) << ::GetLastError();
  // This guard is declared after `service`, so it is destroyed first and DeleteService still gets
  // an open handle, even when an assertion returns early.
  struct Unregister {
    SC_HANDLE s;
    ~Unregister() { ::DeleteService(s); }
  } unregister{service.get()};

  // A list holding only unregistered names passes, but adding one registered name refuses the
  // fallback.
  EXPECT_TRUE(ensure_no_legacy_only_service(std::vector<std::wstring>{absent}));
  auto refused = ensure_no_legacy_only_service(std::vector<std::wstring>{absent, registered});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "legacy core execution lock is unavailable while service " + narrow(registered) +
                " is registered; start or upgrade the service before Sidecar fallback");
}

// The shipped names: the machine-wide mutex and the file in the Windows Temp directory.
TEST(machine_wide_execution_lock, acquire_and_probe_use_the_fixed_names) {
  test_support::ScopedFileSecurityStore store;
  wchar_t windows[MAX_PATH];
  // The returned length excludes the terminator and is used to build the expected path.
  const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
  auto path = coordination_lock_path();
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(path->native(), std::wstring(windows, n) + L"\\Temp\\orvi-service.core-execution.lock");

  // Nothing else on the machine may hold the fixed lock, or the probe would report busy here.
  auto idle = probe_core_execution_lock();
  ASSERT_TRUE(idle) << idle.error().chain();
  EXPECT_FALSE(*idle);
  {
    auto lock = acquire_core_execution_lock();
    ASSERT_TRUE(lock) << lock.error().chain();
    EXPECT_TRUE(lock->legacy_held());
    EXPECT_EQ(mutex_state(std::wstring(CORE_EXECUTION_MUTEX_NAME)), MutexState::Owned);
    // The probe runs on another thread because this thread owns the mutex, and a wait on that
    // thread would succeed.
    auto busy = on_other_thread([] { return probe_core_execution_lock(); });
    ASSERT_TRUE(busy);
    EXPECT_TRUE(*busy);
  }
  // Leaving the block drops the only copy, so every handle is closed and the name disappears.
  EXPECT_EQ(mutex_state(std::wstring(CORE_EXECUTION_MUTEX_NAME)), MutexState::Gone);
  auto after = probe_core_execution_lock();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
