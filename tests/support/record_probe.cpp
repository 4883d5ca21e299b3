// record-probe NAME: reads all of standard input as one JSON document of the record NAME and
// prints one line: "ok " and the record written back in compact form, or "error " and the
// reading error's text. Lets the records be checked from outside, in both builds.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "core/desired_records.hpp"
#include "core/process.hpp"
#include "core/proxy.hpp"
#include "core/records_json.hpp"
#include "core/runtime.hpp"
#include "core/runtime_generation/manifest.hpp"

namespace {

using namespace tolm_quarn_service_ipc;
using namespace tolm_quarn_service_ipc::core;

// Reads `input` as a document of the kind's record and writes it back compact.
template <class T, class K>
std::string round_trip(std::string_view input, const K& kind) {
  auto value = json::read_document<T>(input, kind);
  if (!value) return "error " + value.error().message();
  return "ok " + json::write_document(*value, kind, json::Style::compact);
}

// Envelope bodies go through their named document readers.
template <class T, class Read>
std::string round_trip_body(std::string_view input, Read read) {
  auto value = read(input);
  if (!value) return "error " + value.error().message();
  return "ok " + json::write_document(*value, json::record<T>, json::Style::compact);
}

template <class P>
std::string request(std::string_view input) {
  return round_trip_body<AuthenticatedRequest<P>>(input, deserialize_authenticated_request<P>);
}
template <class P>
std::string session_request(std::string_view input) {
  return round_trip_body<AuthenticatedSessionRequest<P>>(
      input, deserialize_authenticated_session_request<P>);
}

struct Probe {
  std::string_view name;
  std::string (*run)(std::string_view input);
};

const Probe records[] = {
    {"OwnerSessionProof",
     [](std::string_view in) { return round_trip<OwnerSessionProof>(in, json::record<OwnerSessionProof>); }},
    {"OwnerIdentity", [](std::string_view in) { return round_trip<OwnerIdentity>(in, owner_identity); }},
    {"OwnerCredentials",
     [](std::string_view in) { return round_trip<OwnerCredentials>(in, json::record<OwnerCredentials>); }},
    {"CoreConfig", [](std::string_view in) { return round_trip<CoreConfig>(in, json::record<CoreConfig>); }},
    {"WriterConfig",
     [](std::string_view in) { return round_trip<WriterConfig>(in, json::record<WriterConfig>); }},
    {"TolmConfig", [](std::string_view in) { return round_trip<TolmConfig>(in, json::record<TolmConfig>); }},
    {"StartTolmRequest",
     [](std::string_view in) { return round_trip<StartTolmRequest>(in, json::record<StartTolmRequest>); }},
    {"RuntimeBundle",
     [](std::string_view in) { return round_trip<RuntimeBundle>(in, json::record<RuntimeBundle>); }},
    {"RuntimeAsset",
     [](std::string_view in) { return round_trip<RuntimeAsset>(in, json::record<RuntimeAsset>); }},
    {"RemoteProvider",
     [](std::string_view in) { return round_trip<RemoteProvider>(in, json::record<RemoteProvider>); }},
    {"RuntimeFileRequest",
     [](std::string_view in) { return round_trip<RuntimeFileRequest>(in, json::record<RuntimeFileRequest>); }},
    {"MacosProxyConfig",
     [](std::string_view in) { return round_trip<MacosProxyConfig>(in, json::tagged<MacosProxyConfig>); }},
    {"RuntimeManifest",
     [](std::string_view in) {
       using runtime_generation::RuntimeManifest;
       return round_trip<RuntimeManifest>(in, json::record<RuntimeManifest>);
     }},
    {"ProcessIdentity",
     [](std::string_view in) { return round_trip<ProcessIdentity>(in, json::record<ProcessIdentity>); }},
    {"CoreRuntimeRecord",
     [](std::string_view in) { return round_trip<CoreRuntimeRecord>(in, json::record<CoreRuntimeRecord>); }},
    {"DesiredState",
     [](std::string_view in) { return round_trip<DesiredState>(in, json::record<DesiredState>); }},
    {"ActiveOwnerState",
     [](std::string_view in) { return round_trip<ActiveOwnerState>(in, json::record<ActiveOwnerState>); }},
    {"OwnerGenerationState",
     [](std::string_view in) { return round_trip<OwnerGenerationState>(in, json::record<OwnerGenerationState>); }},
    {"AuthenticatedRequest<unit>", request<Unit>},
    {"AuthenticatedRequest<StartTolmRequest>", request<StartTolmRequest>},
    {"AuthenticatedSessionRequest<unit>", session_request<Unit>},
    {"AuthenticatedSessionRequest<RuntimeBundle>", session_request<RuntimeBundle>},
    {"AuthenticatedSessionRequest<RuntimeFileRequest>", session_request<RuntimeFileRequest>},
    {"AuthenticatedSessionRequest<WriterConfig>", session_request<WriterConfig>},
    {"AuthenticatedSessionRequest<MacosProxyConfig>", session_request<MacosProxyConfig>},
};

// validate-proxy: reads a MacosProxyConfig and prints "valid", "invalid " and the outermost
// message of the refusal, or "error " and the reading error.
std::string validate_proxy(std::string_view input) {
  auto config = json::read_document<MacosProxyConfig>(input, json::tagged<MacosProxyConfig>);
  if (!config) return "error " + config.error().message();
  auto checked = validate_proxy_request(*config);
  if (!checked) return "invalid " + checked.error().message();
  return "valid";
}

// Subcommands that check more than the reading of a record go here, beside the record names.
const std::vector<Probe> commands = {{"validate-proxy", validate_proxy}};

const Probe* find(std::string_view name) {
  for (const auto& p : commands) {
    if (p.name == name) return &p;
  }
  for (const auto& p : records) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode would turn CR LF into LF and shift every reported column.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const Probe* probe = argc == 2 ? find(argv[1]) : nullptr;
  if (!probe) {
    std::fputs("usage: record-probe NAME < document\nnames:", stderr);
    for (const auto& p : records) std::fprintf(stderr, " %.*s", int(p.name.size()), p.name.data());
    std::fputs("\n", stderr);
    return 2;
  }
  std::string input;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) input.append(buf, n);
  const std::string line = probe->run(input) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
