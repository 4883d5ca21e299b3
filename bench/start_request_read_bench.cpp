// Reads a POST /tolm/start body of about 64 KiB: a core configuration with many assets and
// provider caches, and a global proxy request with a long bypass list.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_loop.hpp"
#include "core/records_json.hpp"

using namespace tolm_quarn_service_ipc::core;

int main() {
  std::string yaml;
  // Adds node entries until the text reaches 36 KiB; ports cycle through 443..492. The \" and \n
  // stay literal backslash sequences in the raw string, so they become JSON escapes inside the
  // yaml string value.
  for (int i = 0; yaml.size() < 36 * 1024; ++i) {
    yaml += fmt::format(
        R"(  - name: \"node-{}\"\n    type: trojan\n    server: node{}.example.net\n    port: {}\n    sni: \"cdn.example.net\"\n)",
        i, i, 443 + i % 50);
  }
  std::string assets;
  // 120 asset objects joined by commas; the test on i puts no comma before the first.
  for (int i = 0; i < 120; ++i) {
    if (i) assets += ',';
    assets += fmt::format(
        R"({{"source":"C:\\Users\\alexandra\\AppData\\Roaming\\com.example.desktop-client\\rules\\set-{}.dat","destination":"rules/set-{}.dat"}})",
        i, i);
  }
  std::string providers;
  for (int i = 0; i < 60; ++i) {
    if (i) providers += ',';
    providers += fmt::format(
        R"({{"destination":"providers/provider-{}.yaml","url":"https://subscriptions.example.net/api/v1/client/subscribe?token=abcdef{}&flag=meta"}})",
        i, i);
  }
  // Grows past 6000 characters, giving the proxy a long bypass string to parse.
  std::string bypass = "localhost,127.*,10.*,172.16.*,192.168.*";
  while (bypass.size() < 6000) bypass += ",*.intranet.example.com";

  // Doubled braces are fmt's escape for literal braces; both tokens are 64 characters long.
  const std::string body = fmt::format(
      R"({{"credentials":{{"identity":{{"Windows":{{"sid":"S-1-5-21-3623811015-3361044348-30300820-1013"}}}},)"
      R"("app_data_dir":"C:\\Users\\alexandra\\AppData\\Roaming\\com.example.desktop-client","token":"{}"}},)"
      R"("payload":{{"runtime":{{"yaml":"{}","assets":[{}],"remote_providers":[{}],)"
      R"("core_path":"C:\\Users\\alexandra\\AppData\\Roaming\\com.example.desktop-client\\cores\\quarn-pelk.exe"}},)"
      R"("proposed_session_token":"{}","macos_proxy":{{"mode":"global","host":"127.0.0.1","port":7890,"bypass":"{}"}}}}}})",
      std::string(64, 'c'), yaml, assets, providers, std::string(64, 'd'), bypass);

  // The lambda returns sizes taken from the parsed request, so its result is used, and it ends the
  // program on the first parse error.
  orvi_bench::report_throughput("AuthenticatedRequest<StartTolmRequest>", body, [](const std::string& doc) {
    auto request = deserialize_authenticated_request<StartTolmRequest>(doc);
    if (!request) {
      std::fprintf(stderr, "%s\n", request.error().message().c_str());
      std::exit(1);
    }
    return request->payload.runtime.yaml.size() + request->payload.runtime.assets.size();
  });
}
