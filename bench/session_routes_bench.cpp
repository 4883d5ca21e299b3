// The two routes of the active owner that move bulk data, through the pipe server with a running
// fake core: GET /tolm/runtime-file reading a 64 MiB provider cache in 2 MiB chunks (one request
// each, as a client reads it back) next to a plain read of the file; and PUT /tolm/stage-runtime
// with one changed 64 MiB asset next to CopyFileW of that asset.
//
// Authentication under Wine needs the file-security emulation, so this program links it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_files.hpp"
#include "core/async/task.hpp"
#include "core/core_start.hpp"
#include "core/desired.hpp"
#include "core/installation.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "core/runtime_generation/readback.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/routes.hpp"
#include "management/digest.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace core = tolm_quarn_service_ipc::core;
namespace server = tolm_quarn_service_ipc::core::server;
namespace async = tolm_quarn_service_ipc::core::async;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace ts = tolm_quarn_service_ipc::test_support;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// One MiB as a 64-bit constant, so sizes such as file_size (64 × 1,048,576 = 67,108,864 bytes) and
// offsets cannot overflow; in 2 MiB chunks the file takes 32 requests, the count printed at the
// end.
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t file_size = 64 * MiB;
// Each measuring loop runs rounds + 1 passes and drops the first as a warm-up, so every median is
// taken over five values.
constexpr int rounds = 5;
// A 64-character session token, committed with the active owner below and repeated in every
// session body and in the direct authorize_owner calls.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Directory of the running executable, where orvi-fake-core.exe is looked for; n is the character
// count GetModuleFileNameW reports.
fs::path program_directory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

// Prints the message to stderr and returns 1, so main can end with `return fail(...)`.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Takes the vector by value so sorting leaves the caller's figures alone; with five values it
// returns the sorted element at index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Decimal megabytes: 64 MiB in one second reads as 67.1 MB/s.
double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// The file read in 2 MiB pieces, as the route reads it, without the route; with `hex` also
// encoded as the route encodes it.
std::uint64_t read_plain(const fs::path& path, bool hex) {
  // Opened for synchronous reads, sharing reads only.
  platform::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  // The same 2 MiB piece size as one route chunk, so both sides read in equal steps.
  std::string buffer(2 * MiB, '\0');
  std::uint64_t total = 0;
  for (;;) {
    DWORD n = 0;
    // The loop ends on a failed read or at end of file (n == 0); a failed open reads nothing,
    // leaves total at 0, and main's size check then reports a short read.
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) {
      break;
    }
    if (hex) {
      // Lower-case hex yields two digits per byte, so halving the length counts the input bytes
      // again: a 2 MiB piece becomes 4,194,304 digits and adds 2,097,152. Both modes therefore
      // total file_size.
      total += tolm_quarn_service_ipc::management::lower_hex(
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), n))
                   .size() / 2;
    } else {
      total += n;
    }
  }
  return total;
}

