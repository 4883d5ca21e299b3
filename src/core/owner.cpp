/*
 * Decides which process of the service may act as the service, through an exclusive whole-file
 * lock on the owner lock file. try_lock_service_owner opens and locks that file, then publishes
 * the holder's lock lines, PID file and identity record, and hands back a ServiceOwnerLock whose
 * release deletes the published files before closing the handle. When the lock is already held,
 * acquire_service_owner_lock_at reads the holder's pid and probes it over the service pipe. A
 * holder that still runs as recorded gets time to finish starting. One that stays silent is
 * terminated only if its live identity matches the recorded one; its files are then deleted and
 * the lock retried.
 */
#include "core/owner.hpp"

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/pipe_client.hpp"
#include "core/debug_format.hpp"
#include "core/handshake.hpp"
#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/win_error.hpp"
#include "core/records.hpp"
#include "core/sddl.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;
using paths::ServicePaths;
using platform::last_os_error;
using platform::path_text;
using platform::unique_hfile;

// Builds guards for try_lock_service_owner, the one place that makes them.
class OwnerLockAccess {
 public:
  // The only way to construct a ServiceOwnerLock outside the class, through its friendship;
  // try_lock_service_owner calls it only after the lock is taken and all three files are written.
  static ServiceOwnerLock make(unique_hfile file, ServicePaths paths) {
    return ServiceOwnerLock(std::move(file), std::move(paths));
  }
};

namespace {

// With 20 probes and a 100 ms pause between them (none after the last), a silent holder costs 19
// pauses, 1.9 s, plus each probe's own request time before the pid checks begin; the takeover then
// retries the lock up to 10 times at 100 ms.
constexpr int health_probes = 20;
constexpr int takeover_attempts = 10;
constexpr auto probe_interval = std::chrono::milliseconds(100);
constexpr auto takeover_interval = std::chrono::milliseconds(100);

// The probe reaches another process's pipe: short, fresh for each probe, and the server must run
// as the account the service runs as. A timed-out probe is not repeated by the client: the
// acquisition counts its probes itself.
constexpr client::PipeClientSettings probe_settings{
    .request_timeout = std::chrono::milliseconds(150),
    .retry_limit = 1,
    .retry_delay = std::chrono::milliseconds(25),
};

constexpr paths::PrivateDirectoryOptions runtime_directory_options{.migrate_owner = true,
                                                                   .reclaim_empty = true};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Empty text counts as UTF-8 because the conversion call returns zero for it, which would
// otherwise read as invalid. For other text, the call with no output buffer returns the needed
// length, and MB_ERR_INVALID_CHARS makes it return zero on any invalid sequence.
bool is_utf8(std::string_view text) {
  if (text.empty()) return true;
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), nullptr, 0) != 0;
}

// A small file read whole; nothing when it cannot be opened or read (on Windows a region locked
// by another handle cannot be read).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto wide = paths::wide_path(path);
  if (!wide) return std::nullopt;
  // Every sharing mode is requested so the open does not conflict with the holder's own read-write
  // handle.
  unique_hfile file(::CreateFileW(wide->c_str(), GENERIC_READ, platform::SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, got);
    // The 1 MiB cap (1,048,576 bytes) is checked after each append, so reading stops within one
    // 4096-byte buffer past it and the whole file is refused.
    if (text.size() > 1024 * 1024) return std::nullopt;  // no file of ours is this large
  }
}

// Created or replaced, then written whole.
result<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  // CREATE_ALWAYS truncates an existing file, so shorter new content never leaves old bytes
  // behind; readers and deleters may share the handle while it is written.
  ORVI_TRY(const std::wstring wide, paths::wide_path(path));
  ORVI_TRY(const unique_hfile file,
           platform::file_security::create_file(wide, GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return platform::write_all(file.get(), content);
}

// The lock file's lines: cut, rewritten from offset 0 and flushed.
result<void> write_lock_lines(HANDLE file, std::uint32_t pid) {
  // A zeroed end-of-file record cuts the file to length 0, and the pointer then goes back to 0, so
  // no line of an earlier holder survives; for pid 4242 the file then holds exactly a "pid=4242"
  // line and a "version=" line.
  FILE_END_OF_FILE_INFO end{};
  if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
    return last_os_error();
  }
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return last_os_error();
  ORVI_CHECK(platform::write_all(file, fmt::format("pid={}\n", pid)));
  ORVI_CHECK(platform::write_all(file, fmt::format("version={}\n", service_build_version)));
  if (!::FlushFileBuffers(file)) return last_os_error();
  return ok();
}

