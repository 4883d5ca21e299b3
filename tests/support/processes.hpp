// Helpers for tests that start processes: a copy of process_test_helper.exe in a directory of its
// own (so that nothing else running has its path), started processes that are terminated when
// the test ends, and the children of a process.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_snapshot.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline std::filesystem::path test_program_directory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

// A directory of its own under %TEMP%, removed with its contents at the end.
using ScratchDirectory = TempDirectory;

// The process_test_helper program copied into a scratch directory.
class HelperProgram {
 public:
  HelperProgram() {
    path_ = directory_.path() / L"process_test_helper.exe";
    std::filesystem::copy_file(test_program_directory() / L"process_test_helper.exe", path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchDirectory directory_;
  std::filesystem::path path_;
};

// A started process, terminated (with the children it started) when the object goes.
class Spawned {
 public:
  Spawned(const std::filesystem::path& program, const std::wstring& arguments) {
    std::wstring command_line = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
      return;
    }
    ::CloseHandle(info.hThread);
    handle_ = info.hProcess;
    pid_ = info.dwProcessId;
  }
  ~Spawned() {
    for (const HANDLE h : child_handles_) {
      ::TerminateProcess(h, 1);
      ::CloseHandle(h);
    }
    if (handle_) {
      ::TerminateProcess(handle_, 1);
      ::WaitForSingleObject(handle_, 5'000);
      ::CloseHandle(handle_);
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  DWORD pid() const { return pid_; }
  HANDLE handle() const { return handle_; }

  bool exited() const { return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
  void wait_for_exit() const { ::WaitForSingleObject(handle_, 10'000); }

  // Waits for the process's first child and opens it (kept open, so its id stays its own).
  HANDLE first_child() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto processes = running_processes();
      for (const DWORD child : children_of(pid_, processes)) {
        if (HANDLE h = open_listed_process(child, SYNCHRONIZE | PROCESS_TERMINATE, processes)) {
          child_handles_.push_back(h);
          return h;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "process " << pid_ << " started no child";
    return nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
  DWORD pid_ = 0;
  std::vector<HANDLE> child_handles_;
};

// An id that no process has had: Wine's ids are small multiples of four, and Windows', though
// larger, stay far below this one.
inline constexpr std::uint32_t never_used_pid = 0xFFFF'FFF0u;

}  // namespace tolm_quarn_service_ipc::test_support
