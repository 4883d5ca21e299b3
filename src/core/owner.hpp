// The service owner lock: at most one process of the service acts as the service on a machine.
// The holder keeps a whole-file byte-range lock on `orvi-service.owner.lock` in the runtime
// directory for its whole run and publishes its process id there and in `orvi-service.pid`, and
// its process identity in `orvi-service.owner.json`. A process that finds the lock held asks the
// holder over the service pipe (GET /magic) whether it still answers; if it does, the newcomer
// ends quietly, and if it does not, the holder is terminated as stale and the lock taken over.
// The identity file keeps a takeover from terminating an unrelated process that got the holder's
// id after the holder ended.
//
// The installer's and the uninstaller's stale-owner maintenance lock the same file the same way
// (whole file, LockFile); keep its name, range and sharing.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/process.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::wstring_view OWNER_IDENTITY_FILE_NAME = L"orvi-service.owner.json";

// How long a holder that runs as recorded but does not answer yet may take to finish starting
// (reconciliation and the restore of the core come before its pipe), counted from the first probe.
inline constexpr std::chrono::seconds OWNER_STARTUP_ALLOWANCE{30};

// The holder's identity, pretty JSON in `orvi-service.owner.json`.
struct OwnerProcessRecord {
  std::uint32_t pid = 0;
  ProcessIdentity identity;

  friend bool operator==(const OwnerProcessRecord&, const OwnerProcessRecord&) = default;
};

// `runtime_dir` joined with orvi-service.owner.json.
std::filesystem::path owner_identity_file(const paths::ServicePaths& paths);

// The held lock; one per process, owned by the run sequence. Move-only. Its destruction is the
// release: the PID and identity files are deleted, the release is logged, and the handle that
// carries the lock is closed once (the lock file stays with the holder's lines).
class ServiceOwnerLock {
 public:
  ServiceOwnerLock(ServiceOwnerLock&& other) noexcept = default;
  ServiceOwnerLock& operator=(ServiceOwnerLock&& other) noexcept;
  ServiceOwnerLock(const ServiceOwnerLock&) = delete;
  ServiceOwnerLock& operator=(const ServiceOwnerLock&) = delete;
  ~ServiceOwnerLock() { release(); }

  const paths::ServicePaths& paths() const { return paths_; }

 private:
  friend class OwnerLockAccess;
  ServiceOwnerLock(platform::unique_hfile file, paths::ServicePaths paths)
      : file_(std::move(file)), paths_(std::move(paths)) {}
  void release() noexcept;

  platform::unique_hfile file_;  // carries the lock; empty once moved from
  paths::ServicePaths paths_;
};

// The lock call failed with ERROR_LOCK_VIOLATION: another handle holds it.
struct OwnerLockHeldByAnother {};
using OwnerLockAttempt = std::variant<ServiceOwnerLock, OwnerLockHeldByAnother>;

// The lock is held by a process that answered on the service pipe: end the run, start nothing.
struct AnotherOwnerRunning {};
// Acquired (the guard) or AnotherOwnerRunning.
using OwnerLockAcquisition = std::variant<ServiceOwnerLock, AnotherOwnerRunning>;

// The run sequence's first step: resolves the service paths, secures the tree and the runtime
// directory, takes the lock, or probes and replaces a stale holder.
boost::asio::awaitable<result<OwnerLockAcquisition>> acquire_service_owner_lock();

// The same with the paths (root, pipe name) and the start-up allowance given, so that tests use
// their own.
boost::asio::awaitable<result<OwnerLockAcquisition>> acquire_service_owner_lock_at(
    paths::ServicePaths paths, std::chrono::milliseconds startup_allowance);

// Opens (creating) the lock file, locks it whole and writes the lock, PID and identity files.
// Blocking.
result<OwnerLockAttempt> try_lock_service_owner(const paths::ServicePaths& paths);

// The current holder's process id from the PID file, else from the first parsable "pid=" line of
// the lock file; nothing when neither gives one. Never fails.
std::optional<std::uint32_t> read_owner_lock_pid(const paths::ServicePaths& paths);

// The identity recorded for `pid`; nothing when the file is missing, unreadable or unparsable or
// names another process id.
std::optional<ProcessIdentity> read_owner_identity(const paths::ServicePaths& paths,
                                                   std::uint32_t pid);

// A process id in the PID file's form: surrounding white space trimmed, an optional "+", decimal
// digits only, at most 2^32 - 1.
std::optional<std::uint32_t> parse_owner_pid(std::string_view text);

}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<OwnerProcessRecord> {
  static constexpr std::string_view expecting = "struct OwnerProcessRecord";
  static constexpr auto fields =
      std::make_tuple(required("pid", &OwnerProcessRecord::pid, u32),
                      required("identity", &OwnerProcessRecord::identity, record<ProcessIdentity>));
};

}  // namespace tolm_quarn_service_ipc::core::json
