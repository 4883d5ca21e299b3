// A service program for the tests that need a registered service in a given state. The service
// control manager starts it with the path of a behaviour file as its one argument:
//   (empty)                 run until stopped, then report Stopped at once
//   stop_pending_ms N       after Stop, report StopPending for N ms before Stopped
//   stop_pending_forever    after Stop, stay StopPending (the process ends after a minute, so
//                           that a failed test leaves nothing behind for long)
// The service name is the one the manager passes to the service's main function.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

constexpr DWORD lifetime_ms = 60'000;

std::wstring behaviour_file;
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_requested = nullptr;

void report(DWORD state, DWORD wait_hint = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = wait_hint;
  ::SetServiceStatus(status_handle, &status);
}

std::string read_behaviour() {
  const HANDLE file = ::CreateFileW(behaviour_file.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[256];
  DWORD got = 0;
  ::ReadFile(file, buffer, sizeof(buffer), &got, nullptr);
  ::CloseHandle(file);
  return std::string(buffer, got);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 30'000);
    ::SetEvent(stop_requested);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
  status_handle = ::RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", control, nullptr);
  if (!status_handle) return;
  report(SERVICE_RUNNING);
  if (::WaitForSingleObject(stop_requested, lifetime_ms) == WAIT_OBJECT_0) {
    const std::string behaviour = read_behaviour();
    if (behaviour.rfind("stop_pending_forever", 0) == 0) {
      ::Sleep(lifetime_ms);
    } else if (behaviour.rfind("stop_pending_ms ", 0) == 0) {
      ::Sleep(static_cast<DWORD>(std::strtoul(behaviour.c_str() + 16, nullptr, 10)));
    }
  }
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) behaviour_file = argv[1];
  stop_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t empty_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty_name, service_main}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 2;
}
