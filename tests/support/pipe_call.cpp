// pipe-call METHOD PATH [BODY]: one request to the service's pipe from a second terminal, with
// the handshake header every client sends, the protocol version the service speaks (the owner
// routes ask for it) and "Content-Type: application/json" with a body.
// Prints the status line, the reply's headers and its body; exit code 0 when a reply came.
//
//   pipe-call GET /version
//   pipe-call POST /installation '{"core_path": "..."}'
//
// Test builds only: the server check is the test build's (the test user, not LocalSystem).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "client/pipe_client.hpp"
#include "core/handshake.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "core/records.hpp"
#include "core/server/protocol.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolm_quarn_service_ipc;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: pipe-call METHOD PATH [BODY]\n");
    return 2;
  }
  client::PipeRequest request;
  request.method = core::platform::narrow(argv[1]);
  request.target = core::platform::narrow(argv[2]);
  request.headers.emplace_back(std::string(core::MAGIC_HEADER),
                               std::string(core::HANDSHAKE_SENTENCE));
  request.headers.emplace_back(std::string(core::server::PROTOCOL_HEADER),
                               fmt::format("{}.{}", core::service_protocol_epoch,
                                           core::service_protocol_revision));
  if (argc == 4) {
    request.body = core::platform::narrow(argv[3]);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeout = std::chrono::seconds(60);

  client::PipeClientSettings settings;
  settings.request_timeout = std::chrono::seconds(60);
  auto pipe = client::PipeClient::create(std::wstring(core::paths::SERVICE_PIPE_NAME), settings, client::require_server_account);
  if (!pipe) {
    std::fprintf(stderr, "Error: %s\n", pipe.error().chain().c_str());
    return 1;
  }
  asio::io_context ctx;
  std::optional<result<client::PipeResponse>> reply;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> { reply.emplace(co_await pipe->send(std::move(request))); },
      asio::detached);
  ctx.run();
  if (!reply || !*reply) {
    std::fprintf(stderr, "Error: %s\n", reply ? reply->error().chain().c_str() : "no reply");
    return 1;
  }
  std::printf("HTTP %u\n", (*reply)->status);
  for (const auto& [name, value] : (*reply)->headers) {
    std::printf("%s: %s\n", name.c_str(), value.c_str());
  }
  std::printf("\n%s\n", (*reply)->body.c_str());
  return 0;
}
