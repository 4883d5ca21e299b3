// The installer's pipe calls: one GET /magic round trip with a new client per call, as the
// installer makes them (the settings of IPC_CONFIG, the server identity check through the service
// control manager on the new connection), next to the same request without the check, against a
// registered test service that serves the pipe. A miss is a call that failed after the client's
// retries; printed beside the per-attempt time-out and the retry count.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "management/service_client.hpp"
#include "management/service_manager.hpp"
#include "support/service_loop.hpp"
#include "support/test_service.hpp"

namespace ipc = tolm_quarn_service_ipc;
using namespace std::chrono;

namespace {

constexpr int rounds = 200;

void print(const char* label, std::vector<double> ms, int failures) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-44s no successful round (%d failures)\n", label, failures);
    return;
  }
  const auto& config = ipc::management::DEFAULT_IPC_CONFIG;
  std::printf("%-44s median %7.3f ms  worst %7.3f ms  (%zu runs, %d missed after %u retries; "
              "per-attempt time-out %lld ms)\n",
              label, ms[ms.size() / 2], ms.back(), ms.size(), failures, config.max_retries,
              static_cast<long long>(config.default_timeout.count()));
}

std::vector<double> measure(const std::wstring& pipe, ipc::client::ServerCheck check,
                            int& failures) {
  std::vector<double> ms;
  for (int i = 0; i < rounds + 5; ++i) {
    const auto start = steady_clock::now();
    auto outcome = ipc::test_support::run_to_completion(
        [&]() -> boost::asio::awaitable<ipc::result<void>> {
          ORVI_CO_TRY(auto client, co_await ipc::management::installer_pipe_client(pipe, check));
          ipc::client::PipeRequest magic;
          magic.target = "/magic";
          magic.retry_on_timeout = true;  // as the installer sends it
          ORVI_CO_TRY(auto reply,
                      co_await client.send(ipc::management::add_magic_header(std::move(magic))));
          if (reply.status != 200) co_return ipc::Error::msg("unexpected status");
          co_return ipc::ok();
        }());
    const double took = duration<double, std::milli>(steady_clock::now() - start).count();
    if (i < 5) continue;  // warm-up
    if (outcome) {
      ms.push_back(took);
    } else {
      ++failures;
    }
  }
  return ms;
}

}  // namespace

int main() {
  auto manager = ipc::management::connect_service_manager(SC_MANAGER_CONNECT |
                                                          SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().chain().c_str());
    return 1;
  }
  const std::wstring pipe = ipc::core::platform::widen(
      fmt::format("\\\\.\\pipe\\orvi-bench-installer-{}", ::GetCurrentProcessId()));
  ipc::test_support::TestService service(
      fmt::format("pipe {}\n", ipc::core::platform::narrow(pipe)));
  if (!service.create(manager->get()) || !service.start_and_wait_running()) {
    std::fprintf(stderr, "the test service could not be started\n");
    return 1;
  }
  const std::wstring name = service.name();
  // The pipe opens just after the service reports Running.
  ipc::test_support::eventually([&] {
    return ::WaitNamedPipeW(pipe.c_str(), 0) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
  });

  int checked_failures = 0;
  auto checked = measure(
      pipe,
      [&](std::uint32_t pid) {
        return ipc::management::verify_pipe_server_identity_of(name, pid);
      },
      checked_failures);
  int bare_failures = 0;
  auto bare = measure(pipe, {}, bare_failures);
  print("GET /magic, new client, identity check", std::move(checked), checked_failures);
  print("GET /magic, new client, no check", std::move(bare), bare_failures);
  return 0;
}
