// GET /magic, GET /version and POST /installation: what a program that is not an owner may ask.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/desired.hpp"
#include "core/execution_lock.hpp"
#include "core/handshake.hpp"
#include "core/installation.hpp"
#include "core/installation_records.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/records_json.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/protocol.hpp"
#include "core/server/routes.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

// The handshake test that each of the three routes runs first: the value that the request carries
// under MAGIC_HEADER, judged by magic_value_accepted.
bool passes_magic(const Request& request) {
  return magic_value_accepted(request.headers.find(MAGIC_HEADER));
}

// The refusal of a caller without the handshake: 401, no body, no content type.
Response magic_refused() {
  Response reply;
  reply.status = 401;
  return reply;
}

// Whether a core is or should be running: the active owner's desired state, then the tracked
// process, then the machine-wide execution lock.
asio::awaitable<result<bool>> decide_core_busy() {
  // Each source can only answer true. A load failure at any step ends the decision with that error
  // and is not taken to mean not busy.
  result<std::optional<ActiveOwnerState>> active = co_await desired::load_active_owner();
  if (!active) co_return std::move(active).error();
  if (*active) {
    // The owner's desired state is read only when an active owner exists; with none, the tracked
    // process decides next.
    result<DesiredState> wanted = co_await desired::load_owner_desired_state((*active)->owner_key);
    if (!wanted) co_return std::move(wanted).error();
    if (wanted->core_should_be_running) co_return true;
  }
  {
    // The manager lock is scoped to this block, so it is released before the blocking probe
    // begins.
    auto manager = co_await CORE_MANAGER()->lock();
    const CoreStatusSnapshot snapshot = co_await manager->core_status_snapshot();
    if (snapshot.core_pid) co_return true;
  }
  // The execution-lock probe runs on the blocking pool, and its result<bool> is the answer as it
  // stands, error included.
  auto probe = [] { return probe_core_execution_lock(); };
  co_return co_await async::run_blocking(std::move(probe));
}

asio::awaitable<result<InstallationStatus>> inspect(std::vector<CoreRequirement> requirements,
                                                    bool want_digest) {
  // The count is checked before any state is loaded, so an oversized request costs no file or lock
  // access.
  if (requirements.size() > MAX_CORE_REQUIREMENTS) {
    co_return Error::msg("at most two cores can be inspected");
  }
  result<bool> core_busy = co_await decide_core_busy();
  if (!core_busy) co_return std::move(core_busy).error();
  co_return co_await inspect_installation(std::move(requirements), want_digest, *core_busy);
}

}  // namespace

// Only this route traces its arrival; a failed handshake gives the bare 401 before anything else
// is done.
asio::awaitable<HandlerResult> handle_magic(Request request) {
  log::trace(server_log_target, "Received Magic command");
  if (!passes_magic(request)) co_return magic_refused();
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", std::string(MAGIC_CONTENT_TYPE));
  reply.body = std::string(MAGIC_GREETING);
  co_return reply;
}

asio::awaitable<HandlerResult> handle_version(Request request) {
  if (!passes_magic(request)) co_return magic_refused();
  json::Writer writer(json::Style::compact);
  serialize_protocol_info(service_protocol_info(), writer);
  co_return data_response(writer.str());
}

asio::awaitable<HandlerResult> handle_installation(Request request) {
  if (!passes_magic(request)) co_return magic_refused();
  // The checks run in this order: handshake (401), protocol header, then the body. A body that
  // cannot be read gives 400 with "Invalid core requirements: JSON serialization error: Failed to
  // parse request JSON: …".
  if (auto header = check_protocol_header(request.headers); !header) {
    co_return error_reply(header.error());
  }
  result<std::vector<CoreRequirement>> requirements =
      json::read_document<std::vector<CoreRequirement>>(
          request.body, json::list(json::record<CoreRequirement>));
  if (!requirements) {
    co_return bad_request_response(
        request_body_message("Invalid core requirements: ", requirements.error()));
  }

  // Held until the reply is built, so the inspection never overlaps an authorised owner route.
  async::MutexGuard guard = co_await OWNER_AUTH_LOCK().lock();
  // Only the exact text false turns the digest off. "False", "0" or any other value leaves it on.
  const bool want_digest = request.headers.find(SERVICE_DIGEST_HEADER) != "false";
  result<InstallationStatus> status = co_await inspect(std::move(*requirements), want_digest);
  // The inspection's whole error chain goes into the failure text, after "Failed to inspect
  // installation: ".
  if (!status) {
    co_return internal_failure_response(
        fmt::format("Failed to inspect installation: {}", status.error().chain()));
  }
  co_return data_response(
      json::write_document(*status, json::record<InstallationStatus>, json::Style::compact));
}

}  // namespace tolm_quarn_service_ipc::core::server
