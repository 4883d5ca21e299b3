// GET /tolm/log-snapshot of an 8 MiB core log (a 4 MiB tail, 8 MiB of hexadecimal text) through
// the pipe server, next to a bare pipe server thread writing the same reply (the same bytes,
// prepared beforehand) in one WriteFile. The two sides alternate round by round in one run; the
// client reads 1 MiB at a time on both. Request logging is on, as the service runs, its lines
// going to a file.
//
// Authentication under Wine needs the file-security emulation, so this program links it; the
// authentication alone is timed as well, to show its share.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/desired_records.hpp"
#include "core/json.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "alternating_sides.hpp"
#include "pipe_bench.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace server = tolm_quarn_service_ipc::core::server;
namespace async = tolm_quarn_service_ipc::core::async;
namespace core = tolm_quarn_service_ipc::core;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace ts = tolm_quarn_service_ipc::test_support;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr int ROUNDS = 41;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// One snapshot on a new connection; milliseconds, or a negative number on a failure.
double snapshot(const std::wstring& name, const std::string& request, std::string* reply) {
  const auto t0 = steady_clock::now();
  auto client = orvi_bench::BulkPipeClient::connect(name);
  if (!client) return -1;
  const std::size_t size = client->round_trip(request);
  if (size == 0) return -1;
  const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  if (reply) *reply = client->last(size);
  return ms;
}

}  // namespace

int main() {
  // Figures go to the original standard output; the service's log lines to a file.
  std::FILE* report = _fdopen(_dup(_fileno(stdout)), "w");
  ts::ScopedFileSecurityStore store;
  ts::TempDirectory sandbox;
  if (!std::freopen(platform::narrow((sandbox / L"service.log").native()).c_str(), "w", stdout)) {
    return fail("cannot redirect the log");
  }
  ts::SeededOwner owner(sandbox.path(), "S-1-5-21-1-2-3-1001", 'a');
  if (!owner.ok || !ts::set_default_security(L"C:\\", ts::TRUSTED_DIRECTORY)) {
    return fail("cannot seed the owner");
  }
  auto paths = core::paths::resolve_service_paths();
  if (!paths) return fail("no service root: " + paths.error().chain());
  // The owner active, with an 8 MiB log of 100-byte lines.
  const fs::path active_file = paths->root / L"active-owner.json";
  const fs::path owner_dir = paths->root / L"users" / platform::widen(owner.key);
  const fs::path log = owner_dir / L"logs" / L"service_latest.log";
  fs::create_directories(log.parent_path());
  const core::ActiveOwnerState active{owner.key, core::WindowsIdentity{owner.sid},
                                      platform::narrow(owner.app_data.native()), 1,
                                      std::string(64, '0')};
  ts::write_text_file(active_file, core::json::write_document(active, core::json::record<core::ActiveOwnerState>,
                                                              core::json::Style::pretty));
  std::string content;
  content.reserve(8 * 1024 * 1024 + 100);
  while (content.size() < 8 * 1024 * 1024) {
    content += fmt::format("{:012} core output line of a fixed length, padded to one hundred bytes ......................\n",
                           content.size());
  }
  ts::write_text_file(log, content);

  ts::ServiceLoop loop;
  const std::wstring name = ts::unique_pipe_name("snapshot-bench");
  server::ServerConfig config = server::server_config_for(name);
  config.request_logging = true;
  server::Server srv(config, server::build_router());
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(loop.ctx.get_executor(),
                                server::run_ipc_server_task(std::move(srv), stop_rx, std::move(done_tx)));
  while (server::open_pipe_instances(name) == 0) Sleep(5);

  const std::string request = ts::http_request("GET", "/tolm/log-snapshot", owner.body(),
                                               "X-Orvi-Service-Protocol: 2.5\r\n");
  // A first snapshot warms the caches and gives the bare server its reply: the same bytes.
  std::string reply;
  if (snapshot(name, request, &reply) < 0) return fail("the first snapshot failed");
  if (reply.size() < 8 * 1000 * 1000) return fail("the snapshot is short: " + reply.substr(0, 300));
  orvi_bench::BarePipeServer bare(ts::unique_pipe_name("snapshot-bare"), {reply}, request.size());

  orvi_bench::SideTimes times;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool served = (round + side) % 2 == 0;
      const double ms = snapshot(served ? name : bare.name(), request, nullptr);
      if (ms < 0) return fail(served ? "a snapshot failed" : "a bare reply failed");
      (served ? times.ours : times.floor).push_back(ms);
    }
  }
  std::vector<double> authentication;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = steady_clock::now();
    (void)core::authenticate_owner(owner.credentials);
    authentication.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }

  std::fprintf(report, "GET /tolm/log-snapshot of an 8 MiB log (%zu reply bytes), a new connection each,\n"
                       "%d rounds, sides alternating, client reading 1 MiB at a time:\n", reply.size(), ROUNDS);
  orvi_bench::print_sides({report, "ms", "samples"}, "through the pipe server (logging on)",
                          "bare pipe server, same reply", times);
  std::fprintf(report, "  authenticate_owner alone (file-security emulation): median %.2f ms per request\n",
               orvi_bench::median(authentication));
  std::fflush(report);

  stop_tx.send();
  loop.run(task.join());
  std::error_code ignored;
  fs::remove(active_file, ignored);
  fs::remove_all(owner_dir, ignored);
  return 0;
}
