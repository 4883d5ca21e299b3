// A service program for the tests that need a registered service in a given state. The service
// control manager starts it with the path of a behaviour file as its one argument (without one,
// `behaviour.txt` beside the program is read):
//   (empty)                 run until stopped, then report Stopped at once
//   stop_pending_ms N       after Stop, report StopPending for N ms before Stopped
//   stop_pending_forever    after Stop, stay StopPending (the process ends after a minute, so
//                           that a failed test leaves nothing behind for long)
// and, one per line, what its pipe answers while it runs:
//   pipe NAME               serve the pipe NAME (GET /magic answers as the service does)
//   pipe_delay_ms N         open the pipe only N ms after reporting Running
//   reply METHOD TARGET STATUS BODY...   answer this route with STATUS and the rest of the line
//   close METHOD TARGET     close the connection of this route without a reply
// Unscripted routes answer 404. The service name is the one the manager passes to the service's
// main function.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/wide.hpp"
#include "support/pipe_responder.hpp"

namespace {

namespace test_support = tolm_quarn_service_ipc::test_support;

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
  std::string content(65536, '\0');
  DWORD got = 0;
  ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  ::CloseHandle(file);
  content.resize(got);
  return content;
}

struct Route {
  std::string method;
  std::string target;
  test_support::HttpReply reply;
};

struct PipeScript {
  std::wstring pipe_name;
  DWORD delay_ms = 0;
  std::vector<Route> routes;
};

PipeScript read_pipe_script(const std::string& behaviour) {
  PipeScript script;
  std::istringstream lines(behaviour);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "pipe") {
      std::string name;
      words >> name;
      script.pipe_name = tolm_quarn_service_ipc::core::platform::widen(name);
    } else if (word == "pipe_delay_ms") {
      words >> script.delay_ms;
    } else if (word == "reply" || word == "close") {
      Route route;
      words >> route.method >> route.target;
      if (word == "reply") {
        words >> route.reply.status;
        std::getline(words >> std::ws, route.reply.body);
        route.reply.headers.emplace_back("Content-Type", "application/json");
      } else {
        route.reply.close_unanswered = true;
      }
      script.routes.push_back(std::move(route));
    }
  }
  return script;
}

std::optional<test_support::HttpReply> answer(const PipeScript& script,
                                             const test_support::HttpRequest& request) {
  for (const auto& route : script.routes) {
    if (route.method == request.method && route.target == request.target) return route.reply;
  }
  return test_support::answer_magic(request);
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
  const PipeScript script = read_pipe_script(read_behaviour());
  std::unique_ptr<test_support::PipeResponder> responder;
  std::thread opener;
  if (!script.pipe_name.empty()) {
    opener = std::thread([&] {
      if (::WaitForSingleObject(stop_requested, script.delay_ms) == WAIT_OBJECT_0) return;
      responder = std::make_unique<test_support::PipeResponder>(
          script.pipe_name,
          [&script](const test_support::HttpRequest& request) { return answer(script, request); });
    });
  }
  if (::WaitForSingleObject(stop_requested, lifetime_ms) == WAIT_OBJECT_0) {
    const std::string behaviour = read_behaviour();
    if (behaviour.rfind("stop_pending_forever", 0) == 0) {
      ::Sleep(lifetime_ms);
    } else if (behaviour.rfind("stop_pending_ms ", 0) == 0) {
      ::Sleep(static_cast<DWORD>(std::strtoul(behaviour.c_str() + 16, nullptr, 10)));
    }
  }
  if (opener.joinable()) opener.join();
  responder.reset();
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) {
    behaviour_file = argv[1];
  } else {
    // Registered without arguments (as the installer registers its service executable): the
    // behaviour file lies beside the program.
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n < MAX_PATH ? n : 0);
    behaviour_file = path.substr(0, path.find_last_of(L'\\') + 1) + L"behaviour.txt";
  }
  stop_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t empty_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty_name, service_main}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 2;
}
