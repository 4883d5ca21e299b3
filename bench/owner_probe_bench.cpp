// The service owner lock's health probe: one GET /magic round trip with a fresh client (open the
// pipe, identify and check its server, request, whole reply, close) against a first instance
// (owner_lock_holder), next to the probe's 150 ms time-out and a bare open and close of the same
// pipe.
//
// Under Wine no server runs as LocalSystem, which the shipped check requires; the probe here
// makes the same check (the same calls) and ignores only its verdict.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "client/pipe_client.hpp"
#include "core/handshake.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "support/child_process.hpp"
#include "support/temp_directory.hpp"

namespace asio = boost::asio;
namespace ipc = tolm_quarn_service_ipc;
using namespace std::chrono;

namespace {

constexpr int rounds = 200;
constexpr auto probe_timeout = milliseconds(150);

void print(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s median %7.3f ms  max %7.3f ms  min %7.3f ms  (%zu runs)\n", label,
              ms[ms.size() / 2], ms.back(), ms.front(), ms.size());
}

}  // namespace

int main() {
  ipc::test_support::TempDirectory root;
  const std::wstring pipe = ipc::core::platform::widen(
      fmt::format("\\\\.\\pipe\\orvi-bench-owner-{}", ::GetCurrentProcessId()));
  ipc::test_support::ChildProcess holder;
  if (!holder.start(ipc::test_support::program_directory() + L"\\owner_lock_holder.exe",
                    {L"magic", (root.path() / L"orvi-service").native(), pipe})) {
    std::fprintf(stderr, "owner_lock_holder could not be started\n");
    return 1;
  }
  const std::string ready = holder.read_line();
  if (ready.rfind("locked ", 0) != 0) {
    std::fprintf(stderr, "owner_lock_holder: %s\n", ready.c_str());
    return 1;
  }

  std::atomic<int> refusals{0};
  auto client = ipc::client::PipeClient::create(
      pipe, ipc::client::PipeClientSettings{probe_timeout, 1, milliseconds(25)},
      [&](std::uint32_t pid) -> ipc::result<void> {
        if (!ipc::client::require_server_account(pid)) ++refusals;
        return ipc::ok();
      });
  if (!client) return 1;

  asio::io_context ctx;
  std::vector<double> probes;
  int failures = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < rounds + 5; ++i) {
          ipc::client::PipeRequest request;
          request.target = "/magic";
          request.headers.emplace_back(ipc::core::MAGIC_HEADER, ipc::core::HANDSHAKE_SENTENCE);
          const auto start = steady_clock::now();
          auto response = co_await client->send(std::move(request));
          const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
          if (!response || response->status != 200) ++failures;
          if (i >= 5) probes.push_back(ms);  // the first few warm Wine up
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();

  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    const auto start = steady_clock::now();
    HANDLE h = INVALID_HANDLE_VALUE;
    while ((h = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) ==
               INVALID_HANDLE_VALUE &&
           ::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe.c_str(), 100);
    }
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    bare.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }

  print("probe GET /magic (fresh client, check)", probes);
  print("bare open and close of the pipe", bare);
  std::printf("%-40s %7.3f ms\n", "probe time-out", duration<double, std::milli>(probe_timeout).count());
  std::printf("failed probes: %d of %d; server checks that would refuse (not LocalSystem): %d\n",
              failures, rounds + 5, refusals.load());
  holder.close_stdin();
  holder.wait(10'000);
  return 0;
}
