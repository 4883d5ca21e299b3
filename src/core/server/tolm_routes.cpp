// POST /tolm/start and DELETE /tolm/stop: an authenticated owner takes the service over and has
// its core started; the active owner stops its core for good.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/legacy_cleanup.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/proxy.hpp"
#include "core/records_json.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/owner_switch.hpp"
#include "core/server/routes.hpp"
#include "core/server/start_road.hpp"
#include "management/session_token.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

// HTTP 200 with the StartReply {"session":{"generation":N},"proxy_outcome":{...}} as data.
HandlerResult start_reply(std::uint64_t generation, const ProxyOutcome& outcome) {
  std::string data;
  try {
    json::Writer w(json::Style::compact);
    w.begin_object();
    w.key("session");
    w.begin_object();
    w.key("generation");
    w.unsigned_integer(generation);
    w.end_object();
    w.key("proxy_outcome");
    serialize_proxy_outcome(outcome, w);
    w.end_object();
    data = w.take();
  } catch (const std::exception& e) {
    return ServerError::json_text(fmt::format("Failed to serialize JSON: {}", e.what()));
  }
  return data_response(data);
}

}  // namespace

asio::awaitable<HandlerResult> handle_start_tolm(Request request) {
  log::trace(server_log_target, "Received StartTolm command");
  // Steps 2 to 6 take no lock and read no owner state.
  auto read = co_await read_owner_request<AuthenticatedRequest<StartTolmRequest>>(
      request, [](std::string_view body) {
        return deserialize_authenticated_request<StartTolmRequest>(body);
      });
  if (is_reply(read)) co_return take_reply(read);
  OwnerRequest<AuthenticatedRequest<StartTolmRequest>> owner_request = take_value(read);
  StartTolmRequest& start = owner_request.envelope.payload;
  // Only the check counts: the commit hashes the token again.
  if (!management::hash_session_token(start.proposed_session_token)) {
    co_return bad_request_response("Invalid proposed owner session token");
  }
  if (start.macos_proxy) {
    if (auto valid = validate_proxy_request(*start.macos_proxy); !valid) {
      co_return error_reply(invalid_proxy_config_error(valid.error()));
    }
  }

  auto authorized = co_await authorize_owner(owner_request.owner.owner_key, Unchecked{});
  if (is_reply(authorized)) co_return take_reply(authorized);
  // The guard travels in the context and is released only once the reply is built.
  StartContext context;
  context.owner = std::move(owner_request.owner);
  context.request = std::move(start);
  context.authorization = take_value(authorized);

  auto previous = co_await desired::load_active_owner();
  if (!previous) {
    co_return internal_failure_response(
        fmt::format("Failed to load active owner: {:#}", previous.error()));
  }
  context.previous_owner = std::move(*previous);

  if (auto prepared = co_await prepare_start_runtime(context); !prepared) {
    co_return error_reply(prepared.error());
  }
  auto switched = co_await switch_active_owner(context);
  if (!switched) co_return error_reply(switched.error());

  // The commit is in force: a failed clean-up is retried by the owner's next start.
  if (auto cleaned = co_await run_legacy_cleanup_once(context.owner); !cleaned) {
    log::warn(server_log_target,
              "Core start committed, but legacy owner cleanup will be retried later: {}",
              cleaned.error().message());
  }
  log::info(server_log_target, "Core started successfully");
  co_return start_reply(switched->committed.generation, switched->proxy);
}

asio::awaitable<HandlerResult> handle_stop_tolm(Request request) {
  log::trace(server_log_target, "Received StopTolm command");
  auto read = co_await read_owner_request<AuthenticatedSessionRequest<Unit>>(
      request,
      [](std::string_view body) { return deserialize_authenticated_session_request<Unit>(body); });
  if (is_reply(read)) co_return take_reply(read);
  OwnerRequest<AuthenticatedSessionRequest<Unit>> owner_request = take_value(read);
  const std::string owner_key = owner_request.owner.owner_key;
  // Named first: g++ 12 destroys a converted temporary inside a co_await expression twice.
  OwnerCheck check = Session{std::move(owner_request.envelope.session)};
  auto authorized = co_await authorize_owner(owner_key, std::move(check));
  if (is_reply(authorized)) co_return take_reply(authorized);
  // Held until the reply is built, on every path from here.
  const async::MutexGuard guard = take_value(authorized);

  result<void> stopped = ok();
  {
    auto manager = co_await CORE_MANAGER()->lock();
    stopped = co_await manager->stop_core();
    if (stopped) log::info(server_log_target, "Core stopped successfully");
  }
  if (!stopped) {
    co_return internal_failure_response(
        fmt::format("Failed to stop core: {}", stopped.error().message()));
  }

  auto persisted = co_await desired::persist_stopped_desired_state(owner_key);
  if (!persisted) {
    set_core_health(ServiceState::Fatal);
    co_return internal_failure_response(
        fmt::format("Failed to persist desired state: {}", persisted.error().message()));
  }
  auto cleared = co_await desired::clear_active_owner();
  if (!cleared) {
    set_core_health(ServiceState::Fatal);
    co_return internal_failure_response(
        fmt::format("Failed to clear active owner: {}", cleared.error().message()));
  }
  co_return message_response(200, 0, "Core stopped successfully");
}

}  // namespace tolm_quarn_service_ipc::core::server
