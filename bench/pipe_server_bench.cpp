// The pipe server's cost: the GET round trip on one keep-alive connection (a route that answers
// at once) next to a raw overlapped named-pipe echo of the same request and reply sizes, in the
// same run; the service's GET /version and an authenticated GET /status on the same server; then
// 128 concurrent clients, each reconnecting after its 32nd reply as the server closes the
// connection there.
//
// Authentication under Wine needs the file-security emulation (Wine keeps no file security), so
// this program links it; the figures for the emulation's own calls and for the authentication
// alone are printed beside GET /status, to show its share.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/handshake.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/server/routes.hpp"
#include "core/server/http_codec.hpp"
#include "core/server/pipe_server.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"

namespace asio = boost::asio;
namespace server = tolm_quarn_service_ipc::core::server;
namespace async = tolm_quarn_service_ipc::core::async;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace ts = tolm_quarn_service_ipc::test_support;
namespace core = tolm_quarn_service_ipc::core;
using namespace std::chrono;

namespace {

constexpr int round_trips = 3000;

asio::awaitable<server::HandlerResult> route_ping(server::Request) {
  co_return server::message_response(200, 0, "Success");
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Round trips of `request` through the server, reconnecting after each 32nd (the server closes
// the connection there) and keeping the reconnect out of the figures; microseconds each.
std::vector<double> served_round_trips(const std::wstring& name, const std::string& request,
                                       int trips) {
  std::vector<double> us;
  int done = 0;
  while (done < trips + 20) {
    auto client = ts::PipeHttpClient::connect(name);
    for (int i = 0; i < 32 && done < trips + 20; ++i, ++done) {
      const auto t0 = steady_clock::now();
      client->send(request);
      auto reply = client->read_reply(seconds(10));
      const auto t1 = steady_clock::now();
      if (!reply || reply->status != 200) {
        std::fprintf(stderr, "round trip failed: %s\n", reply ? reply->body.c_str() : "no reply");
        std::exit(1);
      }
      if (done >= 20) us.push_back(duration<double, std::micro>(t1 - t0).count());
    }
  }
  return us;
}

template <class F>
std::vector<double> timed(int times, F f) {
  std::vector<double> us;
  for (int i = 0; i < times; ++i) {
    const auto t0 = steady_clock::now();
    f();
    us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  return us;
}

// Round trips of `request` on one connection; microseconds each.
std::vector<double> time_round_trips(ts::PipeHttpClient& client, const std::string& request,
                                     std::size_t reply_size) {
  std::vector<double> us;
  us.reserve(round_trips);
  for (int i = 0; i < round_trips + 100; ++i) {
    const auto t0 = steady_clock::now();
    client.send(request);
    while (client.pending().size() < reply_size) {
      if (client.read_some(seconds(10)) != ts::PipeHttpClient::ReadEnd::Data) {
        std::fprintf(stderr, "round trip failed at %d\n", i);
        std::exit(1);
      }
    }
    const auto t1 = steady_clock::now();
    client.read_reply(milliseconds(0));  // takes the reply out of the buffer
    if (i >= 100) us.push_back(duration<double, std::micro>(t1 - t0).count());  // after warm-up
  }
  return us;
}

// A raw overlapped pipe server on its own thread: reads a request of `in` bytes, writes `out`
// bytes, for one connection.
void echo_server(const std::wstring& name, std::size_t in, std::string out, HANDLE ready) {
  platform::unique_hfile pipe(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 512, 512, 0,
      nullptr));
  platform::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ::SetEvent(ready);
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD n = 0;
  if (!::ConnectNamedPipe(pipe.get(), &ov) && ::GetLastError() == ERROR_IO_PENDING) {
    ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
  }
  std::vector<char> buf(in);
  for (;;) {
    std::size_t got = 0;
    while (got < in) {
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      if (!::ReadFile(pipe.get(), buf.data() + got, static_cast<DWORD>(in - got), &n, &ov)) {
        if (::GetLastError() != ERROR_IO_PENDING) return;
        if (!::GetOverlappedResult(pipe.get(), &ov, &n, TRUE)) return;
      }
      if (n == 0) return;
      got += n;
    }
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (!::WriteFile(pipe.get(), out.data(), static_cast<DWORD>(out.size()), &n, &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) return;
      if (!::GetOverlappedResult(pipe.get(), &ov, &n, TRUE)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The number of concurrent clients of the last part; 128 unless given.
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 128;
  ts::ScopedFileSecurityStore store;
  ts::TempDirectory sandbox;
  ts::SeededOwner owner(sandbox.path(), "S-1-5-21-1-2-3-1001", 'a');
  if (!owner.ok || !ts::set_default_security(L"C:\\", ts::TRUSTED_DIRECTORY)) {
    std::fprintf(stderr, "cannot seed the owner\n");
    return 1;
  }
  ts::ServiceLoop loop;
  const std::wstring name = ts::unique_pipe_name("bench");
  server::ServerConfig config = server::server_config_for(name);
  // The two request log lines go to standard output and would be measured instead of the server.
  config.request_logging = false;
  server::Router router = server::build_router();
  router.add("GET", "/ping", route_ping);
  server::Server srv(config, std::move(router));
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(loop.ctx.get_executor(),
                                server::run_ipc_server_task(std::move(srv), stop_rx, std::move(done_tx)));
  while (server::open_pipe_instances(name) == 0) std::this_thread::sleep_for(milliseconds(5));

  const std::string request = ts::http_request("GET", "/ping");
  auto reply_bytes = [] {
    auto r = server::message_response(200, 0, "Success");
    return server::encode_response(*r);
  }();

  // 1. One keep-alive connection: the server closes after 32 requests, so reconnect then and keep
  // the reconnect out of the figures.
  std::vector<double> served;
  {
    int done = 0;
    while (done < round_trips + 100) {
      auto client = ts::PipeHttpClient::connect(name);
      for (int i = 0; i < 32 && done < round_trips + 100; ++i, ++done) {
        const auto t0 = steady_clock::now();
        client->send(request);
        auto reply = client->read_reply(seconds(10));
        const auto t1 = steady_clock::now();
        if (!reply || reply->status != 200) {
          std::fprintf(stderr, "round trip failed\n");
          return 1;
        }
        if (done >= 100) served.push_back(duration<double, std::micro>(t1 - t0).count());
      }
    }
  }

  // 2. A raw overlapped pipe echo of the same sizes.
  std::vector<double> raw;
  {
    const std::wstring echo_name = ts::unique_pipe_name("bench-echo");
    platform::unique_handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread echo(echo_server, echo_name, request.size(), reply_bytes, ready.get());
    ::WaitForSingleObject(ready.get(), INFINITE);
    auto client = ts::PipeHttpClient::connect(echo_name);
    raw = time_round_trips(*client, request, reply_bytes.size());
    client->close();
    echo.join();
  }

  const double served_median = percentile(served, 0.5), served_p99 = percentile(served, 0.99);
  const double raw_median = percentile(raw, 0.5), raw_p99 = percentile(raw, 0.99);
  std::printf("GET round trip (%zu request bytes, %zu reply bytes), %d trips:\n", request.size(),
              reply_bytes.size(), round_trips);
  std::printf("  pipe server: median %.1f us, p99 %.1f us\n", served_median, served_p99);
  std::printf("  raw overlapped pipe echo: median %.1f us, p99 %.1f us\n", raw_median, raw_p99);
  std::printf("  ratio: median %.2fx, p99 %.2fx\n", served_median / raw_median, served_p99 / raw_p99);

  // 3. The service's routes on the same server.
  {
    const std::string magic = fmt::format("X-IPC-Magic: {}\r\n", core::HANDSHAKE_SENTENCE);
    const auto version = served_round_trips(name, ts::http_request("GET", "/version", {}, magic), 1000);
    const std::string status_request = ts::http_request(
        "GET", "/status", owner.body(), "X-Orvi-Service-Protocol: 2.5\r\n");
    const auto status = served_round_trips(name, status_request, 300);
    const auto authentication =
        timed(300, [&] { (void)core::authenticate_owner(owner.credentials); });
    auto token_file = platform::open_existing(
        (owner.app_data / core::OWNER_TOKEN_FILE_NAME).native(), READ_CONTROL,
        platform::SHARE_ALL, 0);
    const auto security_read = timed(1000, [&] {
      (void)platform::file_security::read_security(
          token_file->get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    });
    std::printf("service routes on the same server:\n");
    std::printf("  GET /version: median %.1f us, p99 %.1f us\n", percentile(version, 0.5),
                percentile(version, 0.99));
    std::printf("  GET /status, authenticated, no active owner: median %.1f us, p99 %.1f us\n",
                percentile(status, 0.5), percentile(status, 0.99));
    std::printf("    of which authenticate_owner alone: median %.1f us\n",
                percentile(authentication, 0.5));
    std::printf("    one emulated security read (the emulation's unit of work; authentication\n"
                "    reads the directory's and the token file's): median %.1f us\n",
                percentile(security_read, 0.5));
  }

  // 4. Concurrent clients for 3 s.
  {
    std::atomic<long> requests{0}, errors{0};
    std::mutex lat_mutex;
    std::vector<double> lat;
    std::atomic<bool> go{false};
    const auto run_for = seconds(3);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        while (!go) std::this_thread::yield();
        const auto end = steady_clock::now() + run_for;
        while (steady_clock::now() < end) {
          auto client = ts::PipeHttpClient::connect(name, seconds(10));
          if (!client) {
            ++errors;
            continue;
          }
          for (int i = 0; i < 32 && steady_clock::now() < end; ++i) {
            const auto t0 = steady_clock::now();
            auto reply = client->send(request) ? client->read_reply(seconds(10)) : std::nullopt;
            if (!reply || reply->status != 200) {
              ++errors;
              break;
            }
            mine.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
            ++requests;
          }
        }
        std::lock_guard lock(lat_mutex);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    }
    const auto t0 = steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = duration<double>(steady_clock::now() - t0).count();
    std::printf("%d concurrent clients, reconnecting after each 32nd reply, %.1f s:\n", clients, secs);
    std::printf("  %ld requests, %.0f requests/s, p99 %.1f us, errors %ld\n", requests.load(),
                static_cast<double>(requests.load()) / secs, lat.empty() ? 0.0 : percentile(lat, 0.99),
                errors.load());
  }

  stop_tx.send();
  loop.run(task.join());
  return 0;
}
