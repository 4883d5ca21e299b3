#include "core/execution_lock.hpp"

#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/platform/file_security.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

using platform::last_os_error;
using platform::narrow;
using platform::unique_handle;
using platform::unique_hfile;
using platform::unique_hfind;
using platform::unique_local_ptr;
using platform::unique_schandle;

// SYSTEM and Administrators: all access. OWNER RIGHTS: READ_CONTROL only, so a creator gains no
// implicit rights over the mutex. Authenticated Users: SYNCHRONIZE | MUTANT_QUERY_STATE, enough to
// open and wait on it, so an unprivileged launcher can take the same lock.
constexpr wchar_t mutex_sddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;RC;;;OW)(A;;0x00100001;;;AU)";
// SYSTEM, Administrators and the creator: full access. Authenticated Users: read, which is all an
// unprivileged launcher needs to open the file and lock its range.
constexpr wchar_t coordination_sddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;GR;;;AU)";

constexpr DWORD mutex_access = SYNCHRONIZE | MUTANT_QUERY_STATE;  // 0x100001
constexpr DWORD windows_directory_buffer = 32768;

const std::wstring legacy_only_services[] = {L"orvi_service", L"orvi_service_dev"};
constexpr std::string_view core_executables[] = {"quarn-pelk.exe", "quarn-pelk-alpha.exe"};
constexpr std::string_view service_executable = "orvi-service.exe";

std::string shown(const std::filesystem::path& path) { return narrow(path.native()); }

// The acquirer and the owner thread meet here: the readiness channel is a rendezvous (a report is
// delivered only when the acquirer takes it), the release channel only ever closes.
struct OwnerLink {
  std::mutex m;
  std::condition_variable cv;
  std::optional<result<ExecutionLockReport>> report;
  bool report_taken = false;
  bool readiness_sender_closed = false;
  bool readiness_receiver_closed = false;
  bool release_closed = false;
};

class ReadinessSender {
 public:
  explicit ReadinessSender(std::shared_ptr<OwnerLink> link) : link_(std::move(link)) {}
  ReadinessSender(ReadinessSender&&) noexcept = default;
  ~ReadinessSender() {
    if (!link_) return;
    std::lock_guard lock(link_->m);
    link_->readiness_sender_closed = true;
    link_->cv.notify_all();
  }
  // False when the acquirer went away without taking the report.
  bool send(result<ExecutionLockReport> report) {
    std::unique_lock lock(link_->m);
    if (link_->readiness_receiver_closed) return false;
    link_->report.emplace(std::move(report));
    link_->cv.notify_all();
    link_->cv.wait(lock, [&] { return link_->report_taken || link_->readiness_receiver_closed; });
    return link_->report_taken;
  }

 private:
  std::shared_ptr<OwnerLink> link_;
};

class ReadinessReceiver {
 public:
  explicit ReadinessReceiver(std::shared_ptr<OwnerLink> link) : link_(std::move(link)) {}
  ReadinessReceiver(const ReadinessReceiver&) = delete;
  ReadinessReceiver& operator=(const ReadinessReceiver&) = delete;
  ~ReadinessReceiver() {
    std::lock_guard lock(link_->m);
    link_->readiness_receiver_closed = true;
    link_->cv.notify_all();
  }
  // Nothing when the sender closed without a report.
  std::optional<result<ExecutionLockReport>> receive() {
    std::unique_lock lock(link_->m);
    link_->cv.wait(lock,
                   [&] { return link_->report.has_value() || link_->readiness_sender_closed; });
    if (!link_->report) return std::nullopt;
    std::optional<result<ExecutionLockReport>> taken = std::move(link_->report);
    link_->report.reset();
    link_->report_taken = true;
    link_->cv.notify_all();
    return taken;
  }

 private:
  std::shared_ptr<OwnerLink> link_;
};

class ReleaseSender {
 public:
  explicit ReleaseSender(std::shared_ptr<OwnerLink> link) : link_(std::move(link)) {}
  ReleaseSender(ReleaseSender&&) noexcept = default;
  ~ReleaseSender() { close(); }
  void close() {
    if (!link_) return;
    std::lock_guard lock(link_->m);
    link_->release_closed = true;
    link_->cv.notify_all();
    link_.reset();
  }

