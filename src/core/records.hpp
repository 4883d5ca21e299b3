// The records that cross the service pipe and fill the state files. Their JSON readers and
// writers live beside them (core/records_json.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolm_quarn_service_ipc::core {

// Unsigned 128-bit integers (nanosecond time stamps); a GCC extension.
__extension__ typedef unsigned __int128 uint128;

// A payload that carries nothing; JSON null.
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

// Whom an owner is. Externally tagged in JSON: {"Unix": {...}} or {"Windows": {...}}.
struct UnixIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const UnixIdentity&, const UnixIdentity&) = default;
};
struct WindowsIdentity {
  std::string sid;
  friend bool operator==(const WindowsIdentity&, const WindowsIdentity&) = default;
};
using OwnerIdentity = std::variant<UnixIdentity, WindowsIdentity>;

// What a client presents to prove which owner it acts for.
struct OwnerCredentials {
  OwnerIdentity identity;
  std::string app_data_dir;
  std::optional<std::string> token;  // 64 hexadecimal characters of the owner token file
  friend bool operator==(const OwnerCredentials&, const OwnerCredentials&) = default;
};

// What a client presents to prove its session with the active owner.
struct OwnerSessionProof {
  std::uint64_t generation = 0;
  std::string token;
  friend bool operator==(const OwnerSessionProof&, const OwnerSessionProof&) = default;
};

template <class Payload>
struct AuthenticatedRequest {
  OwnerCredentials credentials;
  Payload payload;
  friend bool operator==(const AuthenticatedRequest&, const AuthenticatedRequest&) = default;
};

template <class Payload>
struct AuthenticatedSessionRequest {
  OwnerCredentials credentials;
  OwnerSessionProof session;
  Payload payload;
  friend bool operator==(const AuthenticatedSessionRequest&,
                         const AuthenticatedSessionRequest&) = default;
};

// The core executable, its control pipe, its configuration file and directory.
struct CoreConfig {
  std::string core_path;
  std::string core_ipc_path;
  std::string config_path;
  std::string config_dir;
  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

// Where the core log file goes and how it rotates.
struct WriterConfig {
  std::string directory;
  std::uint64_t max_log_size = 0;
  std::uint64_t max_log_files = 0;  // a count ("usize" in reading errors)
  friend bool operator==(const WriterConfig&, const WriterConfig&) = default;
};

// How one core of one owner is launched and logged.
struct TolmConfig {
  CoreConfig core_config;
  WriterConfig log_config;
  friend bool operator==(const TolmConfig&, const TolmConfig&) = default;
};

// A system-proxy request; internally tagged in JSON by "mode".
struct ProxyDisabled {
  friend bool operator==(const ProxyDisabled&, const ProxyDisabled&) = default;
};
struct ProxyGlobal {
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;
  friend bool operator==(const ProxyGlobal&, const ProxyGlobal&) = default;
};
struct ProxyPac {
  std::string url;
  friend bool operator==(const ProxyPac&, const ProxyPac&) = default;
};
using MacosProxyConfig = std::variant<ProxyDisabled, ProxyGlobal, ProxyPac>;

// The answer to a proxy request; internally tagged in JSON by "status".
struct ProxyNotRequested {
  friend bool operator==(const ProxyNotRequested&, const ProxyNotRequested&) = default;
};
struct ProxyApplied {
  friend bool operator==(const ProxyApplied&, const ProxyApplied&) = default;
};
struct ProxyDirectFallback {
  std::string message;
  friend bool operator==(const ProxyDirectFallback&, const ProxyDirectFallback&) = default;
};
using ProxyOutcome = std::variant<ProxyNotRequested, ProxyApplied, ProxyDirectFallback>;

// One file to copy into a runtime generation.
struct RuntimeAsset {
  std::string source;       // a path inside one of the owner's application roots
  std::string destination;  // relative to the generation
  friend bool operator==(const RuntimeAsset&, const RuntimeAsset&) = default;
};

// A provider cache file that a runtime generation declares, and where the core fetches it from.
struct RemoteProvider {
  std::string destination;  // relative to the generation
  std::string url;
  friend bool operator==(const RemoteProvider&, const RemoteProvider&) = default;
};

// Which state of a source file a runtime copy was made from.
struct SourceIdentity {
  std::string source;  // the canonical source path
  std::uint64_t len = 0;
  // The last-write time in nanoseconds since 1970-01-01 UTC; absent for an earlier time.
  std::optional<uint128> mtime_ns;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// What a client hands over for a runtime generation.
struct RuntimeBundle {
  std::string yaml;  // written as config.yaml
  std::vector<RuntimeAsset> assets;
  std::vector<RemoteProvider> remote_providers;  // an absent key is the empty list
  std::string core_path;
  friend bool operator==(const RuntimeBundle&, const RuntimeBundle&) = default;
};

// The payload of POST /tolm/start.
struct StartTolmRequest {
  RuntimeBundle runtime;
  std::string proposed_session_token;
  std::optional<MacosProxyConfig> macos_proxy;  // absent or null: no proxy request
  friend bool operator==(const StartTolmRequest&, const StartTolmRequest&) = default;
};

// Which runtime file to read back, from which byte.
struct RuntimeFileRequest {
  std::string destination;
  std::uint64_t offset = 0;
  friend bool operator==(const RuntimeFileRequest&, const RuntimeFileRequest&) = default;
};

struct ProtocolVersion {
  std::uint16_t epoch = 0;
  std::uint16_t revision = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// The protocol identity of the service: the data of GET /version.
struct ProtocolInfo {
  std::string build_version;
  ProtocolVersion protocol;
  std::uint16_t min_client_revision = 0;
  friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
};

inline constexpr std::string_view service_build_version = "2.7.4";
inline constexpr std::uint16_t service_protocol_epoch = 2;
inline constexpr std::uint16_t service_protocol_revision = 5;
inline constexpr std::uint16_t service_min_client_revision = 5;

inline ProtocolInfo service_protocol_info() {
  return ProtocolInfo{std::string(service_build_version),
                      ProtocolVersion{service_protocol_epoch, service_protocol_revision},
                      service_min_client_revision};
}

}  // namespace tolm_quarn_service_ipc::core
