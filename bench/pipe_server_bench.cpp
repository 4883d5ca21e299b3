// The pipe server's cost per request: GET /version on one kept-alive connection next to a bare
// pipe server thread answering the same request with the same reply bytes, the sides alternating
// connection by connection in one run, the client reading 1 MiB at a time on all; the server runs
// on one thread (as the service does) and on eight (as its console mode does on eight processors);
// an authenticated GET /status on the same server; then 128 concurrent clients, each reconnecting
// after its 32nd reply as the server closes the connection there. Request logging is on, as the
// service runs, its lines going to a file.
//
// Authentication under Wine needs the file-security emulation (Wine keeps no file security), so
// this program links it; the figures for the emulation's own calls and for the authentication
// alone are printed beside GET /status, to show its share.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/async/loop.hpp"
#include "core/async/oneshot.hpp"
#include "core/handshake.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/handles.hpp"
#include "core/server/routes.hpp"
#include "core/server/pipe_server.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

#include "alternating_sides.hpp"
#include "pipe_bench.hpp"

namespace asio = boost::asio;
namespace server = tolm_quarn_service_ipc::core::server;
namespace async = tolm_quarn_service_ipc::core::async;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace ts = tolm_quarn_service_ipc::test_support;
namespace core = tolm_quarn_service_ipc::core;
using namespace std::chrono;

namespace {

constexpr int rounds = 101;  // the first is a warm-up
constexpr int trips_per_connection = 31;  // the server closes a connection after its 32nd reply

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

// The service's server with its route table, the root of a run on `loop` (as the service starts
// its run), serving until `stop` is sent.
struct BenchServer {
  BenchServer(asio::io_context& loop, std::string_view label, bool request_logging)
      : name(ts::unique_pipe_name(label)) {
    server::ServerConfig config = server::server_config_for(name);
    config.request_logging = request_logging;
    server::Server srv(std::move(config), server::build_router());
    auto [stop_tx, stop_rx] = async::make_oneshot();
    auto [done_tx, done_rx] = async::make_oneshot();
    stop = std::move(stop_tx);
    async::start_root(loop,
                      server::run_ipc_server_task(std::move(srv), std::move(stop_rx),
                                                  std::move(done_tx)),
                      [ended = ended](std::exception_ptr, server::server_result<void>) {
                        ended->set_value();
                      });
    while (server::open_pipe_instances(name) == 0) std::this_thread::sleep_for(milliseconds(5));
  }

  // Stops the server and waits for its run to end.
  void stop_and_wait() {
    stop.send();
    ended->get_future().wait();
  }

