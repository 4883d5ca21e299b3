// GET /tolm/logs and GET /tolm/log-snapshot: what the active owner's core has written, from the
// memory log and from the tail of the owner's core log file. Neither changes anything.
#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/core_log.hpp"
#include "core/desired.hpp"
#include "core/hex_text.hpp"
#include "core/json.hpp"
#include "core/large_buffers.hpp"
#include "core/log.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/win_error.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/routes.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

inline constexpr std::wstring_view CORE_LOG_FILE_NAME = L"service_latest.log";

// The last LOG_SNAPSHOT_LIMIT bytes of the file as hexadecimal text; from a longer file, without
// the partial line at the start. Opened sharing read, write and delete, since the core log writer
// appends to the file and rotates it meanwhile; what it appends after the length was taken is left
// out. The bytes are read into the upper half of a kept buffer and turned into text where they
// lie: the text is the reply's, and no buffer of this size is made afresh for a snapshot.
result<std::string> read_log_tail_hex(const std::filesystem::path& path) {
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
  const auto wanted = static_cast<std::size_t>(cut ? LOG_SNAPSHOT_LIMIT : length);
  std::string hex = take_large_buffer();
  hex.resize(2 * wanted);
  char* const bytes = hex.data() + wanted;
  std::size_t filled = 0;
  while (filled < wanted) {
    DWORD n = 0;
    if (!ReadFile(file.get(), bytes + filled, static_cast<DWORD>(wanted - filled), &n, nullptr)) {
      return platform::last_os_error();
    }
    if (n == 0) break;
    filled += n;
  }
  std::size_t skip = 0;
  if (cut) {
    const void* line_feed = std::memchr(bytes, '\n', filled);
    if (line_feed) skip = static_cast<std::size_t>(static_cast<const char*>(line_feed) - bytes) + 1;
  }
  hex_in_place(hex, wanted + skip, filled - skip);
  return hex;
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
  auto work = [file] { return read_log_tail_hex(file); };
  result<std::string> hex = co_await async::run_blocking(std::move(work));
  if (!hex) {
    co_return internal_failure_response(
        fmt::format("Failed to read core log snapshot: {}", hex.error().message()));
  }
  co_return data_response("\"", std::move(*hex), "\"");
}

}  // namespace tolm_quarn_service_ipc::core::server
