// A process for the process tests to start, inspect and terminate.
//   process_test_helper sleep          sleeps for a minute (long enough for any test, short
//                                      enough that a failed test leaves nothing running for long)
//   process_test_helper tree           starts `sleep` as a child of its own, then sleeps
//   process_test_helper exit N         exits with code N at once
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

constexpr DWORD lifetime_ms = 60'000;

int start_child_and_sleep(const wchar_t* self) {
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return 2;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::Sleep(lifetime_ms);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"sleep") {
    ::Sleep(lifetime_ms);
    return 0;
  }
  if (mode == L"tree") {
    wchar_t self[MAX_PATH];
    if (!::GetModuleFileNameW(nullptr, self, MAX_PATH)) return 2;
    return start_child_and_sleep(self);
  }
  if (mode == L"exit" && argc > 2) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  return 2;
}
