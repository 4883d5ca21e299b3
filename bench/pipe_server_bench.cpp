// The pipe server's cost: the GET round trip on one keep-alive connection (a route that answers
// at once) next to a raw overlapped named-pipe echo of the same request and reply sizes, in the
// same run; then 128 concurrent clients, each reconnecting after its 32nd reply as the server
// closes the connection there.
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
#include "core/platform/handles.hpp"
#include "core/server/http_codec.hpp"
#include "core/server/pipe_server.hpp"
#include "support/pipe_http_client.hpp"
#include "support/service_loop.hpp"

namespace asio = boost::asio;
namespace server = tolm_quarn_service_ipc::core::server;
namespace async = tolm_quarn_service_ipc::core::async;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace ts = tolm_quarn_service_ipc::test_support;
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
  ts::ServiceLoop loop;
  const std::wstring name = ts::unique_pipe_name("bench");
  server::ServerConfig config = server::server_config_for(name);
  // The two request log lines go to standard output and would be measured instead of the server.
  config.request_logging = false;
  server::Router router;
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

  // 3. 128 concurrent clients for 3 s.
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
