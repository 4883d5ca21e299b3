// A second process for the execution lock tests.
//   execution_lock_holder hold <mutex> <file>     takes the lock and prints "held <0|1>", "busy"
//                                                 or "error <chain>"; releases it when its input
//                                                 ends
//   execution_lock_holder abandon <mutex> <file>  the same, but when its input ends it dies
//                                                 holding the lock (exit code 3)
//   execution_lock_holder idle                    prints "ready" and waits for its input to end
// Copied under a core's file name it stands in for a running core.
#include <windows.h>

#include <cstdio>
#include <string>
#include <variant>

#include "core/execution_lock.hpp"

namespace {

using namespace tolm_quarn_service_ipc;

void wait_for_end_of_input() {
  char buffer[64];
  DWORD n = 0;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"idle") {
    say("ready");
    wait_for_end_of_input();
    return 0;
  }
  if ((mode != L"hold" && mode != L"abandon") || argc != 4) {
    say("usage: execution_lock_holder hold|abandon <mutex> <file> | idle");
    return 2;
  }
  auto attempt = core::start_execution_lock_owner(argv[2], std::filesystem::path(argv[3]));
  if (!attempt) {
    say("error " + attempt.error().chain());
    return 1;
  }
  if (std::holds_alternative<core::ExecutionLockBusy>(*attempt)) {
    say("busy");
    return 0;
  }
  say(std::get<core::CoreExecutionLock>(*attempt).legacy_held() ? "held 1" : "held 0");
  wait_for_end_of_input();
  if (mode == L"abandon") ::TerminateProcess(::GetCurrentProcess(), 3);  // dies holding the mutex
  return 0;
}