 private:
  std::shared_ptr<OwnerLink> link_;
};

class ReleaseReceiver {
 public:
  explicit ReleaseReceiver(std::shared_ptr<OwnerLink> link) : link_(std::move(link)) {}
  ReleaseReceiver(ReleaseReceiver&&) noexcept = default;
  void wait() {
    std::unique_lock lock(link_->m);
    link_->cv.wait(lock, [&] { return link_->release_closed; });
  }

 private:
  std::shared_ptr<OwnerLink> link_;
};

// What the owner thread holds. Released in the reverse order of taking: closing the file ends its
// byte-range lock, then the mutex is released by the thread that owns it, then closed.
struct HeldLayers {
  unique_handle mutex;
  bool mutex_owned = false;
  unique_hfile file;

  HeldLayers() = default;
  HeldLayers(const HeldLayers&) = delete;
  HeldLayers& operator=(const HeldLayers&) = delete;
  ~HeldLayers() { release(); }

  void release() {
    file.reset();
    if (mutex_owned) ::ReleaseMutex(mutex.get());
    mutex_owned = false;
    mutex.reset();
  }
};

result<unique_local_ptr<void>> security_descriptor(const wchar_t* sddl) {
  unique_local_ptr<void> sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, sd.put(),
                                                                nullptr)) {
    return last_os_error();
  }
  return sd;
}

