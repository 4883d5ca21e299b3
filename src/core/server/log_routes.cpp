// GET /tolm/logs and GET /tolm/log-snapshot: what the active owner's core has written, from the
// memory log and from the tail of the owner's core log file. Neither changes anything.
#include <windows.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/core_log.hpp"
#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/win_error.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/routes.hpp"
#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

inline constexpr std::wstring_view CORE_LOG_FILE_NAME = L"service_latest.log";

// The last LOG_SNAPSHOT_LIMIT bytes of the file and whatever is appended while they are read;
// from a longer file, without the partial line at the start. Opened sharing read, write and
// delete, since the core log writer appends to the file and rotates it meanwhile.
result<std::string> read_log_tail(const std::filesystem::path& path) {
  ORVI_TRY(auto file, platform::open_existing(path.native(), GENERIC_READ, platform::SHARE_ALL, 0));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return platform::last_os_error();
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  const bool cut = length > LOG_SNAPSHOT_LIMIT;
  if (cut) {
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(length - LOG_SNAPSHOT_LIMIT);
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return platform::last_os_error();
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(cut ? LOG_SNAPSHOT_LIMIT : length));
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return platform::last_os_error();
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  if (cut) {
    const std::size_t line_feed = bytes.find('\n');
    if (line_feed != std::string::npos) bytes.erase(0, line_feed + 1);
  }
  return bytes;
}

}  // namespace

asio::awaitable<HandlerResult> handle_get_tolm_logs(Request request) {
  log::trace(server_log_target, "Received GetTolmLogs command");
  auto read = co_await parse_authenticated_request(request);
  if (is_reply(read)) co_return take_reply(read);
  const AuthenticatedOwner owner = take_value(read).owner;
  auto authorized = co_await authorize_owner(owner.owner_key, ActiveOwner{});
  if (is_reply(authorized)) co_return take_reply(authorized);
  const async::MutexGuard guard = take_value(authorized);

  const std::vector<std::string> lines = core_log_lines();
  json::Writer w(json::Style::compact);
  w.begin_array();
  for (const std::string& line : lines) w.string(line);
  w.end_array();
  co_return data_response(w.str());
}

asio::awaitable<HandlerResult> handle_get_tolm_log_snapshot(Request request) {
  log::trace(server_log_target, "Received GetTolmLogSnapshot command");
  auto read = co_await parse_authenticated_request(request);
  if (is_reply(read)) co_return take_reply(read);
  const AuthenticatedOwner owner = take_value(read).owner;
  auto authorized = co_await authorize_owner(owner.owner_key, ActiveOwner{});
  if (is_reply(authorized)) co_return take_reply(authorized);
  const async::MutexGuard guard = take_value(authorized);

  result<paths::ServicePaths> paths = paths::resolve_service_paths();
  if (!paths) {
    co_return internal_failure_response(
        fmt::format("Failed to locate service data: {}", paths.error().message()));
  }
  const std::filesystem::path file =
      desired::owner_users_path(*paths, owner.owner_key) / L"logs" / CORE_LOG_FILE_NAME;
  auto work = [file] {
    result<std::string> tail = read_log_tail(file);
    if (!tail) return result<std::string>(std::move(tail).error());
    return result<std::string>(management::lower_hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(tail->data()), tail->size())));
  };
  result<std::string> hex = co_await async::run_blocking(std::move(work));
  if (!hex) {
    co_return internal_failure_response(
        fmt::format("Failed to read core log snapshot: {}", hex.error().message()));
  }
  std::string data;
  data.reserve(hex->size() + 2);
  data += '"';
  data += *hex;
  data += '"';
  co_return data_response(data);
}

}  // namespace tolm_quarn_service_ipc::core::server
