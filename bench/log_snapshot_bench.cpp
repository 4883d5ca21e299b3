// GET /tolm/log-snapshot over a 5 MiB core log: the whole reply time through the pipe server
// (authentication, the owner check, the read of the 4 MiB tail, the hexadecimal text and its
// transfer) next to reading and hex-encoding the same tail directly.
//
// Authentication under Wine needs the file-security emulation, so this program links it; the
// authentication alone is timed as well, to show its share.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/desired.hpp"
#include "core/desired_records.hpp"
#include "core/json.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "management/digest.hpp"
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

constexpr int rounds = 40;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the route does with the file, without the route.
std::string read_tail_hex(const fs::path& path) {
  auto file = platform::open_existing(path.native(), GENERIC_READ, platform::SHARE_ALL, 0);
  LARGE_INTEGER size{};
  GetFileSizeEx(file->get(), &size);
  LARGE_INTEGER start{};
  start.QuadPart = std::max<LONGLONG>(0, size.QuadPart - static_cast<LONGLONG>(server::LOG_SNAPSHOT_LIMIT));
  SetFilePointerEx(file->get(), start, nullptr, FILE_BEGIN);
  std::string bytes(static_cast<std::size_t>(size.QuadPart - start.QuadPart), '\0');
  DWORD n = 0;
  ReadFile(file->get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  bytes.resize(n);
  return tolm_quarn_service_ipc::management::lower_hex(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

int main() {
  ts::ScopedFileSecurityStore store;
  ts::TempDirectory sandbox;
  ts::SeededOwner owner(sandbox.path(), "S-1-5-21-1-2-3-1001", 'a');
  if (!owner.ok || !ts::set_default_security(L"C:\\", ts::TRUSTED_DIRECTORY)) {
    std::fprintf(stderr, "cannot seed the owner\n");
    return 1;
  }
  auto paths = core::paths::resolve_service_paths();
  if (!paths) {
    std::fprintf(stderr, "no service root: %s\n", paths.error().chain().c_str());
    return 1;
  }
  // The owner active, with a 5 MiB log of 100-byte lines.
  const fs::path active_file = paths->root / L"active-owner.json";
  const fs::path owner_dir = paths->root / L"users" / owner.key;
  const fs::path log = owner_dir / L"logs" / L"service_latest.log";
  fs::create_directories(log.parent_path());
  const core::ActiveOwnerState active{owner.key, core::WindowsIdentity{owner.sid},
                                      platform::narrow(owner.app_data.native()), 1,
                                      std::string(64, '0')};
  ts::write_text_file(active_file, core::json::write_document(active, core::json::record<core::ActiveOwnerState>,
                                                              core::json::Style::pretty));
  std::string content;
  content.reserve(5 * 1024 * 1024);
  while (content.size() < 5 * 1024 * 1024) {
    content += fmt::format("{:012} core output line of a fixed length, padded to one hundred bytes ......................\n",
                           content.size());
  }
  ts::write_text_file(log, content);

  ts::ServiceLoop loop;
  const std::wstring name = ts::unique_pipe_name("snapshot-bench");
  server::ServerConfig config = server::server_config_for(name);
  config.request_logging = false;
  server::Server srv(config, server::build_router());
  auto [stop_tx, stop_rx] = async::make_oneshot();
  auto [done_tx, done_rx] = async::make_oneshot();
  auto task = async::spawn_task(loop.ctx.get_executor(),
                                server::run_ipc_server_task(std::move(srv), stop_rx, std::move(done_tx)));
  while (server::open_pipe_instances(name) == 0) Sleep(5);

  const std::string request = ts::http_request("GET", "/tolm/log-snapshot", owner.body(),
                                               "X-Orvi-Service-Protocol: 2.5\r\n");
  std::vector<double> reply_ms, first_ms, direct_ms, auth_ms;
  std::size_t reply_size = 0, direct_size = 0;
  for (int i = 0; i < rounds + 3; ++i) {
    auto client = ts::PipeHttpClient::connect(name);
    const auto t0 = steady_clock::now();
    client->send(request);
    while (client->pending().empty() && client->read_some(seconds(30)) == ts::PipeHttpClient::ReadEnd::Data) {
    }
    const auto t_first = steady_clock::now();
    auto reply = client->read_reply(seconds(30));
    const auto t1 = steady_clock::now();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "snapshot failed: %s\n", reply ? reply->body.substr(0, 300).c_str() : "no reply");
      return 1;
    }
    reply_size = reply->body.size();
    const auto t2 = steady_clock::now();
    direct_size = read_tail_hex(log).size();
    const auto t3 = steady_clock::now();
    (void)core::authenticate_owner(owner.credentials);
    const auto t4 = steady_clock::now();
    if (i >= 3) {
      reply_ms.push_back(duration<double, std::milli>(t1 - t0).count());
      first_ms.push_back(duration<double, std::milli>(t_first - t0).count());
      direct_ms.push_back(duration<double, std::milli>(t3 - t2).count());
      auth_ms.push_back(duration<double, std::milli>(t4 - t3).count());
    }
  }
  std::printf("GET /tolm/log-snapshot of a 5 MiB log (%d rounds):\n", rounds);
  std::printf("  reply through the pipe server: median %.2f ms (%zu reply bytes)\n", median(reply_ms),
              reply_size);
  std::printf("    of which until the first reply byte (the handler's work): median %.2f ms\n",
              median(first_ms));
  std::printf("  reading and hex-encoding the 4 MiB tail directly: median %.2f ms (%zu digits)\n",
              median(direct_ms), direct_size);
  std::printf("  authenticate_owner alone (under the file-security emulation): median %.2f ms\n",
              median(auth_ms));

  stop_tx.send();
  loop.run(task.join());
  std::error_code ignored;
  fs::remove(active_file, ignored);
  fs::remove_all(owner_dir, ignored);
  return 0;
}
