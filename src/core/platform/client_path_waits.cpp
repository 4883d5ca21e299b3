/*
 * Opens existing files through NtCreateFile with FILE_COMPLETE_IF_OPLOCKED, so an open returns at
 * once instead of waiting on an oplock break. Such opens are retried with growing pauses, and a
 * thread's synchronous I/O is cancelled from a thread pool timer when a call runs too long.
 * open_existing_once turns CreateFileW-style access and flags into NtCreateFile options, and
 * open_without_oplock_wait drives it or any other attempt in a loop. cancel_synchronous_io_after
 * shares an io_watch with its timer callback; the watch's mutex and flag stop any cancel from
 * reaching the thread after the call has returned.
 */
#include "core/platform/client_path_waits.hpp"

#include <mutex>
#include <thread>

#include "core/platform/files.hpp"
#include "core/platform/win_error.hpp"

// Declared by no header of the toolchain; exported by ntdll since Windows Vista.
extern "C" NTSTATUS NTAPI RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR dos_name,
                                                                   PUNICODE_STRING nt_name,
                                                                   PCWSTR* file_part,
                                                                   PVOID relative_name);

namespace tolm_quarn_service_ipc::core::platform::client_path_waits {

namespace {

constexpr NTSTATUS OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);

// Flags outside these three, the SQOS bits and the attribute bits make open_existing_once return
// INVALID_PARAMETER.
constexpr DWORD UNDERSTOOD_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                   FILE_FLAG_SEQUENTIAL_SCAN;
// FILE_ATTRIBUTE_VALID_FLAGS, which only the driver headers declare.
constexpr DWORD ATTRIBUTE_FLAGS = 0x00007FB7;
// The quality-of-service bits of CreateFileW's flags.
constexpr DWORD SQOS_FLAGS = SECURITY_SQOS_PRESENT | SECURITY_VALID_SQOS_FLAGS;

// Owns the converted NT path; RtlFreeUnicodeString releases the buffer from the conversion on
// every return.
struct nt_path {
  UNICODE_STRING name{};
  ~nt_path() {
    if (name.Buffer != nullptr) RtlFreeUnicodeString(&name);
  }
};

}  // namespace

open_attempt open_existing_once(const std::wstring& path, DWORD access, DWORD flags) {
  // Attribute bits ride in the same argument of CreateFileW, which passes them on.
  const DWORD attributes_given = flags & ATTRIBUTE_FLAGS;
  if ((flags & ~(UNDERSTOOD_FLAGS | SQOS_FLAGS | ATTRIBUTE_FLAGS)) != 0) {
    return {INVALID_PARAMETER, unique_hfile()};
  }
  nt_path name;
  if (!NT_SUCCESS(RtlDosPathNameToNtPathName_U_WithStatus(path.c_str(), &name.name, nullptr,
                                                          nullptr))) {
    return {OBJECT_PATH_NOT_FOUND, unique_hfile()};
  }

  SECURITY_QUALITY_OF_SERVICE qos{};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name.name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  if ((flags & SECURITY_SQOS_PRESENT) != 0) {
    qos.Length = sizeof(qos);
    // The SECURITY_ANONYMOUS to SECURITY_DELEGATION flags occupy bits 16 and 17, so shifting and
    // masking gives the level: SECURITY_IMPERSONATION, which is 2 << 16, gives 2,
    // SecurityImpersonation.
    qos.ImpersonationLevel = static_cast<SECURITY_IMPERSONATION_LEVEL>((flags >> 16) & 3);
    qos.ContextTrackingMode = (flags & SECURITY_CONTEXT_TRACKING) != 0 ? SECURITY_DYNAMIC_TRACKING
                                                                      : SECURITY_STATIC_TRACKING;
    qos.EffectiveOnly = (flags & SECURITY_EFFECTIVE_ONLY) != 0;
    attributes.SecurityQualityOfService = &qos;
  }

  // Synchronous non-alertable I/O requires the SYNCHRONIZE access added below.
  // FILE_COMPLETE_IF_OPLOCKED returns OPLOCK_BREAK_IN_PROGRESS with a handle instead of blocking
  // on the break.
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED;
  // Without backup semantics CreateFileW opens no directory.
  options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? FILE_OPEN_FOR_BACKUP_INTENT
                                                        : FILE_NON_DIRECTORY_FILE;
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) options |= FILE_OPEN_REPARSE_POINT;
  if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0) options |= FILE_SEQUENTIAL_ONLY;

  HANDLE handle = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io{};
  // FILE_OPEN fails for an object that does not exist; FILE_READ_ATTRIBUTES is always requested,
  // as CreateFileW does.
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
                   attributes_given, SHARE_ALL, FILE_OPEN, options, nullptr, 0);
  // OPLOCK_BREAK_IN_PROGRESS is a success code, so it reaches this point with its handle.
  if (!NT_SUCCESS(status)) return {status, unique_hfile()};
  return {status, unique_hfile(handle)};
}

