// JSON readers and writers of the records in core/records.hpp, on the engine of core/json.hpp.
//
// Adding a record takes a few declarative lines:
//  1. the plain struct (records.hpp, or the header of the module that owns it);
//  2. a json::Record<T> specialisation (below for these records): the expecting text used in
//     errors ("struct T"; the array-length text "struct T with N elements" is derived from it)
//     and one line per field in declared order, made with json::required, json::optional (null
//     or the value; an absent key is none) or json::defaulted (an absent key is the
//     value-initialised member) from the key, the member and its kind: json::text, json::path,
//     json::u16/u32/u64, json::count ("usize" in errors), json::boolean, json::unit,
//     json::list(kind), json::nullable(kind), json::record<T>, json::tagged<V> (an internally
//     tagged std::variant with a json::Tagged<V> specialisation) or core::owner_identity;
//  3. read with json::read_document<T>(text, json::record<T>) for a whole document, or
//     json::read_record(reader, out) inside another reader; write with
//     json::write_document(value, json::record<T>, json::Style::compact or ::pretty), or
//     json::write_record(writer, value).
// Object and array form, unknown, duplicate and missing keys and the texts of all reading
// errors then follow from the declaration; no record writes its own loop.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

// ---- OwnerIdentity: externally tagged, {"Unix": {...}} or {"Windows": {...}} -------------------

result<OwnerIdentity> deserialize_owner_identity(json::Reader& reader);
// Writes the identity at the writer's current nesting level.
void serialize_owner_identity(const OwnerIdentity& identity, json::Writer& writer);
// The reading error for a variant name other than `Unix` and `Windows` (without a position).
Error owner_identity_unknown_variant(std::string_view name);

struct OwnerIdentityKind {
  bool read(json::Reader& r, OwnerIdentity& out) const;
  void write(json::Writer& w, const OwnerIdentity& value) const { serialize_owner_identity(value, w); }
};
inline constexpr OwnerIdentityKind owner_identity{};

// ---- Owner envelopes -------------------------------------------------------------------------

result<OwnerCredentials> deserialize_owner_credentials(json::Reader& reader);
result<OwnerSessionProof> deserialize_owner_session_proof(json::Reader& reader);

// The field a key of an envelope names: credentials 0, payload 1 (session 1, payload 2 for the
// session envelope); nullopt for a key to skip.
std::optional<std::size_t> visit_authenticated_request_field(std::string_view key);
std::optional<std::size_t> visit_authenticated_session_request_field(std::string_view key);

// Whole request bodies: the envelope, then nothing but whitespace.
template <class Payload>
result<AuthenticatedRequest<Payload>> deserialize_authenticated_request(std::string_view body);
template <class Payload>
result<AuthenticatedSessionRequest<Payload>> deserialize_authenticated_session_request(
    std::string_view body);

// ---- Core configuration and runtime records ----------------------------------------------------

// null is none.
result<std::optional<TolmConfig>> deserialize_tolm_config(json::Reader& reader);
result<CoreConfig> deserialize_core_config(json::Reader& reader);
result<WriterConfig> deserialize_writer_config(json::Reader& reader);
void serialize_writer_config(const WriterConfig& config, json::Writer& writer);
result<StartTolmRequest> deserialize_start_tolm_request(json::Reader& reader);
result<RuntimeBundle> deserialize_runtime_bundle(json::Reader& reader);
result<std::vector<RuntimeAsset>> deserialize_runtime_assets(json::Reader& reader);
result<std::vector<RemoteProvider>> deserialize_remote_providers(json::Reader& reader);
result<RuntimeFileRequest> deserialize_runtime_file_request(json::Reader& reader);

// Debug forms for the diagnostic log: `TolmConfig { core_config: CoreConfig { ... }, ... }`.
std::string debug_string(const CoreConfig& config);
std::string debug_string(const WriterConfig& config);
std::string debug_string(const TolmConfig& config);

// ---- Proxy requests and outcomes ---------------------------------------------------------------

// Internally tagged by "mode"; the tag may stand anywhere among the keys.
result<MacosProxyConfig> deserialize_macos_proxy_config(json::Reader& reader);
// {"status":"not_requested"}, {"status":"applied"}, {"status":"direct_fallback","message":...}
void serialize_proxy_outcome(const ProxyOutcome& outcome, json::Writer& writer);

// ---- Protocol identity -------------------------------------------------------------------------

void serialize_protocol_info(const ProtocolInfo& info, json::Writer& writer);

}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<UnixIdentity> {
  static constexpr std::string_view expecting = "struct variant OwnerIdentity::Unix";
  static constexpr auto fields = std::make_tuple(required("uid", &UnixIdentity::uid, u32),
                                                 required("gid", &UnixIdentity::gid, u32));
};

