// The routes that act within the active owner's session: PUT /writer, PUT /system-proxy,
// PUT /tolm/stage-runtime and GET /tolm/runtime-file. Each keeps OWNER_AUTH_LOCK from its session
// check until its reply is built, so the session it checked stays the active one meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/core_log_file.hpp"
#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/proxy.hpp"
#include "core/records_json.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "core/runtime_generation/readback.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/routes.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

// Arguments that own memory are named before they go into a co_await expression: g++ 12 may
// destroy such temporaries twice there.

namespace {

template <class Payload>
asio::awaitable<Checked<OwnerRequest<AuthenticatedSessionRequest<Payload>>>> read_session_request(
    const Request& request) {
  return read_owner_request<AuthenticatedSessionRequest<Payload>>(
      request,
      [](std::string_view body) { return deserialize_authenticated_session_request<Payload>(body); });
}

}  // namespace

namespace {

constexpr std::string_view CHUNK_HEAD = R"({"outcome":"chunk","hex":")";

// What follows the hex text of a chunk: its length and time, and the end of the object.
std::string chunk_end(const runtime_generation::RuntimeFileChunk& chunk) {
  return fmt::format(R"(","len":{},"mtime_ns":{}}})", chunk.len,
                     chunk.mtime_ns ? std::to_string(*chunk.mtime_ns) : std::string("null"));
}

// The reply of a read: a chunk's hex text (up to 4 MiB) goes to the pipe in its own buffer.
HandlerResult runtime_file_response(runtime_generation::RuntimeFileReply reply) {
  auto* chunk = std::get_if<runtime_generation::RuntimeFileChunk>(&reply);
  if (!chunk) return data_response(write_runtime_file_reply(reply));
  const std::string end = chunk_end(*chunk);
  return data_response(CHUNK_HEAD, std::move(chunk->hex), end);
}

}  // namespace

std::string write_runtime_file_reply(const runtime_generation::RuntimeFileReply& reply) {
  const auto* chunk = std::get_if<runtime_generation::RuntimeFileChunk>(&reply);
  if (!chunk) return R"({"outcome":"absent"})";
  // The hex text needs no escaping.
  std::string out(CHUNK_HEAD);
  out += chunk->hex;
  out += chunk_end(*chunk);
  return out;
}

std::string write_stage_outcome(const runtime_generation::StageOutcome& outcome) {
  return json::write_document(outcome, json::tagged<runtime_generation::StageOutcome>,
                              json::Style::compact);
}

asio::awaitable<HandlerResult> handle_update_writer(Request request) {
  log::trace(server_log_target, "Received UpdateWriter command");
  auto read = co_await read_session_request<WriterConfig>(request);
  if (is_reply(read)) co_return take_reply(read);
  OwnerRequest<AuthenticatedSessionRequest<WriterConfig>> owner_request = take_value(read);
  const AuthenticatedOwner& owner = owner_request.owner;
  OwnerCheck check = Session{owner_request.envelope.session};
  auto authorized = co_await authorize_owner(owner.owner_key, std::move(check));
  if (is_reply(authorized)) co_return take_reply(authorized);
  const async::MutexGuard guard = take_value(authorized);

  result<paths::ServicePaths> paths = paths::resolve_service_paths();
  if (!paths) {
    co_return internal_failure_response(
        fmt::format("Failed to locate service data: {}", paths.error().message()));
  }
  // The core log always goes to the owner's own `logs`, whatever directory the client named.
  WriterConfig writer = std::move(owner_request.envelope.payload);
  writer.directory =
      platform::path_text(desired::owner_users_path(*paths, owner.owner_key) / L"logs");

  // Writing out the buffered lines and rotating the current file touch the disk.
  auto configure = [writer] { return configure_core_log_writer(writer); };
  result<void> configured = co_await async::run_blocking(std::move(configure));
  if (!configured) {
    co_return internal_failure_response(
        fmt::format("Failed to update writer: {}", configured.error().message()));
  }
  log::info(server_log_target, "Update writer successfully");

  // Fails only when the service root cannot be resolved; a failed write is its own WARN.
  result<DesiredState> persisted =
      co_await desired::persist_writer_desired_state(owner.owner_key, std::move(writer));
  if (!persisted) {
    co_return internal_failure_response(
        fmt::format("Failed to persist writer config: {}", persisted.error().message()));
  }
  co_return message_response(200, 0, "Update Writer successfully");
}

