// GET /status: the caller's standing, the service's overall state, what the supervisor knows of
// the running core (for the active owner only) and the caller's own desired state.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/routes.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::RecoveringCore: return "RecoveringCore";
    case ServiceState::RecoveringIpc: return "RecoveringIpc";
    case ServiceState::Fatal: return "Fatal";
  }
  // Reached only for a value outside the five named enumerators, which is then reported as
  // "Starting".
  return "Starting";
}

ServiceState combined_service_state(ServiceState ipc, ServiceState core, bool is_active,
                                    bool core_should_run, bool has_core_pid) {
  // Callers who are not the active owner, or whose desired state does not ask for the core, see
  // only the pipe server's state.
  if (!is_active || !core_should_run) return ipc;
  // RecoveringIpc on the core side falls through to the checks below, so a tracked pid then yields
  // the pipe server's state.
  if (core == ServiceState::Starting || core == ServiceState::RecoveringCore ||
      core == ServiceState::Fatal) {
    return core;
  }
  // Example: core Running, ipc Running, no pid gives RecoveringCore; ipc Fatal with no pid gives
  // Fatal.
  if (!has_core_pid && ipc != ServiceState::Fatal) return ServiceState::RecoveringCore;
  return ipc;
}

namespace {

// The key is always written; an empty optional gives a JSON null instead of leaving the key out.
template <class T, class Write>
void nullable(json::Writer& w, const std::optional<T>& value, Write write) {
  if (value) {
    write(*value);
  } else {
    w.null();
  }
}

}  // namespace

std::string write_status_report(const StatusReport& r) {
  json::Writer w(json::Style::compact);
  // core_pid is a uint32 and is widened to uint64 through this lambda, along with the 64-bit
  // fields.
  const auto number = [&w](std::uint64_t v) { w.unsigned_integer(v); };
  w.begin_object();
  w.key("is_active");
  w.boolean(r.is_active);
  w.key("active_generation");
  nullable(w, r.active_generation, number);
  w.key("service_state");
  w.string(service_state_name(r.service_state));
  w.key("core_pid");
  nullable(w, r.core_pid, number);
  w.key("core_started_at");
  nullable(w, r.core_started_at, number);
  w.key("last_core_exit_reason");
  nullable(w, r.last_core_exit_reason, [&w](const std::string& v) { w.string(v); });
  w.key("restart_count");
  w.unsigned_integer(r.restart_count);
  w.key("last_recovery_at");
  nullable(w, r.last_recovery_at, number);
  w.key("desired_core_should_be_running");
  w.boolean(r.desired_core_should_be_running);
  w.key("desired_generation");
  w.unsigned_integer(r.desired_generation);
  w.key("desired_updated_at");
  w.unsigned_integer(r.desired_updated_at);
  w.end_object();
  return w.take();
}

asio::awaitable<HandlerResult> handle_status(Request request) {
  log::trace(server_log_target, "Received Status command");
  auto read = co_await parse_authenticated_request(request);
  if (is_reply(read)) co_return take_reply(read);
  const AuthenticatedOwner owner = take_value(read).owner;
  // Unchecked lets any authenticated owner ask for status, not only the active one. The guard
  // still holds OWNER_AUTH_LOCK until the reply is built.
  auto authorized = co_await authorize_owner(owner.owner_key, Unchecked{});
  if (is_reply(authorized)) co_return take_reply(authorized);
  const async::MutexGuard guard = take_value(authorized);

  // Read once, before the owner files; a change during the request is not seen.
  const ServiceState ipc = ipc_health();
  const ServiceState core = core_health();

  // Without a usable desired state its defaults apply; that is no failure.
  DesiredState desired{};
  // A load that fails leaves the default DesiredState, whose core_should_be_running is false.
  if (auto loaded = co_await desired::load_owner_desired_state(owner.owner_key); loaded) {
    desired = std::move(*loaded);
  }

  result<std::optional<ActiveOwnerState>> active = co_await desired::load_active_owner();
  // After authorisation, this is the only failure that ends the request.
  if (!active) {
    co_return internal_failure_response(
        fmt::format("Failed to collect service status: {}", active.error().chain()));
  }

  StatusReport report;
  // False both when no owner is active and when another owner is.
  report.is_active = active->has_value() && (*active)->owner_key == owner.owner_key;
  CoreStatusSnapshot snapshot;
  if (report.is_active) {
    report.active_generation = (*active)->generation;
    // CORE_MANAGER is held only around taking the snapshot, and is released before the report is
    // filled in.
    auto manager = co_await CORE_MANAGER()->lock();
    snapshot = co_await manager->core_status_snapshot();
    manager.unlock();
    report.core_pid = snapshot.core_pid;
    report.core_started_at = snapshot.core_started_at;
    report.last_core_exit_reason = snapshot.last_core_exit_reason;
    report.restart_count = snapshot.restart_count;
    report.last_recovery_at = snapshot.last_recovery_at;
  }
  // For a caller that is not active, the snapshot stays default, so has_core_pid is false, but
  // combined_service_state returns the pipe server's state before using it.
  report.service_state =
      combined_service_state(ipc, core, report.is_active, desired.core_should_be_running,
                             snapshot.core_pid.has_value());
  report.desired_core_should_be_running = desired.core_should_be_running;
  report.desired_generation = desired.generation;
  report.desired_updated_at = desired.updated_at;
  co_return data_response(write_status_report(report));
}

}  // namespace tolm_quarn_service_ipc::core::server