template <>
struct Record<WindowsIdentity> {
  static constexpr std::string_view expecting = "struct variant OwnerIdentity::Windows";
  static constexpr auto fields = std::make_tuple(required("sid", &WindowsIdentity::sid, text));
};

template <>
struct Record<OwnerCredentials> {
  static constexpr std::string_view expecting = "struct OwnerCredentials";
  static constexpr auto fields = std::make_tuple(
      required("identity", &OwnerCredentials::identity, owner_identity),
      required("app_data_dir", &OwnerCredentials::app_data_dir, path),
      optional("token", &OwnerCredentials::token, text));
};

template <>
struct Record<OwnerSessionProof> {
  static constexpr std::string_view expecting = "struct OwnerSessionProof";
  static constexpr auto fields =
      std::make_tuple(required("generation", &OwnerSessionProof::generation, u64),
                      required("token", &OwnerSessionProof::token, text));
};

// How an envelope reads its payload: null for the unit payload, otherwise the payload's record.
template <class Payload>
struct PayloadKind {
  static constexpr RecordKind<Payload> value{};
};
template <>
struct PayloadKind<Unit> {
  static constexpr UnitKind value{};
};
template <>
struct PayloadKind<MacosProxyConfig> {
  static constexpr TaggedKind<MacosProxyConfig> value{};
};

template <class Payload>
struct Record<AuthenticatedRequest<Payload>> {
  using T = AuthenticatedRequest<Payload>;
  static constexpr std::string_view expecting = "struct AuthenticatedRequest";
  static constexpr auto fields =
      std::make_tuple(required("credentials", &T::credentials, record<OwnerCredentials>),
                      required("payload", &T::payload, PayloadKind<Payload>::value));
  static std::optional<std::size_t> visit_field(std::string_view key) {
    return visit_authenticated_request_field(key);
  }
};

template <class Payload>
struct Record<AuthenticatedSessionRequest<Payload>> {
  using T = AuthenticatedSessionRequest<Payload>;
  static constexpr std::string_view expecting = "struct AuthenticatedSessionRequest";
  static constexpr auto fields =
      std::make_tuple(required("credentials", &T::credentials, record<OwnerCredentials>),
                      required("session", &T::session, record<OwnerSessionProof>),
                      required("payload", &T::payload, PayloadKind<Payload>::value));
  static std::optional<std::size_t> visit_field(std::string_view key) {
    return visit_authenticated_session_request_field(key);
  }
};

template <>
struct Record<CoreConfig> {
  static constexpr std::string_view expecting = "struct CoreConfig";
  static constexpr auto fields =
      std::make_tuple(required("core_path", &CoreConfig::core_path, text),
                      required("core_ipc_path", &CoreConfig::core_ipc_path, text),
                      required("config_path", &CoreConfig::config_path, text),
                      required("config_dir", &CoreConfig::config_dir, text));
};

template <>
struct Record<WriterConfig> {
  static constexpr std::string_view expecting = "struct WriterConfig";
  static constexpr auto fields =
      std::make_tuple(required("directory", &WriterConfig::directory, text),
                      required("max_log_size", &WriterConfig::max_log_size, u64),
                      required("max_log_files", &WriterConfig::max_log_files, count));
};

template <>
struct Record<TolmConfig> {
  static constexpr std::string_view expecting = "struct TolmConfig";
  static constexpr auto fields =
      std::make_tuple(required("core_config", &TolmConfig::core_config, record<CoreConfig>),
                      required("log_config", &TolmConfig::log_config, record<WriterConfig>));
};

template <>
struct Record<ProxyDisabled> {
  static constexpr std::string_view expecting = "unit variant MacosProxyConfig::Disabled";
  static constexpr std::tuple<> fields{};
};

template <>
struct Record<ProxyGlobal> {
  static constexpr std::string_view expecting = "struct variant MacosProxyConfig::Global";
  static constexpr auto fields = std::make_tuple(required("host", &ProxyGlobal::host, text),
                                                 required("port", &ProxyGlobal::port, u16),
                                                 required("bypass", &ProxyGlobal::bypass, text));
};

template <>
struct Record<ProxyPac> {
  static constexpr std::string_view expecting = "struct variant MacosProxyConfig::Pac";
  static constexpr auto fields = std::make_tuple(required("url", &ProxyPac::url, text));
};

template <>
struct Tagged<MacosProxyConfig> {
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view expecting = "internally tagged enum MacosProxyConfig";
  static constexpr std::array<std::string_view, 3> names = {"disabled", "global", "pac"};
};

