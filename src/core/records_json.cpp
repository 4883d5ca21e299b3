/*
 * Reads and writes the records on the declarative JSON engine: almost every reader hands a record,
 * list, nullable or tagged kind to read_with, which runs it and returns either the value or the
 * reader's recorded error. OwnerIdentity is the one reader written by hand. It is externally
 * tagged and accepts only an object with exactly one key, "Unix" or "Windows", and its error text
 * separates a bare known name from an unknown one. The envelope templates are explicitly
 * instantiated here for each payload the routes use, in pairs with the extern declarations in the
 * header.
 */
#include "core/records_json.hpp"

#include <fmt/format.h>

#include "core/debug_format.hpp"

namespace tolm_quarn_service_ipc::core {

namespace {

// The order follows the variant's alternatives, because serialize_owner_identity indexes this
// array by identity.index(): Unix is 0 and Windows is 1.
constexpr std::string_view owner_identity_variants[] = {"Unix", "Windows"};

// Runs a kind's reader at the reader's position and turns its failure into the result.
template <class T, class K>
result<T> read_with(json::Reader& reader, const K& kind) {
  // T must be default-constructible. On failure the partly filled value is dropped, and take_error
  // hands back the failure the kind recorded in the reader.
  T value{};
  if (!kind.read(reader, value)) return reader.take_error();
  return value;
}

}  // namespace

// ---- OwnerIdentity -----------------------------------------------------------------------------

Error owner_identity_unknown_variant(std::string_view name) {
  // The 2 is the number of names in owner_identity_variants; the error text lists them as the
  // expected variants.
  return Error::msg(json::detail::unknown_variant_text(name, owner_identity_variants, 2));
}

bool OwnerIdentityKind::read(json::Reader& r, OwnerIdentity& out) const {
  // A negative peek means the input ended where a value was due.
  int c = r.peek_value();
  if (c < 0) return r.fail_eof("EOF while parsing a value");
  std::string_view name;
  std::size_t start = 0;
  if (c == '"') {
    // A variant name without its body.
    if (!r.read_string_view(name, start)) return false;
    // A known name given as a plain string, e.g. "Unix", is a unit variant where a struct variant
    // is needed, so it gets the type error. Any other string, e.g. "Linux", gets the
    // unknown-variant text. Both errors point at the string's start.
    if (name == "Unix" || name == "Windows") {
      return r.fail_at(start, "invalid type: unit variant, expected struct variant");
    }
    return r.fail_at(start, owner_identity_unknown_variant(name).message());
  }
  if (c != '{') return r.fail_at(r.position(), "expected value");
  if (!r.enter()) return false;
  c = r.peek_value();
  if (c < 0) return r.fail_eof("EOF while parsing an object");
  // An empty object {} names no variant, so it fails as a missing value.
  if (c == '}') return r.fail_at(r.position(), "expected value");
  if (c != '"') return r.fail_at(r.position(), "key must be a string");
  if (!r.read_string_view(name, start)) return false;
  if (name == "Unix") {
    UnixIdentity body;
    // out is assigned only after the whole body has been read, so a failed body read leaves the
    // caller's previous value in place.
    if (!r.colon() || !json::read_record(r, body)) return false;
    out = body;
  } else if (name == "Windows") {
    WindowsIdentity body;
    if (!r.colon() || !json::read_record(r, body)) return false;
    out = std::move(body);
  } else {
    return r.fail_at(start, owner_identity_unknown_variant(name).message());
  }
  // Exactly one variant key.
  c = r.peek_value();
  if (c < 0) return r.fail_eof("EOF while parsing an object");
  // A second key, as in {"Unix":{...},"Windows":{...}}, is met here as a comma where '}' is due,
  // and it fails with "expected value".
  if (c != '}') return r.fail_at(r.position(), "expected value");
  // The closing brace is consumed before the nesting level is left, so the reader stands just past
  // this object.
  r.advance();
  r.leave();
  return true;
}

result<OwnerIdentity> deserialize_owner_identity(json::Reader& reader) {
  return read_with<OwnerIdentity>(reader, owner_identity);
}

void serialize_owner_identity(const OwnerIdentity& identity, json::Writer& writer) {
  writer.begin_object();
  writer.key(owner_identity_variants[identity.index()]);
  std::visit([&](const auto& body) { json::write_record(writer, body); }, identity);
  writer.end_object();
}

// ---- Owner envelopes ---------------------------------------------------------------------------

result<OwnerCredentials> deserialize_owner_credentials(json::Reader& reader) {
  return read_with<OwnerCredentials>(reader, json::record<OwnerCredentials>);
}

result<OwnerSessionProof> deserialize_owner_session_proof(json::Reader& reader) {
  return read_with<OwnerSessionProof>(reader, json::record<OwnerSessionProof>);
}

// The indices are positions in the Record's fields tuple. A key that belongs only to the session
// envelope, such as "session", maps to nullopt here and is skipped in a plain envelope.
std::optional<std::size_t> visit_authenticated_request_field(std::string_view key) {
  if (key == "credentials") return 0;
  if (key == "payload") return 1;
  return std::nullopt;
}

std::optional<std::size_t> visit_authenticated_session_request_field(std::string_view key) {
  if (key == "credentials") return 0;
  if (key == "session") return 1;
  if (key == "payload") return 2;
  return std::nullopt;
}

template <class Payload>
result<AuthenticatedRequest<Payload>> deserialize_authenticated_request(std::string_view body) {
  return json::read_document<AuthenticatedRequest<Payload>>(
      body, json::record<AuthenticatedRequest<Payload>>);
}

template <class Payload>
result<AuthenticatedSessionRequest<Payload>> deserialize_authenticated_session_request(
    std::string_view body) {
  return json::read_document<AuthenticatedSessionRequest<Payload>>(
      body, json::record<AuthenticatedSessionRequest<Payload>>);
}

// Callers see only the declaration and the extern template. A payload needs a line here and in the
// header, or its callers fail to link.
template result<AuthenticatedRequest<Unit>> deserialize_authenticated_request(std::string_view);
template result<AuthenticatedRequest<StartTolmRequest>> deserialize_authenticated_request(
    std::string_view);
template result<AuthenticatedSessionRequest<Unit>> deserialize_authenticated_session_request(
    std::string_view);
template result<AuthenticatedSessionRequest<RuntimeBundle>>
    deserialize_authenticated_session_request(std::string_view);
template result<AuthenticatedSessionRequest<RuntimeFileRequest>>
    deserialize_authenticated_session_request(std::string_view);
template result<AuthenticatedSessionRequest<WriterConfig>>
    deserialize_authenticated_session_request(std::string_view);
template result<AuthenticatedSessionRequest<MacosProxyConfig>>
    deserialize_authenticated_session_request(std::string_view);

// ---- Core configuration and runtime records ----------------------------------------------------

result<std::optional<TolmConfig>> deserialize_tolm_config(json::Reader& reader) {
  // json::nullable reads null as nullopt and anything else as a TolmConfig record.
  return read_with<std::optional<TolmConfig>>(reader, json::nullable(json::record<TolmConfig>));
}

result<CoreConfig> deserialize_core_config(json::Reader& reader) {
  return read_with<CoreConfig>(reader, json::record<CoreConfig>);
}

result<WriterConfig> deserialize_writer_config(json::Reader& reader) {
  return read_with<WriterConfig>(reader, json::record<WriterConfig>);
}

void serialize_writer_config(const WriterConfig& config, json::Writer& writer) {
  json::write_record(writer, config);
}

result<StartTolmRequest> deserialize_start_tolm_request(json::Reader& reader) {
  return read_with<StartTolmRequest>(reader, json::record<StartTolmRequest>);
}

result<RuntimeBundle> deserialize_runtime_bundle(json::Reader& reader) {
  return read_with<RuntimeBundle>(reader, json::record<RuntimeBundle>);
}

result<std::vector<RuntimeAsset>> deserialize_runtime_assets(json::Reader& reader) {
  return read_with<std::vector<RuntimeAsset>>(reader, json::list(json::record<RuntimeAsset>));
}

result<std::vector<RemoteProvider>> deserialize_remote_providers(json::Reader& reader) {
  return read_with<std::vector<RemoteProvider>>(reader,
                                                json::list(json::record<RemoteProvider>));
}

result<RuntimeFileRequest> deserialize_runtime_file_request(json::Reader& reader) {
  return read_with<RuntimeFileRequest>(reader, json::record<RuntimeFileRequest>);
}

std::string debug_string(const CoreConfig& config) {
  // The path fields are quoted, so an empty path shows as "" and not as nothing.
  return DebugStruct("CoreConfig")
      .field("core_path", debug_quote(config.core_path))
      .field("core_ipc_path", debug_quote(config.core_ipc_path))
      .field("config_path", debug_quote(config.config_path))
      .field("config_dir", debug_quote(config.config_dir))
      .finish();
}

std::string debug_string(const WriterConfig& config) {
  // The sizes are printed as plain decimal numbers, unquoted.
  return DebugStruct("WriterConfig")
      .field("directory", debug_quote(config.directory))
      .field("max_log_size", fmt::format("{}", config.max_log_size))
      .field("max_log_files", fmt::format("{}", config.max_log_files))
      .finish();
}

std::string debug_string(const TolmConfig& config) {
  return DebugStruct("TolmConfig")
      .field("core_config", debug_string(config.core_config))
      .field("log_config", debug_string(config.log_config))
      .finish();
}

// ---- Proxy requests and outcomes ---------------------------------------------------------------

result<MacosProxyConfig> deserialize_macos_proxy_config(json::Reader& reader) {
  // The "mode" value chooses the alternative by its position in Tagged<MacosProxyConfig>::names:
  // "disabled", "global" and "pac" map to alternatives 0, 1 and 2.
  return read_with<MacosProxyConfig>(reader, json::tagged<MacosProxyConfig>);
}

void serialize_proxy_outcome(const ProxyOutcome& outcome, json::Writer& writer) {
  // The status name is picked by the outcome's variant index from Tagged<ProxyOutcome>::names, so
  // that array must keep the variant's order.
  json::write_tagged(writer, outcome);
}

// ---- Protocol identity -------------------------------------------------------------------------

void serialize_protocol_info(const ProtocolInfo& info, json::Writer& writer) {
  // Keys follow field order. For service_protocol_info() this writes
  // {"build_version":"2.7.4","protocol":{"epoch":2,"revision":5},"min_client_revision":5}.
  json::write_record(writer, info);
}

}  // namespace tolm_quarn_service_ipc::core
