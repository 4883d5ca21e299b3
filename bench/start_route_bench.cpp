// POST /tolm/start through the pipe server and the route table, to the reply: from idle (no core,
// no active owner; a DELETE /tolm/stop between rounds, not timed) and over the same owner's
// running core (which it stops first). Next to them a bare CreateProcessW of the fake core polled
// until its pipe opens; the difference is what the service adds to a start.
//
// Authentication and the owner checks under Wine need the file-security emulation, so this
// program links it; authenticate_owner alone is timed as well, to show its share.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/installation.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

#include "bare_spawn.hpp"

namespace core = tolm_quarn_service_ipc::core;
namespace server = tolm_quarn_service_ipc::core::server;
namespace async = tolm_quarn_service_ipc::core::async;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace ts = tolm_quarn_service_ipc::test_support;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Every timed series, and the count that print shows, has this many samples.
constexpr int rounds = 20;
const std::string PROTOCOL = "X-Orvi-Service-Protocol: 2.5\r\n";
// Sent both as the proposed session token of each start and as the token in each stop body.
const std::string TOKEN(64, 'c');

struct Figures {
  double median;
  double p90;
};

// Taken by value so that sorting leaves the caller's samples untouched. For 20 samples the p90
// index is (180 + 9) / 10 - 1 = 17 and the median is ms[10]; for a single sample both are ms[0].
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t p90 = (ms.size() * 9 + 9) / 10 - 1;
  return {ms[ms.size() / 2], ms[std::min(p90, ms.size() - 1)]};
}

void print(const char* label, const Figures& f) {
  // Prints the rounds constant, not the number of samples behind the figures.
  std::printf("%-52s median %7.1f ms  p90 %7.1f ms  (%d runs)\n", label, f.median, f.p90, rounds);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Each call opens a fresh connection; it gives none when the connection or the send fails, and
// waits up to 30 s for the reply.
std::optional<ts::HttpReply> call(const std::wstring& pipe, std::string_view method,
                                  std::string_view target, std::string_view body) {
  auto client = ts::PipeHttpClient::connect(pipe);
  if (!client || !client->send(ts::http_request(method, target, body, PROTOCOL))) {
    return std::nullopt;
  }
  return client->read_reply(seconds(30));
}

// The generation of a start's reply, or none when it did not succeed.
std::optional<std::uint64_t> started_generation(const std::optional<ts::HttpReply>& reply) {
  // The generation must follow this exact compact prefix; strtoull reads its digits and stops at
  // the first character that is not one.
  const std::string head = R"({"code":0,"message":"Success","data":{"session":{"generation":)";
  if (!reply || reply->status != 200 || !reply->body.starts_with(head)) return std::nullopt;
  return std::strtoull(reply->body.c_str() + head.size(), nullptr, 10);
}

// A stop names the session by the generation of the last start and the shared token; its payload
// is JSON null.
std::string stop_body(const ts::SeededOwner& owner, std::uint64_t generation) {
  core::json::Writer w;
  w.begin_object();
  w.key("credentials");
  core::json::write_record(w, owner.credentials);
  w.key("session");
  w.begin_object();
  w.key("generation");
  w.unsigned_integer(generation);
  w.key("token");
  w.string(TOKEN);
  w.end_object();
  w.key("payload");
  w.null();
  w.end_object();
  return w.take();
}

// Stops the core through the manager directly, under its lock, not through the pipe.
boost::asio::awaitable<tolm_quarn_service_ipc::result<void>> stop_core_now() {
  auto manager = co_await core::CORE_MANAGER()->lock();
  co_return co_await manager->stop_core();
}

}  // namespace

