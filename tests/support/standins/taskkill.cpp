// Stand-in for taskkill.exe: `/PID n [/PID m ...] [/T] [/F]` terminates each process (and with /T
// its descendants, found by a toolhelp snapshot). Exit codes as the real program's: 0 when every
// process was terminated, 128 when a process was not found, 1 on other failures.
//
// STANDIN_TASKKILL_MODE: "fail" exits 1, "noop" exits 0, "crash" exits 0xC0000005, each without
// terminating anything; "hang" terminates nothing and exits 1 only after a minute (a hung
// taskkill; the test that asks for it ends it sooner).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <optional>
#include <vector>

#include "standin.hpp"

namespace {

struct Entry {
  DWORD parent;
};

std::optional<ULONGLONG> creation_time(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The running processes by id, with their parent ids.
std::map<DWORD, Entry> snapshot_processes() {
  std::map<DWORD, Entry> processes;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes[entry.th32ProcessID] = Entry{entry.th32ParentProcessID};
  }
  ::CloseHandle(snapshot);
  return processes;
}

// The root first, then its descendants breadth first. A process whose recorded parent id was
// reused by a younger process is not that process's child.
std::vector<DWORD> process_tree(DWORD root, const std::map<DWORD, Entry>& processes) {
  std::vector<DWORD> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto parent_created = creation_time(tree[i]);
    for (const auto& [pid, entry] : processes) {
      if (entry.parent != tree[i] || pid == tree[i]) continue;
      bool seen = false;
      for (const DWORD known : tree) seen = seen || known == pid;
      if (seen) continue;
      const auto created = creation_time(pid);
      if (parent_created && created && *created < *parent_created) continue;
      tree.push_back(pid);
    }
  }
  return tree;
}

bool terminate(DWORD pid, DWORD parent) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  const bool ok = process && ::TerminateProcess(process, 1);
  if (process) ::CloseHandle(process);
  if (ok && parent != 0) {
    std::wprintf(L"SUCCESS: The process with PID %lu (child process of PID %lu) has been terminated.\n",
                 pid, parent);
  } else if (ok) {
    std::wprintf(L"SUCCESS: The process with PID %lu has been terminated.\n", pid);
  } else {
    std::fwprintf(stderr, L"ERROR: The process with PID %lu could not be terminated.\n", pid);
  }
  return ok;
}

int usage() {
  std::fwprintf(stderr, L"ERROR: Invalid argument/option.\n");
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  standin::record_command_line(L"TASKKILL");
  const std::wstring mode = standin::mode(L"TASKKILL");
  if (mode == L"fail") return 1;
  if (mode == L"noop") return 0;
  if (mode == L"crash") return static_cast<int>(0xC0000005u);
  if (mode == L"hang") {
    ::Sleep(60'000);
    return 1;
  }

  std::vector<DWORD> roots;
  bool tree = false;
  for (int i = 1; i < argc; ++i) {
    if (_wcsicmp(argv[i], L"/PID") == 0 && i + 1 < argc) {
      wchar_t* end = nullptr;
      const unsigned long pid = std::wcstoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != L'\0') return usage();
      roots.push_back(static_cast<DWORD>(pid));
    } else if (_wcsicmp(argv[i], L"/T") == 0) {
      tree = true;
    } else if (_wcsicmp(argv[i], L"/F") != 0) {
      return usage();
    }
  }
  if (roots.empty()) return usage();

  const auto processes = snapshot_processes();
  int status = 0;
  for (const DWORD root : roots) {
    if (processes.find(root) == processes.end()) {
      std::fwprintf(stderr, L"ERROR: The process \"%lu\" not found.\n", root);
      status = 128;
      continue;
    }
    const auto victims = tree ? process_tree(root, processes) : std::vector<DWORD>{root};
    for (const DWORD pid : victims) {
      if (!terminate(pid, pid == root ? 0 : processes.at(pid).parent) && status == 0) status = 1;
    }
  }
  return status;
}