result<void> write_owner_identity(const ServicePaths& paths, std::uint32_t pid) {
  // The calling process's identity is stored with its pid so that read_owner_identity can reject a
  // record written for another id.
  ORVI_TRY(ProcessIdentity identity, read_process_identity(::GetCurrentProcess()));
  const OwnerProcessRecord record{.pid = pid, .identity = std::move(identity)};
  return write_whole_file(owner_identity_file(paths),
                          json::write_document(record, json::record<OwnerProcessRecord>,
                                               json::Style::pretty));
}

void delete_quietly(const std::filesystem::path& path) {
  // Failures of the path conversion or of the delete are ignored.
  if (auto wide = paths::wide_path(path)) ::DeleteFileW(wide->c_str());
}

// The holder's published files; what is missing or cannot be deleted is left.
void delete_holder_files(const ServicePaths& paths) {
  delete_quietly(paths.pid_file);
  delete_quietly(owner_identity_file(paths));
}

// One GET /magic on the service pipe with a fresh client: true on a 2xx reply.
asio::awaitable<bool> probe_owner(const ServicePaths& paths, bool report_failures) {
  auto client = client::PipeClient::create(paths.pipe_name.native(), probe_settings,
                                           client::require_server_account);
  if (!client) {
    if (report_failures) {
      log::warn(owner_log_target, "Failed to create IPC health client: {}", client.error());
    }
    co_return false;
  }
  client::PipeRequest request;
  request.method = "GET";
  request.target = "/magic";
  request.headers.emplace_back(MAGIC_HEADER, HANDSHAKE_SENTENCE);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    if (report_failures) {
      log::warn(owner_log_target, "IPC owner health probe failed: {}", response.error());
    }
    co_return false;
  }
  // Only a status from 200 to 299 proves the holder alive; a reply with any other status counts
  // the same as no reply.
  co_return response->status >= 200 && response->status <= 299;
}

// A wait that the timer ends with an error code, such as a cancellation, becomes an error result
// that ends the whole acquisition rather than a shortened pause.
asio::awaitable<result<void>> pause(asio::steady_timer& timer, std::chrono::milliseconds wait) {
  timer.expires_after(wait);
  const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::msg(fmt::format("service owner lock wait ended: {}", ec.message()));
  co_return ok();
}

// True while `pid` is the process recorded for it.
bool runs_as_recorded(std::uint32_t pid, const ProcessIdentity& recorded) {
  // process_identity yields a result holding an optional identity. This is true only when the
  // query succeeds, a process with that id exists and its identity equals the recorded one, so a
  // failed query also ends the wait loop that relies on it.
  auto current = process_identity(pid);
  return current && current->has_value() && **current == recorded;
}

Error identity_unavailable() {
  return Error::msg(
      "service owner lock is held but its process identity is unavailable; refusing unsafe lock "
      "takeover");
}

}  // namespace

std::filesystem::path owner_identity_file(const ServicePaths& paths) {
  return paths.runtime_dir / OWNER_IDENTITY_FILE_NAME;
}

// The current lock is released first, deleting its files and closing its handle, before the
// other's handle and paths are taken; self-assignment is skipped so a guard never releases the
// lock it keeps.
ServiceOwnerLock& ServiceOwnerLock::operator=(ServiceOwnerLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    paths_ = std::move(other.paths_);
  }
  return *this;
}

void ServiceOwnerLock::release() noexcept {
  // A moved-from or already released guard has an empty handle and returns here, so the files are
  // deleted and the release logged at most once per lock.
  if (!file_) return;
  // The files are deleted while the handle still holds the lock, so no newcomer can have taken the
  // lock and written its own files yet.
  delete_holder_files(paths_);
  log::info(owner_log_target, "Released service owner lock: {}", path_text(paths_.owner_lock_file));
  file_.reset();  // drops the lock; the lock file keeps its lines
}

