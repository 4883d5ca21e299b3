// The service under the service manager: StartServiceW to the first answered GET /magic, and
// Stop to the stopped state, next to a bare service that only reports its states (Start to
// running, Stop to stopped) and the same bare service answering GET /magic on a pipe of its own.
// The service is the test build (orvi-service-test): under Wine only the file-security emulation
// lets its checks of the service root pass; it uses the store that prepare-prefix names in the
// prefix's environment.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/handshake.hpp"
#include "core/platform/wide.hpp"
#include "management/service_manager.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/registered_program.hpp"
#include "support/test_service.hpp"

namespace ipc = tolm_quarn_service_ipc;
using namespace std::chrono;
using ipc::management::ServiceRunState;

namespace {

constexpr int rounds = 10;

struct Figures {
  std::vector<double> start_ms;
  std::vector<double> stop_ms;
  int failures = 0;
};

void print(const char* label, std::vector<double> ms, int failures) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-52s no successful round (%d failures)\n", label, failures);
    return;
  }
  std::printf("%-52s median %8.2f ms  worst %8.2f ms  (%zu runs, %d failed)\n", label,
              ms[ms.size() / 2], ms.back(), ms.size(), failures);
}

double since(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

// GET /magic answered with 200 on `pipe`, tried until `deadline`.
bool magic_answered(const std::wstring& pipe, steady_clock::time_point deadline) {
  const std::string request = ipc::test_support::http_request(
      "GET", "/magic", {},
      fmt::format("{}: {}\r\n", ipc::core::MAGIC_HEADER, ipc::core::HANDSHAKE_SENTENCE));
  while (steady_clock::now() < deadline) {
    if (auto client = ipc::test_support::PipeHttpClient::connect(pipe, milliseconds(0))) {
      if (client->send(request)) {
        const auto reply = client->read_reply(seconds(5));
        if (reply && reply->status == 200) return true;
      }
    }
    ::Sleep(1);
  }
  return false;
}

// One round: start, wait for `ready`, stop, wait for stopped and for the process's end. The first
// round is a warm-up (StartServiceW can fail with 1055 just after the prefix booted).
template <class Ready>
void measure(Figures& figures, SC_HANDLE service, const std::function<bool()>& start,
             Ready ready, const std::function<void()>& ended) {
  for (int i = 0; i <= rounds; ++i) {
    const auto started = steady_clock::now();
    if (!start() || !ready()) {
      ++figures.failures;
      continue;
    }
    const double start_ms = since(started);
    const auto stopping = steady_clock::now();
    bool stopped = static_cast<bool>(ipc::management::stop_service(service));
    while (stopped) {
      const auto status = ipc::management::query_service_status(service);
      if (!status) {
        stopped = false;
      } else if (status->state == ServiceRunState::Stopped) {
        break;
      } else if (since(stopping) > 30'000) {
        stopped = false;
      } else {
        ::Sleep(1);
      }
    }
    const double stop_ms = since(stopping);
    ended();
    if (!stopped) {
      ++figures.failures;
      continue;
    }
    if (i == 0) continue;
    figures.start_ms.push_back(start_ms);
    figures.stop_ms.push_back(stop_ms);
  }
}

bool running(SC_HANDLE service) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (steady_clock::now() < deadline) {
    const auto status = ipc::management::query_service_status(service);
    if (status && status->state == ServiceRunState::Running) return true;
    ::Sleep(1);
  }
  return false;
}

}  // namespace

int main() {
  ipc::test_support::ScopedFileSecurityStore store(ipc::test_support::SERVICE_MANAGER_STORE);
  if (!ipc::test_support::set_default_security(L"C:\\", ipc::test_support::TRUSTED_DIRECTORY)) {
    std::printf("could not seed the file-security store\n");
    return 1;
  }

  Figures service;
  {
    ipc::test_support::RegisteredProgram program;
    const std::wstring pipe = L"\\\\.\\pipe\\orvi-service";
    measure(
        service, program.handle(), [&] { return program.start(); },
        [&] { return magic_answered(pipe, steady_clock::now() + seconds(30)); },
        [&] { program.process_exit_code(); });
  }

  auto manager = ipc::management::connect_service_manager(SC_MANAGER_CONNECT |
                                                          SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    std::printf("no service manager: %s\n", manager.error().chain().c_str());
    return 1;
  }
  Figures bare;
  {
    ipc::test_support::TestService test_service("");
    if (test_service.create(manager->get())) {
      measure(
          bare, test_service.handle(),
          [&] { return static_cast<bool>(ipc::management::start_service(test_service.handle())) ||
                       test_service.start_and_wait_running(); },
          [&] { return running(test_service.handle()); }, [] {});
    }
  }
  Figures bare_pipe;
  {
    const std::wstring pipe = ipc::test_support::unique_pipe_name("bare-service");
    ipc::test_support::TestService test_service("pipe " + ipc::core::platform::narrow(pipe) +
                                                "\n");
    if (test_service.create(manager->get())) {
      measure(
          bare_pipe, test_service.handle(),
          [&] { return static_cast<bool>(ipc::management::start_service(test_service.handle())) ||
                       test_service.start_and_wait_running(); },
          [&] { return magic_answered(pipe, steady_clock::now() + seconds(30)); }, [] {});
    }
  }

  print("orvi-service-test: StartServiceW to first GET /magic", service.start_ms, service.failures);
  print("orvi-service-test: Stop to stopped", service.stop_ms, service.failures);
  print("bare service: StartServiceW to running", bare.start_ms, bare.failures);
  print("bare service: Stop to stopped", bare.stop_ms, bare.failures);
  print("bare service with a pipe: StartServiceW to GET /magic", bare_pipe.start_ms,
        bare_pipe.failures);
  print("bare service with a pipe: Stop to stopped", bare_pipe.stop_ms, bare_pipe.failures);
  return 0;
}
