// Reads an AuthenticatedSessionRequest<unit> body with a long app_data_dir and an unknown key
// holding about 64 KiB of nested values, as a client that sends extra fields would.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_loop.hpp"
#include "core/records_json.hpp"

using namespace tolm_quarn_service_ipc::core;

int main() {
  std::string app_data_dir = R"(C:\\Users\\alexandra.long-name\\AppData\\Roaming)";
  while (app_data_dir.size() < 1024) app_data_dir += R"(\\com.example.desktop-client\\profiles)";

  // Nested diagnostics of the kind a newer client might attach: objects, arrays, numbers,
  // escaped strings, a few levels deep.
  std::string extra = "[";
  for (int i = 0; extra.size() < 64 * 1024; ++i) {
    if (i) extra += ',';
    extra += fmt::format(
        R"({{"id":{},"name":"probe \"{}\"\tentry","ok":{},"ratio":{}.{}e-3,"tags":["a","b\u00e9",null],)"
        R"("children":[{{"depth":1,"items":[[{},{}],[{{"k":"v"}}]]}}]}})",
        i, i, i % 2 ? "true" : "false", i, i % 7, i * 3, -i);
  }
  extra += "]";

  const std::string body = fmt::format(
      R"({{"credentials":{{"identity":{{"Windows":{{"sid":"S-1-5-21-3623811015-3361044348-30300820-1013"}}}},)"
      R"("app_data_dir":"{}","token":"{}"}},"client_diagnostics":{},)"
      R"("session":{{"generation":184467,"token":"{}"}},"payload":null}})",
      app_data_dir, std::string(64, 'a'), extra, std::string(64, 'b'));

  orvi_bench::report_throughput("AuthenticatedSessionRequest<unit>", body, [](const std::string& doc) {
    auto request = deserialize_authenticated_session_request<Unit>(doc);
    if (!request) {
      std::fprintf(stderr, "%s\n", request.error().message().c_str());
      std::exit(1);
    }
    return request->credentials.app_data_dir.size() + request->session.generation;
  });
}