bool is_name_surrogate(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

// The opened coordination entry must be a plain file: checked by its handle, and by its path
// without following links (a link whose target is a file would pass the first check).
result<bool> is_regular_coordination_file(HANDLE file, const std::filesystem::path& path) {
  FILE_ATTRIBUTE_TAG_INFO by_handle{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &by_handle, sizeof by_handle)) {
    return last_os_error();
  }
  if ((by_handle.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      is_name_surrogate(by_handle.FileAttributes, by_handle.ReparseTag)) {
    return false;
  }
  WIN32_FIND_DATAW by_path{};
  unique_hfind find(::FindFirstFileW(path.c_str(), &by_path));
  if (!find) return last_os_error();
  return !is_name_surrogate(by_path.dwFileAttributes, by_path.dwReserved0);
}

// Steps of the owner thread up to the report. Whatever it leaves in `held` on a failure or on
// busy, the caller releases before reporting.
result<ExecutionLockReport> take_layers(const std::wstring& mutex_name,
                                        const std::filesystem::path& path, HeldLayers& held) {
  {
    auto sd = security_descriptor(mutex_sddl);
    if (!sd) {
      return std::move(sd).error().context("could not create core execution mutex permissions");
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    held.mutex.reset(::CreateMutexExW(&sa, mutex_name.c_str(), 0, mutex_access));
    if (!held.mutex) {
      return last_os_error().context(
          fmt::format("could not open core execution mutex {}", narrow(mutex_name)));
    }
  }

  // Time-out 0: the lock is never waited for. An abandoned mutex (its holder died) is taken over.
  switch (::WaitForSingleObject(held.mutex.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      held.mutex_owned = true;
      break;
    case WAIT_TIMEOUT:
      return ExecutionLockReport::Busy;
    default: {
      const Error cause = last_os_error();
      return Error::msg(fmt::format("could not reserve core execution mutex {}: {}",
                                    narrow(mutex_name), cause));
    }
  }

  auto sd = security_descriptor(coordination_sddl);
  if (!sd) return Error::msg("could not create coordination permissions");
  auto created = platform::file_security::create_file(
      path.native(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
      FILE_FLAG_OPEN_REPARSE_POINT, sd->get());
  if (created) {
    held.file = std::move(*created);
  } else {
    if (created.error().os_code() == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD look = ::GetLastError();
      // No right to create the file and nothing there: the mutex alone is the lock.
      if (look == ERROR_FILE_NOT_FOUND || look == ERROR_PATH_NOT_FOUND) {
        return ExecutionLockReport::HeldWithoutLegacy;
      }
    }
    return std::move(created).error().context(
        fmt::format("could not open or create legacy core execution lock {}", shown(path)));
  }

  ORVI_TRY(const bool regular, is_regular_coordination_file(held.file.get(), path));
  if (!regular) return Error::msg("coordination entry is not a regular file");

  OVERLAPPED whole_file{};
  if (!::LockFileEx(held.file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole_file)) {
    const DWORD code = ::GetLastError();
    // A launcher that knows only the file holds it.
    if (code == ERROR_LOCK_VIOLATION) return ExecutionLockReport::Busy;
    return Error::os(code).context(
        fmt::format("could not reserve legacy core execution lock {}", shown(path)));
  }
  return ExecutionLockReport::Held;
}

void run_core_execution_lock_owner(const std::wstring& mutex_name,
                                   const std::filesystem::path& path, ReadinessSender readiness,
                                   ReleaseReceiver release) {
  HeldLayers held;
  auto taken = take_layers(mutex_name, path, held);
  if (!taken || *taken == ExecutionLockReport::Busy) {
    // Nothing stays held once busy or a failure is reported.
    held.release();
    readiness.send(std::move(taken));
    return;
  }
  // An acquirer that is gone cannot release: release at once.
  if (!readiness.send(*taken)) return;
  release.wait();
}

struct OwnerThreadArgs {
  std::wstring mutex_name;
  std::filesystem::path path;
  ReadinessSender readiness;
  ReleaseReceiver release;
};

DWORD WINAPI owner_thread_main(void* param) {
  std::unique_ptr<OwnerThreadArgs> args(static_cast<OwnerThreadArgs*>(param));
  run_core_execution_lock_owner(args->mutex_name, args->path, std::move(args->readiness),
                                std::move(args->release));
  return 0;
}

// The thread's name shows in debuggers; the call exists from Windows 10 on and is looked up so
// that its absence costs nothing.
void name_owner_thread(HANDLE thread) {
  using set_description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    HMODULE m = ::GetModuleHandleW(module);
    if (!m) continue;
    if (FARPROC f = ::GetProcAddress(m, "SetThreadDescription")) {
      reinterpret_cast<set_description>(reinterpret_cast<void (*)()>(f))(thread,
                                                                         L"core-execution-lock");
      return;
    }
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

struct CoreExecutionLock::Holder {
  Holder(ReleaseSender release_sender, unique_handle owner_thread, bool legacy)
      : release(std::move(release_sender)), thread(std::move(owner_thread)), legacy_held(legacy) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  ReleaseSender release;
  unique_handle thread;
  bool legacy_held = false;

  // Closing the release channel ends the owner's wait; joining it means both layers are free
  // when the last copy of the guard is gone.
  ~Holder() {
    release.close();
    ::WaitForSingleObject(thread.get(), INFINITE);
  }
};

bool CoreExecutionLock::legacy_held() const { return holder_->legacy_held; }

result<std::filesystem::path> coordination_lock_path() {
  std::wstring buffer(windows_directory_buffer, L'\0');
  const UINT n = ::GetWindowsDirectoryW(buffer.data(), windows_directory_buffer);
  if (n == 0 || n >= windows_directory_buffer) {
    return Error::msg("could not locate Windows coordination directory");
  }
  buffer.resize(n);
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer.data(), static_cast<int>(n),
                            nullptr, 0, nullptr, nullptr) == 0) {
    return last_os_error();
  }
  return std::filesystem::path(buffer) / L"Temp" / COORDINATION_LOCK_FILE_NAME;
}

result<ExecutionLockAttempt> start_execution_lock_owner(
    const std::wstring& mutex_name, const std::filesystem::path& coordination_path) {
  auto link = std::make_shared<OwnerLink>();
  ReleaseSender release(link);
  ReadinessReceiver readiness(link);
  auto args = std::make_unique<OwnerThreadArgs>(
      OwnerThreadArgs{mutex_name, coordination_path, ReadinessSender(link), ReleaseReceiver(link)});

  unique_handle thread(::CreateThread(nullptr, 0, owner_thread_main, args.get(), 0, nullptr));
  if (!thread) return last_os_error().context("could not start core execution lock owner");
  args.release();  // the thread owns its arguments now
  name_owner_thread(thread.get());

  auto report = readiness.receive();
  const bool held = report && *report && **report != ExecutionLockReport::Busy;
  if (!held) {
    release.close();
    ::WaitForSingleObject(thread.get(), INFINITE);
    if (!report) return Error::msg("core execution lock owner exited before reporting readiness");
    if (!*report) return std::move(*report).error();
    return ExecutionLockBusy{};
  }
  const bool legacy_held = **report == ExecutionLockReport::Held;
  return CoreExecutionLock(std::make_shared<CoreExecutionLock::Holder>(
      std::move(release), std::move(thread), legacy_held));
}

result<ExecutionLockAttempt> start_execution_lock_owner(
    const std::filesystem::path& coordination_path) {
  return start_execution_lock_owner(std::wstring(CORE_EXECUTION_MUTEX_NAME), coordination_path);
}

result<void> ensure_no_legacy_only_service(std::span<const std::wstring> services) {
  unique_schandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return last_os_error();
  for (const std::wstring& name : services) {
    unique_schandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (service) {
      return Error::msg(fmt::format(
          "legacy core execution lock is unavailable while service {} is registered; start or "
          "upgrade the service before Sidecar fallback",
          narrow(name)));
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) continue;
    return Error::os(code).context(
        "cannot rule out a registered service using the legacy core execution lock");
  }
  return ok();
}

result<CoreExecutionLock> acquire_core_execution_lock(const ExecutionLockSite& site) {
  ORVI_TRY(auto attempt, start_execution_lock_owner(site.mutex_name, site.coordination_path));
  if (std::holds_alternative<ExecutionLockBusy>(attempt)) {
    return Error::msg("another Service or Sidecar owns core execution");
  }
  // On a failure below, `lock` is dropped (released and joined) before the error reaches the
  // caller.
  CoreExecutionLock lock = std::get<CoreExecutionLock>(std::move(attempt));
  if (!lock.legacy_held()) ORVI_CHECK(ensure_no_legacy_only_service(site.legacy_services));
  ORVI_CHECK(ensure_no_running_core(false));
  return lock;
}

result<CoreExecutionLock> acquire_core_execution_lock() {
  ORVI_TRY(auto path, coordination_lock_path());
  return acquire_core_execution_lock(ExecutionLockSite{
      std::wstring(CORE_EXECUTION_MUTEX_NAME), std::move(path),
      std::vector<std::wstring>(std::begin(legacy_only_services), std::end(legacy_only_services))});
}

result<bool> probe_core_execution_lock(const ExecutionLockSite& site) {
  ORVI_TRY(auto attempt, start_execution_lock_owner(site.mutex_name, site.coordination_path));
  // A held attempt is dropped here, released and joined before the answer returns.
  return std::holds_alternative<ExecutionLockBusy>(attempt);
}

result<bool> probe_core_execution_lock() {
  ORVI_TRY(auto path, coordination_lock_path());
  return probe_core_execution_lock(
      ExecutionLockSite{std::wstring(CORE_EXECUTION_MUTEX_NAME), std::move(path), {}});
}

result<void> ensure_no_running_core(bool include_service_executable) {
  unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return last_os_error().context("cannot inspect existing core processes");

  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    const std::string name = narrow(
        std::wstring_view(entry.szExeFile, ::wcsnlen(entry.szExeFile, std::size(entry.szExeFile))));
    bool is_core = false;
    for (std::string_view core : core_executables) {
      is_core |= equals_ignoring_ascii_case(name, core);
    }
    if (include_service_executable) is_core |= equals_ignoring_ascii_case(name, service_executable);
    if (is_core) {
      return Error::msg(fmt::format("process {} (PID {}) is still running; refusing a second core",
                                    name, entry.th32ProcessID));
    }
  }
  const DWORD code = ::GetLastError();
  if (code != ERROR_NO_MORE_FILES) {
    return Error::os(code).context("core process enumeration did not complete");
  }
  return ok();
}

}  // namespace tolm_quarn_service_ipc::core