result<unique_hfile> open_without_oplock_wait(
    const std::function<open_attempt()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause) {
  // pauses counts the pauses already taken. With six entries, the attempt runs at most seven
  // times, pausing 25+50+100+200+400+800 = 1575 ms in all before ERROR_SHARING_VIOLATION.
  for (std::size_t pauses = 0;; ++pauses) {
    open_attempt opened = attempt();
    if (opened.status != OPLOCK_BREAK_IN_PROGRESS) {
      if (!NT_SUCCESS(opened.status)) return os_error(RtlNtStatusToDosError(opened.status));
      return std::move(opened.handle);
    }
    // Closed before the pause: the holder's break can complete only once this open is gone.
    opened.handle.reset();
    if (pauses == OPLOCK_BREAK_PAUSES.size()) return os_error(ERROR_SHARING_VIOLATION);
    pause(OPLOCK_BREAK_PAUSES[pauses]);
  }
}

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

namespace {

// Shared between cancel_synchronous_io_after's stack frame and the timer callback. Because it
// lives on that frame, the timer's callbacks are drained before the function returns.
struct io_watch {
  std::mutex mutex;
  bool returned = false;  // set under `mutex`: no cancel after it
  HANDLE thread = nullptr;
};

void CALLBACK cancel_watched_io(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
  auto* watch = static_cast<io_watch*>(context);
  std::lock_guard lock(watch->mutex);
  // The check and the cancel both happen under the lock, so once returned is set, no callback can
  // cancel I/O that the thread starts afterwards.
  if (!watch->returned) CancelSynchronousIo(watch->thread);
}

}  // namespace

result<void> cancel_synchronous_io_after(std::chrono::milliseconds limit,
                                         const std::function<result<void>()>& call) {
  io_watch watch;
  HANDLE thread = nullptr;
  // A real handle is needed because GetCurrentThread's pseudo-handle would mean the timer's thread
  // inside the callback. THREAD_TERMINATE is the access that CancelSynchronousIo requires.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                       THREAD_TERMINATE, FALSE, 0)) {
    return last_os_error();
  }
  const unique_handle thread_handle(thread);
  watch.thread = thread;
  PTP_TIMER timer = CreateThreadpoolTimer(cancel_watched_io, &watch, nullptr);
  if (timer == nullptr) return last_os_error();

  // Relative due time in 100 ns units. The timer repeats: a cancel that came just before the
  // call entered its wait would find nothing to cancel.
  ULARGE_INTEGER due;
  // A negative due time is relative: 1575 ms gives -15,750,000 units of 100 ns, split into the two
  // FILETIME halves.
  due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(limit.count()) * 10000);
  FILETIME due_time{due.LowPart, due.HighPart};
  SetThreadpoolTimer(timer, &due_time, 100, 0);

  result<void> outcome = call();
  {
    std::lock_guard lock(watch.mutex);
    watch.returned = true;
  }
  // Stopping the timer and then waiting for its callbacks, with pending ones cancelled, ensures
  // that none still touches watch once this frame ends.
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  CloseThreadpoolTimer(timer);
  return outcome;
}

}  // namespace tolm_quarn_service_ipc::core::platform::client_path_waits
