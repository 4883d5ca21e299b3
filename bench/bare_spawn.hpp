// The baselines of the core start benchmarks: a bare CreateProcessW of a program (the fake core
// beside the benchmark), either polled every millisecond until the control pipe it creates opens
// (then terminated), or told to end right after creating its pipe and awaited on its process
// handle, which asks nothing of the Wine server while the program starts.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/win_error.hpp"

namespace orvi_bench {

// The directory of the running benchmark, where the build puts the test programs too.
inline std::filesystem::path program_directory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

// Starts `program` with nothing but CreateProcessW; the process handle, its thread's closed.
inline tolm_quarn_service_ipc::result<tolm_quarn_service_ipc::core::platform::unique_hfile>
bare_start(const std::filesystem::path& program, std::wstring command_line) {
  namespace platform = tolm_quarn_service_ipc::core::platform;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return platform::last_os_error().context("CreateProcessW failed");
  }
  ::CloseHandle(info.hThread);
  return platform::unique_hfile(info.hProcess);
}

// Milliseconds from CreateProcessW of `program` until `pipe` opens.
inline tolm_quarn_service_ipc::result<double> bare_spawn_until_pipe_ms(
    const std::filesystem::path& program, std::wstring command_line, const std::wstring& pipe) {
  namespace platform = tolm_quarn_service_ipc::core::platform;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  ORVI_TRY(const platform::unique_hfile process, bare_start(program, std::move(command_line)));
  for (;;) {
    const platform::unique_hfile opened(
        ::CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (opened) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 5'000);
  return ms;
}

// Milliseconds from CreateProcessW of `program` until it has ended; with a fake core told
// "exit_after_ms: 0", until it has created its pipe and ended.
inline tolm_quarn_service_ipc::result<double> bare_spawn_until_exit_ms(
    const std::filesystem::path& program, std::wstring command_line) {
  namespace platform = tolm_quarn_service_ipc::core::platform;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  ORVI_TRY(const platform::unique_hfile process, bare_start(program, std::move(command_line)));
  if (::WaitForSingleObject(process.get(), 30'000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    return tolm_quarn_service_ipc::Error::msg("the program did not end within 30 s");
  }
  const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  if (code != 0) {
    return tolm_quarn_service_ipc::Error::msg(fmt::format("the program ended with {}", code));
  }
  return ms;
}

}  // namespace orvi_bench