int main() {
  // An INFO line per start and stop would bury the figures.
  tolm_quarn_service_ipc::log::Capture quiet;
  ts::ScopedFileSecurityStore store;
  if (!ts::set_default_security(L"C:\\", ts::TRUSTED_DIRECTORY)) {
    return fail("cannot seed the emulated file security");
  }
  ts::TempDirectory sandbox;
  // The sandbox stands in for the known folder, so every service path resolves inside it.
  const auto resolved = core::paths::resolve_service_paths_from(
      core::paths::KnownFolderOutcome{S_OK, sandbox.path().native()}, core::paths::SERVICE_NAME);
  if (!resolved) return fail(fmt::format("root: {:#}", resolved.error()));
  const fs::path cores = core::cores_directory(*resolved);
  const fs::path client = sandbox / L"client";
  // Results are ignored: a directory that already exists is fine.
  for (const fs::path& dir : {resolved->root, cores, client}) ::CreateDirectoryW(dir.c_str(), nullptr);
  const fs::path fake = orvi_bench::program_directory() / L"orvi-fake-core.exe";
  // The fake core goes into the cores directory and into the client directory; the start request
  // names the client copy.
  for (const fs::path& copy : {cores / L"quarn-pelk.exe", client / L"quarn-pelk.exe"}) {
    if (!::CopyFileW(fake.c_str(), copy.c_str(), FALSE)) return fail("cannot install the core");
  }
  core::STARTUP_RECONCILED.store(true);
  ts::SeededOwner owner(sandbox.path(), "S-1-5-21-1-2-3-1001", 'a');
  if (!owner.ok) return fail("cannot seed the owner");

  core::StartTolmRequest request;
  request.runtime.core_path = platform::path_text(client / L"quarn-pelk.exe");
  request.proposed_session_token = TOKEN;
  // Built once and sent unchanged by every start.
  const std::string start_body = owner.body(core::json::write_document(
      request, core::json::record<core::StartTolmRequest>, core::json::Style::compact));

  ts::ServiceLoop loop;
  const std::wstring pipe = ts::unique_pipe_name("start-bench");
  server::ServerConfig config = server::server_config_for(pipe);
  // Without this, each request would add a log line during the timed rounds.
  config.request_logging = false;
  server::Server srv(config, server::build_router());
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(
      loop.ctx.get_executor(),
      server::run_ipc_server_task(std::move(srv), std::move(stop_rx), std::move(done_tx)));
  while (server::open_pipe_instances(pipe) == 0) ::Sleep(5);

  // From idle: a first start (marker, directories) outside the figures, then timed rounds.
  auto warm = started_generation(call(pipe, "POST", "/tolm/start", start_body));
  // Every later stop needs the generation of the start before it.
  if (!warm) return fail("the first start failed");
  std::uint64_t generation = *warm;
  std::vector<double> idle_ms, over_ms, auth_ms;
  // Each round first stops the previous core, untimed, then times one start from idle.
  for (int round = 0; round < rounds; ++round) {
    const auto stopped = call(pipe, "DELETE", "/tolm/stop", stop_body(owner, generation));
    if (!stopped || stopped->status != 200) return fail("stop failed");
    const auto t0 = steady_clock::now();
    const auto started = started_generation(call(pipe, "POST", "/tolm/start", start_body));
    const auto t1 = steady_clock::now();
    if (!started) return fail("start from idle failed");
    generation = *started;
    idle_ms.push_back(duration<double, std::milli>(t1 - t0).count());
  }
  // No stop between these rounds: each start lands on the core that the previous start left
  // running.
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = steady_clock::now();
    const auto started = started_generation(call(pipe, "POST", "/tolm/start", start_body));
    const auto t1 = steady_clock::now();
    if (!started) return fail("start over the running core failed");
    over_ms.push_back(duration<double, std::milli>(t1 - t0).count());
    (void)core::authenticate_owner(owner.credentials);
    // Timed from t1, so it covers authenticate_owner alone and not the preceding start.
    auth_ms.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
  }
  // The last core is stopped before the server is told to end and its task is joined.
  const auto last = loop.run(stop_core_now());
  if (!last) return fail(fmt::format("stop: {:#}", last.error()));
  stop_tx.send();
  (void)loop.run(task.join());

  std::vector<double> bare_ms;
  for (int round = 0; round < rounds; ++round) {
    const std::wstring core_pipe = platform::widen(
        fmt::format("\\\\.\\pipe\\orvi-bench-bare-{}-{}", ::GetCurrentProcessId(), round));
    std::wstring command_line = L"\"" + fake.native() + L"\" -d \"" + sandbox.path().native() +
                                L"\" -f \"" + (sandbox / L"none.yaml").native() +
                                L"\" -ext-ctl-pipe " + core_pipe;
    const auto ms = orvi_bench::bare_spawn_until_pipe_ms(fake, std::move(command_line), core_pipe);
    if (!ms) return fail(fmt::format("{:#}", ms.error()));
    bare_ms.push_back(*ms);
  }

  const Figures bare = figures(bare_ms);
  const Figures idle = figures(idle_ms);
  const Figures over = figures(over_ms);
  print("bare CreateProcessW until the pipe opens", bare);
  print("POST /tolm/start from idle, to the reply", idle);
  print("POST /tolm/start over the owner's running core", over);
  // A difference of medians and of p90s, not a median of per-round differences.
  std::printf("%-52s median %7.1f ms  p90 %7.1f ms\n", "start from idle over the bare spawn",
              idle.median - bare.median, idle.p90 - bare.p90);
  print("  authenticate_owner alone (file-security emulation)", figures(auth_ms));
  return 0;
}