// Another last-write time for the asset's source: the next stage must copy it again.
bool touch(const fs::path& path, int round) {
  // FILE_WRITE_ATTRIBUTES is the only access SetFileTime needs here.
  platform::unique_hfile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns ticks, so 10,000,000 ticks is one second; round r sets the write time r
  // seconds ahead of now.
  ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
  t.QuadPart += static_cast<ULONGLONG>(round) * 10'000'000ULL;
  const FILETIME when{t.LowPart, t.HighPart};
  // The handle is checked before use; the null creation and access times leave those times
  // unchanged.
  return file && ::SetFileTime(file.get(), nullptr, nullptr, &when);
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::log::Capture quiet;  // the INFO lines of every stage would bury the figures
  // The emulated file security lives until main returns, covering authentication, the core start
  // and every route call.
  ts::ScopedFileSecurityStore store;
  if (!ts::set_default_security(L"C:\\", ts::TRUSTED_DIRECTORY)) return fail("cannot seed security");
  ts::TempDirectory sandbox;
  // The service root is resolved from a known-folder result that points into the sandbox, so every
  // service path lies under the temporary directory.
  const auto resolved = core::paths::resolve_service_paths_from(
      core::paths::KnownFolderOutcome{S_OK, sandbox.path().native()}, core::paths::SERVICE_NAME);
  if (!resolved) return fail(fmt::format("root: {:#}", resolved.error()));
  const fs::path root = resolved->root;
  const fs::path cores = core::cores_directory(*resolved);
  const fs::path client = sandbox / L"client";
  ts::SeededOwner owner(sandbox.path(), "S-1-5-21-1-2-3-1001", 'a');
  if (!owner.ok) return fail("cannot seed the owner");
  const fs::path owner_directory = root / L"users" / platform::widen(owner.key);
  // Listed parent first, because CreateDirectoryW makes one level at a time; failures are ignored,
  // so a directory that already exists is fine.
  for (const fs::path& dir : {root, cores, client, root / L"users", owner_directory,
                              owner_directory / L"logs", owner.app_data / L"app"}) {
    ::CreateDirectoryW(dir.c_str(), nullptr);
  }
  const fs::path fake = program_directory() / L"orvi-fake-core.exe";
  // The fake core goes into both the cores directory and the client directory; the bundle names
  // the client copy and resolve_approved_core yields the path the config uses.
  for (const fs::path& copy : {cores / L"quarn-pelk.exe", client / L"quarn-pelk.exe"}) {
    if (!::CopyFileW(fake.c_str(), copy.c_str(), FALSE)) return fail("cannot install the core");
  }
  const fs::path asset = owner.app_data / L"app" / L"big.dat";
  if (!orvi_bench::write_pseudo_random_file(asset, file_size)) return fail("cannot write the asset");
  core::STARTUP_RECONCILED.store(true);

  // The owner active with its core running, as a start leaves it.
  auto authenticated = core::authenticate_owner(owner.credentials);
  if (!authenticated) return fail(fmt::format("authenticate: {:#}", authenticated.error()));
  core::RuntimeBundle bundle;
  bundle.core_path = platform::path_text(client / L"quarn-pelk.exe");
  // The asset's source is given by its final path; "big.dat" is its destination in the generation.
  bundle.assets = {{platform::path_text(fs::path(ts::final_path_of(asset))), "big.dat"}};
  bundle.remote_providers = {{"providers/cache.bin", "https://example.test/cache"}};
  const auto approved = core::resolve_approved_core(bundle.core_path);
  if (!approved) return fail(fmt::format("approved core: {:#}", approved.error()));
  core::TolmConfig config;
  config.core_config.core_path = platform::path_text(approved->approved_path);
  // The process id in the pipe name keeps two concurrent runs from sharing the core's pipe.
  config.core_config.core_ipc_path = fmt::format("\\\\.\\pipe\\orvi-bench-session-{}", ::GetCurrentProcessId());
  config.log_config = core::WriterConfig{platform::path_text(owner_directory / L"logs"), 10485760, 8};

  ts::ServiceLoop loop;
  // Prepare, then commit and start the core, then commit the active owner: the generation returned
  // by that last step goes into every session proof.
  auto made = loop.run(core::runtime_generation::prepare_runtime_generation(
      *authenticated, owner_directory, bundle, *approved, config));
  if (!made) return fail(fmt::format("prepare: {:#}", made.error()));
  const std::optional<core::runtime_generation::PreparedRuntime> prepared = std::move(*made);
  if (auto started = loop.run(core::commit_and_start_core(prepared, *authenticated)); !started) {
    return fail(fmt::format("start: {:#}", started.error()));
  }
  auto generation = loop.run(core::desired::commit_active_owner(
      owner.key, core::WindowsIdentity{owner.sid}, platform::path_text(authenticated->app_data_root), TOKEN));
  if (!generation) return fail(fmt::format("commit: {:#}", generation.error()));
  const fs::path runtime = owner_directory / L"runtime";
  ::CreateDirectoryW((runtime / L"providers").c_str(), nullptr);
  const fs::path cache = runtime / L"providers" / L"cache.bin";
  // The cache is written straight into the runtime directory at full size, so the route has 64 MiB
  // to read back.
  if (!orvi_bench::write_pseudo_random_file(cache, file_size, 0x2545F491u)) return fail("cannot write the cache");

  const std::wstring name = ts::unique_pipe_name("session-bench");
  server::ServerConfig server_config = server::server_config_for(name);
  // Logging is off so the per-request log lines are not timed with the figures.
  server_config.request_logging = false;
  server::Server srv(server_config, server::build_router());
  // stop_tx is sent at the end to stop the server task; done_tx goes to the task itself.
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(loop.ctx.get_executor(),
                                server::run_ipc_server_task(std::move(srv), stop_rx, std::move(done_tx)));
  while (server::open_pipe_instances(name) == 0) Sleep(5);

  // The writer returns a closed object; dropping its final brace lets "payload" be appended before
  // closing it again, e.g. {"credentials":…,"session":…} becomes
  // {"credentials":…,"session":…,"payload":{…}}.
  const auto session_body = [&](const std::string& payload) {
    core::json::Writer w;
    w.begin_object();
    w.key("credentials");
    core::json::write_record(w, owner.credentials);
    w.key("session");
    core::json::write_record(w, core::OwnerSessionProof{*generation, TOKEN});
    w.end_object();
    std::string text = w.take();
    text.pop_back();
    return fmt::format(R"({},"payload":{}}})", text, payload);
  };
  // Time from the request until the first reply byte, summed: the handlers' share.
  steady_clock::duration until_first_byte{};
  const auto call = [&](const std::string& method, const std::string& target,
                        const std::string& payload) -> std::optional<ts::HttpReply> {
    // A fresh connection per request, so the connect cost is part of the route figures.
    auto connection = ts::PipeHttpClient::connect(name);
    if (!connection) return std::nullopt;
    const auto sent = steady_clock::now();
    connection->send(ts::http_request(method, target, session_body(payload),
                                      "X-Orvi-Service-Protocol: 2.5\r\n"));
    // Reads until at least one reply byte is pending, or the read ends some other way; the time up
    // to here adds to until_first_byte.
    while (connection->pending().empty() &&
           connection->read_some(seconds(60)) == ts::PipeHttpClient::ReadEnd::Data) {
    }
    until_first_byte += steady_clock::now() - sent;
    auto reply = connection->read_reply(seconds(60));
    // On a missing or non-200 reply the first 300 body characters are printed and the caller
    // stops.
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s %s: %s\n", method.c_str(), target.c_str(),
                   reply ? reply->body.substr(0, 300).c_str() : "no reply");
      return std::nullopt;
    }
    return reply;
  };

  // GET /tolm/runtime-file: the whole cache, one 2 MiB chunk per request.
  std::vector<double> route_read, route_handler, handler_alone, readback_alone, checks_ms, plain_read,
      hex_read;
  for (int round = 0; round < rounds + 1; ++round) {
    // Reset each round, so until_first_byte sums only this round's 32 requests.
    until_first_byte = {};
    const auto t0 = steady_clock::now();
    std::uint64_t hex_digits = 0;
    for (std::uint64_t offset = 0; offset < file_size; offset += 2 * MiB) {
      auto reply = call("GET", "/tolm/runtime-file",
                        fmt::format(R"({{"destination":"providers/cache.bin","offset":{}}})", offset));
      if (!reply) return 1;
      // start + 7 skips the seven characters of "hex":" to the first digit; the next quote ends
      // the digits. The digits summed over all chunks must equal 2 × 67,108,864 = 134,217,728.
      const std::size_t start = reply->body.find(R"("hex":")");
      hex_digits += reply->body.find('"', start + 7) - (start + 7);
    }
    const auto t1 = steady_clock::now();
    if (hex_digits != 2 * file_size) return fail(fmt::format("read {} hex digits", hex_digits));
    // The handler called directly, without the pipe.
    const auto t_direct = steady_clock::now();
    for (std::uint64_t offset = 0; offset < file_size; offset += 2 * MiB) {
      // The same method, path, protocol header and body as the pipe request, handed straight to
      // the handler.
      server::Request request;
      request.method = "GET";
      request.target = request.path = "/tolm/runtime-file";
      request.headers.add("X-Orvi-Service-Protocol", "2.5");
      request.body = session_body(
          fmt::format(R"({{"destination":"providers/cache.bin","offset":{}}})", offset));
      auto reply = loop.run(server::handle_read_runtime_file(std::move(request)));
      if (!reply || reply->status != 200) return fail("the handler failed");
    }
    const auto t_direct_end = steady_clock::now();
    // The read-back alone: no request, no authentication.
    for (std::uint64_t offset = 0; offset < file_size; offset += 2 * MiB) {
      auto chunk = loop.run(core::runtime_generation::read_runtime_file_chunk(
          *authenticated, core::RuntimeFileRequest{"providers/cache.bin", offset}));
      if (!chunk) return fail("the read-back failed");
    }
    const auto t_readback_end = steady_clock::now();
    // The owner checks alone, once per chunk, under the file-security emulation.
    for (std::uint64_t offset = 0; offset < file_size; offset += 2 * MiB) {
      if (!core::authenticate_owner(owner.credentials)) return fail("authentication failed");
      auto authorized = loop.run(server::authorize_owner(
          owner.key, server::Session{core::OwnerSessionProof{*generation, TOKEN}}));
      if (server::is_reply(authorized)) return fail("authorization failed");
    }
    const auto t_checks_end = steady_clock::now();
    const auto t1b = steady_clock::now();
    const std::uint64_t plain = read_plain(cache, false);
    const auto t2 = steady_clock::now();
    const std::uint64_t encoded = read_plain(cache, true);
    const auto t3 = steady_clock::now();
    // Both plain passes must count exactly file_size, the raw one in bytes and the hex one in
    // digits halved.
    if (plain != file_size || encoded != file_size) return fail("the plain read came short");
    if (round == 0) continue;  // warm-up
    route_read.push_back(mb_per_s(file_size, duration<double>(t1 - t0).count()));
    route_handler.push_back(mb_per_s(file_size, duration<double>(until_first_byte).count()));
    // Total check time divided by 32 gives the cost of one request's checks in milliseconds.
    checks_ms.push_back(duration<double, std::milli>(t_checks_end - t_readback_end).count() /
                        static_cast<double>(file_size / (2 * MiB)));
    readback_alone.push_back(mb_per_s(file_size, duration<double>(t_readback_end - t_direct_end).count()));
    handler_alone.push_back(mb_per_s(file_size, duration<double>(t_direct_end - t_direct).count()));
    plain_read.push_back(mb_per_s(file_size, duration<double>(t2 - t1b).count()));
    hex_read.push_back(mb_per_s(file_size, duration<double>(t3 - t2).count()));
  }

  // PUT /tolm/stage-runtime: the asset's source touched before each round, so each copies it.
  const std::string bundle_json =
      core::json::write_document(bundle, core::json::record<core::RuntimeBundle>, core::json::Style::compact);
  const fs::path copy_target = sandbox / L"copy-target.dat";
  std::vector<double> route_stage, plain_copy;
  for (int round = 0; round < rounds + 1; ++round) {
    // round + 1 keeps the new write time at least one second ahead and different each round, so
    // every stage sees a changed source and copies it.
    if (!touch(asset, round + 1)) return fail("cannot touch the asset");
    const auto t0 = steady_clock::now();
    auto reply = call("PUT", "/tolm/stage-runtime", bundle_json);
    const auto t1 = steady_clock::now();
    if (!reply) return 1;
    // Only the staged outcome means the asset was copied; any other reply ends the bench with its
    // body.
    if (reply->body.find(R"("outcome":"staged")") == std::string::npos) {
      return fail("not staged: " + reply->body);
    }
    // Timed from t1 to t2, right after the stage; the target is deleted each round, so each copy
    // creates the file again.
    if (!::CopyFileW(asset.c_str(), copy_target.c_str(), FALSE)) return fail("CopyFileW failed");
    const auto t2 = steady_clock::now();
    ::DeleteFileW(copy_target.c_str());
    if (round == 0) continue;
    route_stage.push_back(mb_per_s(file_size, duration<double>(t1 - t0).count()));
    plain_copy.push_back(mb_per_s(file_size, duration<double>(t2 - t1).count()));
  }

  // Shutdown order: stop the server, wait for its task, then stop the core under the manager's
  // lock.
  stop_tx.send();
  (void)loop.run(task.join());
  (void)loop.run([]() -> boost::asio::awaitable<tolm_quarn_service_ipc::result<void>> {
    auto manager = co_await core::CORE_MANAGER()->lock();
    co_return co_await manager->stop_core();
  }());

  // Every figure is a median over the five rounds that follow the warm-up.
  std::printf("64 MiB, median of %d rounds after one warm-up:\n", rounds);
  std::printf("  GET /tolm/runtime-file in 2 MiB chunks (32 requests): %8.1f MB/s\n", median(route_read));
  std::printf("    counting only until each reply's first byte:        %8.1f MB/s\n",
              median(route_handler));
  std::printf("    the handler called directly, without the pipe:       %8.1f MB/s\n",
              median(handler_alone));
  std::printf("    read_runtime_file_chunk alone (no request, no owner check): %.1f MB/s\n",
              median(readback_alone));
  std::printf("    owner checks per request (authenticate and authorize): %.1f ms\n",
              median(checks_ms));
  std::printf("  plain read of the file in 2 MiB pieces:               %8.1f MB/s\n", median(plain_read));
  std::printf("  plain read and lower-case hex encoding:               %8.1f MB/s\n", median(hex_read));
  std::printf("  PUT /tolm/stage-runtime, one changed asset:           %8.1f MB/s\n", median(route_stage));
  std::printf("  CopyFileW of the asset:                               %8.1f MB/s\n", median(plain_copy));
  return 0;
}
