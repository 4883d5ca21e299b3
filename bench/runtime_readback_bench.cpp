// GET /tolm/runtime-file through the pipe server: a 64 MiB provider cache read back in 32 chunks
// of 2 MiB, a new connection per chunk, next to a bare pipe server thread writing the same 32
// replies (the same bytes, prepared beforehand) in one WriteFile each. The two sides alternate
// round by round in one run; the client reads 1 MiB at a time on both. Request logging is on, as
// the service runs, its lines going to a file.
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

#include "bench_files.hpp"
#include "core/async/task.hpp"
#include "core/desired_records.hpp"
#include "core/json.hpp"
#include "core/large_buffers.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/runtime_generation/readback.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "management/session_token.hpp"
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

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t FILE_SIZE = 64 * MiB;
constexpr std::uint64_t CHUNK = 2 * MiB;
constexpr int CHUNKS = static_cast<int>(FILE_SIZE / CHUNK);
constexpr int ROUNDS = 9;
const std::string TOKEN(64, '0');

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// The 32 requests of one read-back, a new connection each; seconds, or a negative number on a
// failure. `replies` collects the replies' bytes when given; `waited` adds up the time from each
// request until its first reply byte.
double read_back(const std::wstring& name, const std::vector<std::string>& requests,
                 std::vector<std::string>* replies, double* waited = nullptr) {
  const auto t0 = steady_clock::now();
  for (const std::string& request : requests) {
    auto client = orvi_bench::BulkPipeClient::connect(name);
    if (!client) return -1;
    const auto sent = steady_clock::now();
    const std::size_t size = client->round_trip(request, false);
    if (size == 0 || client->last(size).substr(9, 3) != "200") {
      std::fprintf(stderr, "reply: %.*s\n", static_cast<int>(std::min<std::size_t>(size, 400)),
                   client->last(size).data());
      return -1;
    }
    if (replies) replies->emplace_back(client->last(size));
    if (waited) *waited += duration<double>(client->first_byte() - sent).count();
  }
  return duration<double>(steady_clock::now() - t0).count();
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
  const fs::path active_file = paths->root / L"active-owner.json";
  const fs::path owner_dir = paths->root / L"users" / platform::widen(owner.key);
  const fs::path generation = owner_dir / L"runtime";
  fs::create_directories(generation / L"providers");
  // The state keeps the hash of the session token.
  const auto token_hash = tolm_quarn_service_ipc::management::hash_session_token(TOKEN);
  if (!token_hash) return fail("cannot hash the token");
  const core::ActiveOwnerState active{owner.key, core::WindowsIdentity{owner.sid},
                                      platform::narrow(owner.app_data.native()), 1, *token_hash};
  ts::write_text_file(active_file, core::json::write_document(active, core::json::record<core::ActiveOwnerState>,
                                                              core::json::Style::pretty));
  ts::write_text_file(generation / L".runtime-manifest.json",
                      R"({"remote_providers":{"providers/big.bin":"https://example.test/big"}})");
  if (!orvi_bench::write_pseudo_random_file(generation / L"providers" / L"big.bin", FILE_SIZE)) {
    return fail("cannot write the cache");
  }

  ts::ServiceLoop loop;
  const std::wstring name = ts::unique_pipe_name("readback-bench");
  server::ServerConfig config = server::server_config_for(name);
  config.request_logging = true;
  server::Server srv(config, server::build_router());
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(loop.ctx.get_executor(),
                                server::run_ipc_server_task(std::move(srv), stop_rx, std::move(done_tx)));
  while (server::open_pipe_instances(name) == 0) Sleep(5);

  std::vector<std::string> requests;
  for (int i = 0; i < CHUNKS; ++i) {
    core::json::Writer w;
    w.begin_object();
    w.key("credentials");
    core::json::write_record(w, owner.credentials);
    w.key("session");
    core::json::write_record(w, core::OwnerSessionProof{1, TOKEN});
    w.key("payload");
    core::json::write_record(w, core::RuntimeFileRequest{"providers/big.bin", i * CHUNK});
    w.end_object();
    requests.push_back(ts::http_request("GET", "/tolm/runtime-file", w.take(),
                                        "X-Orvi-Service-Protocol: 2.5\r\n"));
  }
  // A first read-back warms the caches and gives the bare server its replies: the same bytes.
  std::vector<std::string> replies;
  if (read_back(name, requests, &replies) < 0) return fail("the first read-back failed");
  for (const auto& r : replies) {
    if (r.size() < 2 * CHUNK) return fail("a chunk is short: " + r.substr(0, 300));
  }
  orvi_bench::BarePipeServer bare(ts::unique_pipe_name("readback-bare"), replies, requests[0].size());

  orvi_bench::SideTimes times;
  std::vector<double> ours_waited;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool served = (round + side) % 2 == 0;
      double waited = 0;
      const double s = read_back(served ? name : bare.name(), requests, nullptr, &waited);
      if (s < 0) return fail(served ? "a read-back failed" : "a bare read failed");
      (served ? times.ours : times.floor).push_back(s * 1000);
      if (served) ours_waited.push_back(waited * 1000);
    }
  }
  std::vector<double> readback;
  const auto identity = core::authenticate_owner(owner.credentials);
  if (!identity) return fail("cannot authenticate");
  for (int i = 0; i < 2 * CHUNKS; ++i) {
    const core::RuntimeFileRequest chunk{"providers/big.bin", (i % CHUNKS) * CHUNK};
    const auto t0 = steady_clock::now();
    auto read = loop.run(core::runtime_generation::read_runtime_file_chunk(*identity, chunk));
    if (!read) return fail("read_runtime_file_chunk failed: " + read.error().chain());
    readback.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    // As the server does after writing the reply.
    core::give_back_large_buffer(std::move(std::get<core::runtime_generation::RuntimeFileChunk>(*read).hex));
  }
  std::vector<double> authentication;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = steady_clock::now();
    (void)core::authenticate_owner(owner.credentials);
    authentication.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }

  std::fprintf(report, "GET /tolm/runtime-file, 64 MiB in %d chunks of 2 MiB, a new connection per chunk,\n"
                       "%d rounds, sides alternating, client reading 1 MiB at a time:\n", CHUNKS, ROUNDS);
  orvi_bench::print_sides({report, "ms", "samples"}, "through the pipe server (logging on)",
                          "bare pipe server, same replies", times);
  std::fprintf(report, "  of the pipe server's, until the first reply byte (the handler's work): median %.2f ms\n",
               orvi_bench::median(ours_waited));
  std::fprintf(report, "  read_runtime_file_chunk alone (the checks, the read and the hex text): median %.2f ms per chunk\n",
               orvi_bench::median(readback));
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
