// Stand-in for taskkill.exe: `/PID n [/PID m ...] [/T] [/F]` terminates each process (and with /T
// its descendants, found by a toolhelp snapshot). Exit codes as the real program's: 0 when every
// process was terminated, 128 when a process was not found, 1 on other failures.
//
// STANDIN_TASKKILL_MODE: "fail" exits 1, "noop" exits 0, "crash" exits 0xC0000005, each without
// terminating anything; "hang" terminates nothing and exits 1 only after a minute (a hung
// taskkill; the test that asks for it ends it sooner).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <vector>

#include "standin.hpp"
#include "support/process_snapshot.hpp"

namespace {

using tolm_quarn_service_ipc::test_support::children_of;
using tolm_quarn_service_ipc::test_support::open_listed_process;
using tolm_quarn_service_ipc::test_support::ProcessEntry;
using tolm_quarn_service_ipc::test_support::ProcessSnapshot;
using tolm_quarn_service_ipc::test_support::running_processes;

// The root first, then its descendants breadth first.
std::vector<DWORD> process_tree(DWORD root, const ProcessSnapshot& processes) {
  std::vector<DWORD> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const DWORD child : children_of(tree[i], processes)) {
      if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
    }
  }
  return tree;
}

// Terminates the process that the snapshot saw as `pid`: not one that took over the id since.
bool terminate(DWORD pid, DWORD parent, const ProcessSnapshot& processes) {
  const HANDLE process = open_listed_process(pid, PROCESS_TERMINATE, processes);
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

  const auto processes = running_processes();
  const auto parent_of = [&](DWORD pid) {
    for (const ProcessEntry& entry : processes.entries) {
      if (entry.pid == pid) return std::optional<DWORD>(entry.parent);
    }
    return std::optional<DWORD>();
  };
  int status = 0;
  for (const DWORD root : roots) {
    if (!parent_of(root)) {
      std::fwprintf(stderr, L"ERROR: The process \"%lu\" not found.\n", root);
      status = 128;
      continue;
    }
    const auto victims = tree ? process_tree(root, processes) : std::vector<DWORD>{root};
    for (const DWORD pid : victims) {
      if (!terminate(pid, pid == root ? 0 : *parent_of(pid), processes) && status == 0) status = 1;
    }
  }
  return status;
}