asio::awaitable<HandlerResult> handle_set_system_proxy(Request request) {
  log::trace(server_log_target, "Received SetSystemProxy command");
  auto read = co_await read_session_request<MacosProxyConfig>(request);
  if (is_reply(read)) co_return take_reply(read);
  OwnerRequest<AuthenticatedSessionRequest<MacosProxyConfig>> owner_request = take_value(read);
  OwnerCheck check = Session{owner_request.envelope.session};
  auto authorized = co_await authorize_owner(owner_request.owner.owner_key, std::move(check));
  if (is_reply(authorized)) co_return take_reply(authorized);
  const async::MutexGuard guard = take_value(authorized);

  const MacosProxyConfig& config = owner_request.envelope.payload;
  if (auto valid = validate_proxy_request(config); !valid) {
    co_return error_reply(invalid_proxy_config_error(valid.error()));
  }
  // Every valid request, "disabled" included, is refused here; nothing is changed.
  result<void> applied = co_await unsupported_macos_proxy(config);
  if (!applied) co_return error_reply(system_proxy_apply_error(applied.error()));
  // The apply never succeeds on this platform; were it ever to, the route still has no success
  // reply of its own.
  co_return error_reply(Error::msg("system proxy was applied on a platform without support"));
}

asio::awaitable<HandlerResult> handle_stage_runtime(Request request) {
  log::trace(server_log_target, "Received StageRuntime command");
  auto read = co_await read_session_request<RuntimeBundle>(request);
  if (is_reply(read)) co_return take_reply(read);
  const OwnerRequest<AuthenticatedSessionRequest<RuntimeBundle>> owner_request = take_value(read);
  OwnerCheck check = Session{owner_request.envelope.session};
  auto authorized = co_await authorize_owner(owner_request.owner.owner_key, std::move(check));
  if (is_reply(authorized)) co_return take_reply(authorized);
  // Held through the whole staging: two stagings never overlap, and CORE_MANAGER, which the
  // staging takes, always comes after it.
  const async::MutexGuard guard = take_value(authorized);

  result<runtime_generation::StageOutcome> outcome = co_await runtime_generation::stage_runtime_in_place(
      owner_request.owner, owner_request.envelope.payload);
  if (!outcome) co_return error_reply(outcome.error());
  co_return data_response(write_stage_outcome(*outcome));
}

asio::awaitable<HandlerResult> handle_read_runtime_file(Request request) {
  log::trace(server_log_target, "Received ReadRuntimeFile command");
  auto read = co_await read_session_request<RuntimeFileRequest>(request);
  if (is_reply(read)) co_return take_reply(read);
  OwnerRequest<AuthenticatedSessionRequest<RuntimeFileRequest>> owner_request = take_value(read);
  OwnerCheck check = Session{owner_request.envelope.session};
  auto authorized = co_await authorize_owner(owner_request.owner.owner_key, std::move(check));
  if (is_reply(authorized)) co_return take_reply(authorized);
  // Held while the chunk is read, so no staging changes the generation meanwhile.
  const async::MutexGuard guard = take_value(authorized);

  result<runtime_generation::RuntimeFileReply> reply =
      co_await runtime_generation::read_runtime_file_chunk(
          std::move(owner_request.owner), std::move(owner_request.envelope.payload));
  if (!reply) co_return error_reply(reply.error());
  co_return runtime_file_response(std::move(*reply));
}

}  // namespace tolm_quarn_service_ipc::core::server