  std::wstring name;
  async::OneShotSender stop;
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
};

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

// One kept-alive connection's round trips of `request`, appended in microseconds; false on a
// failure.
bool kept_alive_trips(const std::wstring& name, const std::string& request, std::vector<double>* us) {
  auto client = orvi_bench::BulkPipeClient::connect(name);
  if (!client) return false;
  for (int i = 0; i < trips_per_connection; ++i) {
    const auto t0 = steady_clock::now();
    if (client->round_trip(request) == 0) return false;
    if (us) us->push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The number of concurrent clients of the last part; 128 unless given.
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 128;
  // Figures go to the original standard output; the server's log lines to a file.
  std::FILE* report = _fdopen(_dup(_fileno(stdout)), "w");
  ts::ScopedFileSecurityStore store;
  ts::TempDirectory sandbox;
  if (!std::freopen(platform::narrow((sandbox / L"service.log").native()).c_str(), "w", stdout)) {
    std::fprintf(stderr, "cannot redirect the log\n");
    return 1;
  }
  ts::SeededOwner owner(sandbox.path(), "S-1-5-21-1-2-3-1001", 'a');
  if (!owner.ok || !ts::set_default_security(L"C:\\", ts::TRUSTED_DIRECTORY)) {
    std::fprintf(stderr, "cannot seed the owner\n");
    return 1;
  }
  ts::ServiceLoop loop;
  BenchServer logged_server(loop.ctx, "bench", true);
  // The same server without the request log lines, to show their share.
  BenchServer quiet_server(loop.ctx, "bench-quiet", false);
  // The same server on eight threads.
  asio::io_context eight_ctx(8);
  auto eight_threads = async::LoopThreads::start(eight_ctx, 8);
  if (!eight_threads) {
    std::fprintf(stderr, "%s\n", eight_threads.error().report().c_str());
    return 1;
  }
  BenchServer eight_server(eight_ctx, "bench-eight", true);
  const std::wstring& name = logged_server.name;

  const std::string magic = fmt::format("X-IPC-Magic: {}\r\n", core::HANDSHAKE_SENTENCE);
  const std::string request = ts::http_request("GET", "/version", {}, magic);
  std::string reply_bytes;
  {
    auto client = orvi_bench::BulkPipeClient::connect(name);
    const std::size_t size = client ? client->round_trip(request) : 0;
    if (size == 0) {
      std::fprintf(stderr, "GET /version failed\n");
      return 1;
    }
    reply_bytes = std::string(client->last(size));
  }

  // 1. GET /version on kept-alive connections, alternating with the bare server's same exchange.
  orvi_bench::SideTimes sides;  // ours: the pipe server; floor: the bare one
  std::vector<double> quiet;
  std::vector<double> eight;
  {
    orvi_bench::BarePipeServer echo(ts::unique_pipe_name("bench-bare"), {reply_bytes}, request.size());
    const std::wstring* const names[] = {&name, &echo.name(), &quiet_server.name, &eight_server.name};
    std::vector<double>* const into_side[] = {&sides.ours, &sides.floor, &quiet, &eight};
    for (int round = 0; round < rounds; ++round) {
      // The order of the sides turns round by round.
      for (int side = 0; side < 4; ++side) {
        const int which = (round + side) % 4;
        const std::wstring& to = *names[which];
        std::vector<double>* into = round == 0 ? nullptr : into_side[which];
        if (!kept_alive_trips(to, request, into)) {
          std::fprintf(stderr, "round trip failed in round %d\n", round);
          return 1;
        }
      }
    }
  }
  std::fprintf(report, "GET /version on kept-alive connections (%zu request bytes, %zu reply bytes), %d trips\n"
                       "a connection, connections alternating between the sides:\n",
               request.size(), reply_bytes.size(), trips_per_connection);
  const orvi_bench::SidesReport figures{report, "us", "samples"};
  orvi_bench::print_sides(figures, "pipe server (logging on)", "bare pipe server, same bytes",
                          sides);
  orvi_bench::print_side(figures, "pipe server, logging off", orvi_bench::spread_of(quiet),
                         "the request log lines' share");
  orvi_bench::print_sides(figures, "pipe server on 8 threads (logging on)",
                          "bare pipe server, same bytes", orvi_bench::SideTimes{eight, sides.floor});

  // 2. An authenticated route on the same server.
  {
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
    std::fprintf(report, "an authenticated route on the same server:\n");
    std::fprintf(report, "  GET /status, authenticated, no active owner: median %.1f us, p99 %.1f us\n",
                orvi_bench::median(status), orvi_bench::percentile(status, 99));
    std::fprintf(report, "    of which authenticate_owner alone: median %.1f us\n",
                orvi_bench::median(authentication));
    std::fprintf(report, "    one emulated security read (the emulation's unit of work; authentication\n"
                "    reads the directory's and the token file's): median %.1f us\n",
                orvi_bench::median(security_read));
  }

  // 3. Concurrent clients for 3 s.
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
    std::fprintf(report, "%d concurrent clients, reconnecting after each 32nd reply, %.1f s:\n", clients, secs);
    std::fprintf(report, "  %ld requests, %.0f requests/s, p99 %.1f us, errors %ld\n", requests.load(),
                static_cast<double>(requests.load()) / secs, orvi_bench::percentile(lat, 99),
                errors.load());
  }

  logged_server.stop_and_wait();
  quiet_server.stop_and_wait();
  eight_server.stop_and_wait();
  eight_threads->stop_and_join();
  std::fflush(report);
  return 0;
}
