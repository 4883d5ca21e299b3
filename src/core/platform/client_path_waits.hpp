// Bounds on the waits that a path a client names can impose on the service. A standard user may
// take an opportunistic lock on a file of their own and never acknowledge its break: an open or a
// delete that breaks the lock then waits for as long as that user likes, on a LocalSystem thread
// that may hold a lock every other user needs. Opens therefore never wait on a break (they try
// again a few times and then fail as a sharing violation), and a synchronous call on such a
// handle is cancelled after a fixed time.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core::platform::client_path_waits {

// NtCreateFile's success code for an open that would have waited on a break
// (FILE_COMPLETE_IF_OPLOCKED): the handle is valid. NT_SUCCESS holds for it, so compare exactly.
inline constexpr NTSTATUS OPLOCK_BREAK_IN_PROGRESS = static_cast<NTSTATUS>(0x00000108);

// The pauses before each further attempt while a break is pending: an honest holder (an indexer,
// a sync client) gives way within milliseconds; after the last one the open fails.
inline constexpr std::array<std::chrono::milliseconds, 6> OPLOCK_BREAK_PAUSES{
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

// How long a synchronous call on a client's object may wait: as long as an open may.
inline constexpr std::chrono::milliseconds SYNCHRONOUS_CALL_LIMIT{1575};

// One open's outcome: the NT status and, when it is a success, the handle.
struct open_attempt {
  NTSTATUS status = 0;
  unique_hfile handle;
};

// NtCreateFile of an existing object as CreateFileW would open it (OPEN_EXISTING, every share
// mode, `access` plus SYNCHRONIZE | FILE_READ_ATTRIBUTES, synchronous I/O, case-insensitive, the
// quality of service from SECURITY_SQOS_PRESENT flags), with FILE_COMPLETE_IF_OPLOCKED. Of the
// FILE_FLAG_* values only FILE_FLAG_BACKUP_SEMANTICS, FILE_FLAG_OPEN_REPARSE_POINT and
// FILE_FLAG_SEQUENTIAL_SCAN are understood; any other gives STATUS_INVALID_PARAMETER (attribute
// bits are passed on, as CreateFileW passes them). A path the
// system cannot convert gives STATUS_OBJECT_PATH_NOT_FOUND, which CreateFileW reports for it.
open_attempt open_existing_once(const std::wstring& path, DWORD access, DWORD flags);

// Runs `attempt` until it gives anything but OPLOCK_BREAK_IN_PROGRESS, closing each such handle
// at once and calling `pause` with the next of OPLOCK_BREAK_PAUSES in between; when the break is
// still pending after the last pause, fails with ERROR_SHARING_VIOLATION. Any other success keeps
// its handle; a failure status becomes its system error (RtlNtStatusToDosError), as CreateFileW
// reports it.
result<unique_hfile> open_without_oplock_wait(
    const std::function<open_attempt()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause);

// Sleeps on the calling thread: the pause of the shipped opens.
void sleep_for(std::chrono::milliseconds pause);

// Runs `call` on the calling thread and cancels its synchronous I/O (CancelSynchronousIo) from a
// timer if it has not returned after `limit`, again every 100 ms until it returns: a delete
// through a handle that breaks another handle's oplock waits for the acknowledgement otherwise.
// The call then fails as its I/O was cancelled (ERROR_OPERATION_ABORTED). I/O of the thread
// after `call` returned is never cancelled.
result<void> cancel_synchronous_io_after(std::chrono::milliseconds limit,
                                         const std::function<result<void>()>& call);

}  // namespace tolm_quarn_service_ipc::core::platform::client_path_waits
