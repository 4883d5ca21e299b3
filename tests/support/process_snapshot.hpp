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

inline std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> processes;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID});
  }
  ::CloseHandle(snapshot);
  return processes;
}

// When the process with this id was created; nothing when it cannot be opened.
inline std::optional<ULONGLONG> creation_time(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The processes among `processes` that `pid` started. Ids are reused (Wine's soon, being small):
// a process older than `pid` names it as parent only because its own parent had that id before.
inline std::vector<DWORD> children_of(DWORD pid, const std::vector<ProcessEntry>& processes) {
  std::vector<DWORD> children;
  const auto parent_created = creation_time(pid);
  for (const ProcessEntry& entry : processes) {
    if (entry.parent != pid || entry.pid == pid) continue;
    const auto created = creation_time(entry.pid);
    if (parent_created && created && *created < *parent_created) continue;
    children.push_back(entry.pid);
  }
  return children;
}

// The running processes that `pid` started.
inline std::vector<DWORD> children_of(DWORD pid) { return children_of(pid, running_processes()); }

}  // namespace tolm_quarn_service_ipc::test_support
