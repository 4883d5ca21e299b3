// The machine-wide core execution lock. At most one core runs on the machine, whether the service
// or the client's own launcher ("Sidecar") starts it, and both take this lock first. It has two
// layers: the named mutex, which is the lock proper, and an exclusive whole-file lock on a
// coordination file in the Windows Temp directory, kept for launchers that know only the file.
//
// A Windows mutex belongs to the thread that waited on it, so every acquisition starts a thread
// of its own ("core-execution-lock") that takes both layers, reports, and holds them until the
// last copy of the guard is dropped; it is independent of the threads of the async runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::wstring_view CORE_EXECUTION_MUTEX_NAME =
    L"Global\\orvi-service.core-execution";
inline constexpr std::wstring_view COORDINATION_LOCK_FILE_NAME =
    L"orvi-service.core-execution.lock";

// What the owner thread reports, once, after trying both layers.
enum class ExecutionLockReport : std::uint8_t {
  HeldWithoutLegacy = 0,  // mutex owned; no right to create the coordination file, which is absent
  Held = 1,               // mutex owned and the whole coordination file locked
  Busy = 2,               // another thread or process holds a layer; nothing is held
};

// The held lock. Copies share one acquisition (the start, the manager and the watchdog of a core
// each keep one); when the last copy is dropped the owner thread releases both layers, and that
// drop returns only after the release. Copies may live on any threads; each copy is used by one
// thread at a time. Never drop the last copy on the lock's own owner thread (it cannot happen:
// that thread runs no caller code).
class CoreExecutionLock {
 public:
  struct Holder;  // the release channel and the owner thread's handle
  explicit CoreExecutionLock(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}

  // True when the coordination file is locked too (report Held).
  bool legacy_held() const;

 private:
  std::shared_ptr<Holder> holder_;
};

struct ExecutionLockBusy {};
using ExecutionLockAttempt = std::variant<CoreExecutionLock, ExecutionLockBusy>;

// `<Windows directory>\Temp\orvi-service.core-execution.lock`.
result<std::filesystem::path> coordination_lock_path();

// Starts an owner thread for the machine-wide mutex and the given coordination file, and blocks
// until it has reported (neither layer is waited for, so the report comes at once).
result<ExecutionLockAttempt> start_execution_lock_owner(
    const std::filesystem::path& coordination_path);

// Takes the lock before a core is started: fails when the lock is busy ("another Service or
// Sidecar owns core execution"), when only the mutex could be taken while a service that knows
// only the file is registered, or when a core process is already running. The lock is held only
// on success; every failure leaves both layers free.
result<CoreExecutionLock> acquire_core_execution_lock();

// Whether another holder has the lock (true = busy). Never keeps the lock; no service check and
// no process scan.
result<bool> probe_core_execution_lock();

// Refuses while a process whose executable file name is a core's (any ASCII case) runs; with
// `include_service_executable`, also while `orvi-service.exe` runs.
result<void> ensure_no_running_core(bool include_service_executable);

// The same steps with the machine-wide names as parameters, so that tests can run beside each
// other. The functions above always use the fixed names.
struct ExecutionLockSite {
  std::wstring mutex_name;
  std::filesystem::path coordination_path;
  // Services that know only the coordination file: checked when the file could not be locked.
  std::vector<std::wstring> legacy_services;
};
result<ExecutionLockAttempt> start_execution_lock_owner(
    const std::wstring& mutex_name, const std::filesystem::path& coordination_path);
result<CoreExecutionLock> acquire_core_execution_lock(const ExecutionLockSite& site);
result<bool> probe_core_execution_lock(const ExecutionLockSite& site);
// Refuses while one of `services` is registered with the service control manager.
result<void> ensure_no_legacy_only_service(std::span<const std::wstring> services);

}  // namespace tolm_quarn_service_ipc::core
