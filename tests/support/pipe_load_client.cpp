// pipe-load-client [ROUNDS] [CLIENTS]: rounds of many clients at once against the running
// service's pipe (see support/load_rounds.hpp), 20 rounds of 128 clients unless given. Each client
// asks GET /version and keeps its connection with one every 2 s until all have been answered,
// then asks GET /magic with the right and with a wrong handshake, an unknown path, GET /version
// and POST /installation for the approved core without the service's own digest (a handler that
// waits on blocking work, light enough for all clients at once). Every
// reply must be right within 30 s. Prints a line per round; exit code 0 when every reply was
// right and the service still answers afterwards.
//
// The client does not check who serves the pipe: it is for the service that scripts/run starts.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include <fmt/format.h>

#include "core/handshake.hpp"
#include "core/paths/service_paths.hpp"
#include "core/records.hpp"
#include "core/server/protocol.hpp"
#include "support/load_rounds.hpp"
#include "support/pipe_http_client.hpp"

namespace {

using namespace tolm_quarn_service_ipc;
using test_support::http_request;
using test_support::LoadExchange;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const auto number = [&](int index, int otherwise) {
    if (argc <= index) return otherwise;
    return std::max(1, static_cast<int>(std::wcstol(argv[index], nullptr, 10)));
  };
  const int rounds = number(1, 20);
  const int clients = number(2, 128);
  const std::wstring pipe(core::paths::SERVICE_PIPE_NAME);

  const std::string magic = fmt::format("{}: {}\r\n", core::MAGIC_HEADER, core::HANDSHAKE_SENTENCE);
  const std::string protocol =
      fmt::format("{}: {}.{}\r\n", core::server::PROTOCOL_HEADER, core::service_protocol_epoch,
                  core::service_protocol_revision);
  const LoadExchange version{"GET /version", http_request("GET", "/version", {}, magic), 200, {}};
  const std::string installation = R"([{"name":"quarn-pelk.exe"}])";
  const test_support::LoadRound round{
      pipe,
      clients,
      version,
      {
          {"GET /magic", http_request("GET", "/magic", {}, magic), 200,
           std::string(core::MAGIC_GREETING)},
          {"GET /magic, wrong handshake",
           http_request("GET", "/magic", {}, fmt::format("{}: wrong\r\n", core::MAGIC_HEADER)),
           401, ""},
          {"GET /nowhere", http_request("GET", "/nowhere"), 404, "Not Found"},
          version,
          {"POST /installation",
           http_request("POST", "/installation", installation,
                        magic + protocol + "X-Service-Digest: false\r\n" +
                            "Content-Type: application/json\r\n"),
           200, {}},
      },
  };

  int failed = 0;
  for (int i = 1; i <= rounds; ++i) {
    const auto outcome = test_support::run_load_round(round);
    std::printf("round %d: %d clients, %s\n", i, clients, outcome.summary().c_str());
    std::fflush(stdout);
    if (outcome.wrong > 0) ++failed;
  }
  // The service still answers.
  auto after = test_support::PipeHttpClient::connect(pipe, round.reply_limit);
  const bool alive = after && after->send(version.request) &&
                     [&] {
                       auto reply = after->read_reply(round.reply_limit);
                       return reply && reply->status == 200;
                     }();
  std::printf("%d of %d rounds with a wrong or missing reply; the service %s afterwards\n", failed,
              rounds, alive ? "answers" : "does not answer");
  return failed == 0 && alive ? 0 : 1;
}