// Example: " +4242\r\n" trims to "+4242" and gives 4242, while "-1", "42a" and a lone "+" give
// nothing. Accumulating in 64 bits and checking after each digit stops "4294967296" at its last
// digit before anything can wrap.
std::optional<std::uint32_t> parse_owner_pid(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_owner_lock_pid(const ServicePaths& paths) {
  // The PID file is tried first; a missing, unreadable, non-UTF-8 or unparsable one falls through
  // to the lock file, whose read fails while another handle's lock covers it.
  if (const auto text = read_small_file(paths.pid_file); text && is_utf8(*text)) {
    if (const auto pid = parse_owner_pid(*text)) return pid;
  }
  const auto text = read_small_file(paths.owner_lock_file);
  if (!text || !is_utf8(*text)) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first "pid=" line whose value parses wins, after one trailing carriage return is
    // dropped: "pid=x\npid=77\r\n" gives 77.
    if (line.substr(0, 4) != "pid=") continue;
    if (const auto pid = parse_owner_pid(line.substr(4))) return pid;
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> read_owner_identity(const ServicePaths& paths, std::uint32_t pid) {
  const auto text = read_small_file(owner_identity_file(paths));
  if (!text) return std::nullopt;
  auto record = json::read_document<OwnerProcessRecord>(*text, json::record<OwnerProcessRecord>);
  // A record naming a different pid belongs to an earlier holder and is ignored, so a stale
  // identity is never matched against the current id.
  if (!record || record->pid != pid) return std::nullopt;
  return std::move(record->identity);
}

result<OwnerLockAttempt> try_lock_service_owner(const ServicePaths& paths) {
  const std::string shown = path_text(paths.owner_lock_file);
  ORVI_TRY(const std::wstring wide, paths::wide_path(paths.owner_lock_file));
  // Not inheritable (create_file never is): a child must not keep the lock after we end.
  ORVI_TRY(unique_hfile file,
           platform::file_security::create_file(wide, GENERIC_READ | GENERIC_WRITE,
                                                platform::SHARE_ALL, OPEN_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr)
               .with_context([&] { return fmt::format("failed to open {}", shown); }));
  // Offset 0 and a length whose low and high halves are both all ones cover the whole file at any
  // size; the installer and uninstaller lock the same range.
  if (!::LockFile(file.get(), 0, 0, 0xFFFF'FFFF, 0xFFFF'FFFF)) {
    const DWORD code = ::GetLastError();
    // A lock violation is the expected outcome when another handle holds the lock, so it is
    // returned as a value and not as an error.
    if (code == ERROR_LOCK_VIOLATION) return OwnerLockAttempt(OwnerLockHeldByAnother{});
    return Error::os(code).context(fmt::format("failed to lock {}", shown));
  }
  // From here every failure returns with `file` closed, which drops the lock again.
  ServicePaths copy = paths;
  const std::uint32_t pid = ::GetCurrentProcessId();
  ORVI_CHECK(write_lock_lines(file.get(), pid));
  ORVI_CHECK(write_whole_file(paths.pid_file, std::to_string(pid)).with_context([&] {
    return fmt::format("failed to write pid file {}", path_text(paths.pid_file));
  }));
  ORVI_CHECK(write_owner_identity(paths, pid).with_context([&] {
    return fmt::format("failed to write owner identity file {}",
                       path_text(owner_identity_file(paths)));
  }));
  return OwnerLockAttempt(OwnerLockAccess::make(std::move(file), std::move(copy)));
}

asio::awaitable<result<OwnerLockAcquisition>> acquire_service_owner_lock_at(
    ServicePaths paths, std::chrono::milliseconds startup_allowance) {
  // The tree and the runtime directory are secured before the lock file inside it is opened or
  // created.
  ORVI_CO_CHECK(paths::secure_service_tree_at(paths.root));
  ORVI_CO_CHECK(paths::ensure_private_service_directory(paths.runtime_dir, PRIVATE_DIRECTORY_SDDL,
                                                        runtime_directory_options));

  ORVI_CO_TRY(OwnerLockAttempt first, try_lock_service_owner(paths));
  if (auto* lock = std::get_if<ServiceOwnerLock>(&first)) {
    log::info(owner_log_target, "Acquired service owner lock: {}", path_text(paths.owner_lock_file));
    co_return OwnerLockAcquisition(std::move(*lock));
  }

  const std::optional<std::uint32_t> pid = read_owner_lock_pid(paths);
  log::warn(owner_log_target, "Service owner lock is already held; inspecting old owner: {}",
            debug_optional(pid, [](std::uint32_t v) { return std::to_string(v); }));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The start-up allowance is counted from here, so the probes below already spend part of it: of
  // 30 s, roughly 28 s remain when no probe waits long.
  const auto first_probe = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= health_probes; ++attempt) {
    if (co_await probe_owner(paths, true)) {
      log::info(owner_log_target, "Existing service owner is reachable; current process will exit");
      co_return OwnerLockAcquisition(AnotherOwnerRunning{});
    }
    if (attempt < health_probes) ORVI_CO_CHECK(co_await pause(timer, probe_interval));
  }

  // Without a pid nothing can be checked or terminated, so a silent holder is left in place and
  // acquisition fails.
  if (!pid) {
    co_return Error::msg(
        "service owner lock is held but its PID is unavailable; refusing unsafe lock takeover");
  }
  // A lock held by another handle of this same process is reported as an error and never probed
  // further or terminated.
  if (*pid == ::GetCurrentProcessId()) {
    co_return Error::msg("current process already holds the service owner lock");
  }

  // Only the process recorded with its identity may be waited for or terminated: the id alone
  // may since have passed to an unrelated process.
  ORVI_CO_TRY(const std::optional<ProcessIdentity> live, process_identity(*pid));
  const std::optional<ProcessIdentity> recorded = read_owner_identity(paths, *pid);
  // A live process with no matching record cannot be told apart from an unrelated process that
  // reused the id, so acquisition fails; a pid with no live process skips the wait.
  if (live && !recorded) co_return identity_unavailable();

  // recorded holds a value here whenever live does, because of the check above; the wait lasts
  // only while the process still matches the record and the deadline has not passed.
  if (live && *live == *recorded) {
    // A holder that is still starting answers only after its reconciliation and restore; give it
    // the time before treating it as stale.
    log::warn(owner_log_target,
              "Existing service owner {} is not answering yet; allowing it up to {}s to finish "
              "starting",
              *pid, std::chrono::duration_cast<std::chrono::seconds>(startup_allowance).count());
    const auto deadline = first_probe + startup_allowance;
    while (std::chrono::steady_clock::now() < deadline && runs_as_recorded(*pid, *recorded)) {
      ORVI_CO_CHECK(co_await pause(timer, probe_interval));
      if (co_await probe_owner(paths, false)) {
        log::info(owner_log_target,
                  "Existing service owner is reachable; current process will exit");
        co_return OwnerLockAcquisition(AnotherOwnerRunning{});
      }
    }
  }

  log::warn(owner_log_target,
            "Existing service owner is not reachable; stopping old owner before lock takeover");

  // The identity is read again because the process may have ended or its id passed to another
  // process during the wait. An ended process skips termination, while a different identity is
  // logged and left running; both cases still go on to cleanup and locking.
  ORVI_CO_TRY(const std::optional<ProcessIdentity> current, process_identity(*pid));
  if (current) {
    if (!recorded) co_return identity_unavailable();
    if (*current != *recorded) {
      log::warn(owner_log_target,
                "Service owner PID {} now belongs to a different process ({}); refusing to "
                "terminate it",
                *pid, debug_process_identity(*current));
    } else {
      // After terminate_process_tree the process must no longer run as recorded; if it still does,
      // the takeover is refused.
      ORVI_CO_CHECK(co_await terminate_process_tree(*pid, recorded));
      if (runs_as_recorded(*pid, *recorded)) {
        co_return Error::msg(
            fmt::format("old service owner process {} is still alive; refusing lock takeover", *pid));
      }
    }
  }

  // The old holder's PID and identity files are removed before any retry; a successful
  // try_lock_service_owner writes fresh ones.
  delete_holder_files(paths);

  // Up to 10 attempts with a 100 ms pause after each refusal, about 1 s in all, wait for the lock
  // to become free.
  for (int attempt = 1; attempt <= takeover_attempts; ++attempt) {
    ORVI_CO_TRY(OwnerLockAttempt next, try_lock_service_owner(paths));
    if (auto* lock = std::get_if<ServiceOwnerLock>(&next)) {
      log::info(owner_log_target, "Acquired service owner lock after cleanup on attempt {}",
                attempt);
      co_return OwnerLockAcquisition(std::move(*lock));
    }
    ORVI_CO_CHECK(co_await pause(timer, takeover_interval));
  }
  co_return Error::msg("failed to acquire service owner lock after stale owner cleanup");
}

// Resolves the service paths and passes the 30 s OWNER_STARTUP_ALLOWANCE; a resolution failure is
// returned before anything is secured or locked.
asio::awaitable<result<OwnerLockAcquisition>> acquire_service_owner_lock() {
  ORVI_CO_TRY(ServicePaths paths, paths::resolve_service_paths());
  co_return co_await acquire_service_owner_lock_at(std::move(paths), OWNER_STARTUP_ALLOWANCE);
}

}  // namespace tolm_quarn_service_ipc::core