template <>
struct Record<RuntimeAsset> {
  static constexpr std::string_view expecting = "struct RuntimeAsset";
  static constexpr auto fields =
      std::make_tuple(required("source", &RuntimeAsset::source, path),
                      required("destination", &RuntimeAsset::destination, text));
};

template <>
struct Record<RemoteProvider> {
  static constexpr std::string_view expecting = "struct RemoteProvider";
  static constexpr auto fields =
      std::make_tuple(required("destination", &RemoteProvider::destination, text),
                      required("url", &RemoteProvider::url, text));
};

template <>
struct Record<SourceIdentity> {
  static constexpr std::string_view expecting = "struct SourceIdentity";
  static constexpr auto fields =
      std::make_tuple(required("source", &SourceIdentity::source, text),
                      required("len", &SourceIdentity::len, u64),
                      optional("mtime_ns", &SourceIdentity::mtime_ns, u128));
};

template <>
struct Record<RuntimeBundle> {
  static constexpr std::string_view expecting = "struct RuntimeBundle";
  static constexpr auto fields = std::make_tuple(
      required("yaml", &RuntimeBundle::yaml, text),
      required("assets", &RuntimeBundle::assets, list(record<RuntimeAsset>)),
      defaulted("remote_providers", &RuntimeBundle::remote_providers, list(record<RemoteProvider>)),
      required("core_path", &RuntimeBundle::core_path, path));
};

template <>
struct Record<StartTolmRequest> {
  static constexpr std::string_view expecting = "struct StartTolmRequest";
  static constexpr auto fields = std::make_tuple(
      required("runtime", &StartTolmRequest::runtime, record<RuntimeBundle>),
      required("proposed_session_token", &StartTolmRequest::proposed_session_token, text),
      optional("macos_proxy", &StartTolmRequest::macos_proxy, tagged<MacosProxyConfig>));
};

template <>
struct Record<RuntimeFileRequest> {
  static constexpr std::string_view expecting = "struct RuntimeFileRequest";
  static constexpr auto fields =
      std::make_tuple(required("destination", &RuntimeFileRequest::destination, text),
                      required("offset", &RuntimeFileRequest::offset, u64));
};

template <>
struct Record<ProxyNotRequested> {
  static constexpr std::string_view expecting = "unit variant ProxyOutcome::NotRequested";
  static constexpr std::tuple<> fields{};
};
template <>
struct Record<ProxyApplied> {
  static constexpr std::string_view expecting = "unit variant ProxyOutcome::Applied";
  static constexpr std::tuple<> fields{};
};
template <>
struct Record<ProxyDirectFallback> {
  static constexpr std::string_view expecting = "struct variant ProxyOutcome::DirectFallback";
  static constexpr auto fields =
      std::make_tuple(required("message", &ProxyDirectFallback::message, text));
};
template <>
struct Tagged<ProxyOutcome> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view expecting = "internally tagged enum ProxyOutcome";
  static constexpr std::array<std::string_view, 3> names = {"not_requested", "applied",
                                                             "direct_fallback"};
};

template <>
struct Record<ProtocolVersion> {
  static constexpr std::string_view expecting = "struct ProtocolVersion";
  static constexpr auto fields =
      std::make_tuple(required("epoch", &ProtocolVersion::epoch, u16),
                      required("revision", &ProtocolVersion::revision, u16));
};

template <>
struct Record<ProtocolInfo> {
  static constexpr std::string_view expecting = "struct ProtocolInfo";
  static constexpr auto fields = std::make_tuple(
      required("build_version", &ProtocolInfo::build_version, text),
      required("protocol", &ProtocolInfo::protocol, record<ProtocolVersion>),
      required("min_client_revision", &ProtocolInfo::min_client_revision, u16));
};

}  // namespace tolm_quarn_service_ipc::core::json

namespace tolm_quarn_service_ipc::core {

extern template result<AuthenticatedRequest<Unit>> deserialize_authenticated_request(
    std::string_view);
extern template result<AuthenticatedRequest<StartTolmRequest>> deserialize_authenticated_request(
    std::string_view);
extern template result<AuthenticatedSessionRequest<Unit>>
    deserialize_authenticated_session_request(std::string_view);
extern template result<AuthenticatedSessionRequest<RuntimeBundle>>
    deserialize_authenticated_session_request(std::string_view);
extern template result<AuthenticatedSessionRequest<RuntimeFileRequest>>
    deserialize_authenticated_session_request(std::string_view);
extern template result<AuthenticatedSessionRequest<WriterConfig>>
    deserialize_authenticated_session_request(std::string_view);
extern template result<AuthenticatedSessionRequest<MacosProxyConfig>>
    deserialize_authenticated_session_request(std::string_view);

}  // namespace tolm_quarn_service_ipc::core
