// The processes running now, as a toolhelp snapshot shows them, and who started which.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <optional>
#include <vector>

namespace tolm_quarn_service_ipc::test_support {

struct ProcessEntry {
  DWORD pid;
  DWORD parent;  // the id its parent had; the id may belong to another process by now
};

// The processes of one snapshot, and a time after it was taken: a process created later is not
// the one the snapshot saw under its id.
struct ProcessSnapshot {
  std::vector<ProcessEntry> entries;
  ULONGLONG taken_at = 0;
};

inline ULONGLONG time_now() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

inline ProcessSnapshot running_processes() {
  ProcessSnapshot processes;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes.entries.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID});
  }
  ::CloseHandle(snapshot);
  processes.taken_at = time_now();
  return processes;
}

// When `process` was created; nothing when that cannot be read.
inline std::optional<ULONGLONG> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// When the process with this id was created; nothing when it cannot be opened.
inline std::optional<ULONGLONG> creation_time(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  const auto created = creation_time(process);
  ::CloseHandle(process);
  return created;
}

// The processes of `processes` that `pid` started. Ids are reused (Wine's soon, being small): a
// process older than `pid` names it as parent only because its own parent had that id before, and
// one younger than the snapshot has the id of a process that has gone since.
inline std::vector<DWORD> children_of(DWORD pid, const ProcessSnapshot& processes) {
  std::vector<DWORD> children;
  const auto parent_created = creation_time(pid);
  for (const ProcessEntry& entry : processes.entries) {
    if (entry.parent != pid || entry.pid == pid) continue;
    const auto created = creation_time(entry.pid);
    if (created && parent_created && *created < *parent_created) continue;
    if (created && *created > processes.taken_at) continue;
    children.push_back(entry.pid);
  }
  return children;
}

// Opens the process that the snapshot listed as `pid`, with `access`: null when it is gone, or when
// a process started since has taken over its id.
inline HANDLE open_listed_process(DWORD pid, DWORD access, const ProcessSnapshot& processes) {
  const HANDLE process = ::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return nullptr;
  const auto created = creation_time(process);
  if (created && *created <= processes.taken_at) return process;
  ::CloseHandle(process);
  return nullptr;
}

// The running processes that `pid` started.
inline std::vector<DWORD> children_of(DWORD pid) { return children_of(pid, running_processes()); }

}  // namespace tolm_quarn_service_ipc::test_support
