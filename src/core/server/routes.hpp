// The handlers of the service's routes and the adapters through which the route table reaches
// them. Each adapter only hands the request on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/manager.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "core/runtime_generation/readback.hpp"
#include "core/server/envelope.hpp"
#include "core/server/http.hpp"

namespace tolm_quarn_service_ipc::core::server {

// ---- GET /magic, GET /version, POST /installation: no owner credentials -----------------------

// "X-Service-Digest": the service leaves its own digest out only for exactly "false".
inline constexpr std::string_view SERVICE_DIGEST_HEADER = "X-Service-Digest";

boost::asio::awaitable<HandlerResult> handle_magic(Request request);
boost::asio::awaitable<HandlerResult> handle_version(Request request);
boost::asio::awaitable<HandlerResult> handle_installation(Request request);

// ---- GET /status ----------------------------------------------------------------------------

// The data of GET /status. The facts about the core are given only to the active owner.
struct StatusReport {
  bool is_active = false;
  std::optional<std::uint64_t> active_generation;
  ServiceState service_state = ServiceState::Starting;
  std::optional<std::uint32_t> core_pid;
  std::optional<std::uint64_t> core_started_at;
  std::optional<std::string> last_core_exit_reason;
  std::uint32_t restart_count = 0;
  std::optional<std::uint64_t> last_recovery_at;
  bool desired_core_should_be_running = false;
  std::uint64_t desired_generation = 0;
  std::uint64_t desired_updated_at = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// The variant name: "Starting", "Running", "RecoveringCore", "RecoveringIpc", "Fatal".
std::string_view service_state_name(ServiceState state);

// The overall state shown to a caller: the pipe server's, unless the caller is the active owner
// whose desired state asks for the core; then the core side's when it is Starting, recovering or
// Fatal, and otherwise RecoveringCore while no core process is tracked (unless the pipe server is
// Fatal).
ServiceState combined_service_state(ServiceState ipc, ServiceState core, bool is_active,
                                    bool core_should_run, bool has_core_pid);

// Compact JSON, keys in the declared order.
std::string write_status_report(const StatusReport& report);

boost::asio::awaitable<HandlerResult> handle_status(Request request);

// ---- GET /tolm/logs, GET /tolm/log-snapshot ---------------------------------------------------

// The most of the core log file that a snapshot carries, from its end.
inline constexpr std::uint64_t LOG_SNAPSHOT_LIMIT = 4 * 1024 * 1024;

boost::asio::awaitable<HandlerResult> handle_get_tolm_logs(Request request);
boost::asio::awaitable<HandlerResult> handle_get_tolm_log_snapshot(Request request);

// ---- PUT /writer, PUT /system-proxy, PUT /tolm/stage-runtime, GET /tolm/runtime-file ---------

// The data of a GET /tolm/runtime-file reply: {"outcome":"absent"} or
// {"outcome":"chunk","hex":…,"len":…,"mtime_ns":…}, compact, in this order.
std::string write_runtime_file_reply(const runtime_generation::RuntimeFileReply& reply);
// The data of a PUT /tolm/stage-runtime reply, tagged by "outcome" (a restart reason by "reason").
std::string write_stage_outcome(const runtime_generation::StageOutcome& outcome);

boost::asio::awaitable<HandlerResult> handle_update_writer(Request request);
boost::asio::awaitable<HandlerResult> handle_set_system_proxy(Request request);
boost::asio::awaitable<HandlerResult> handle_stage_runtime(Request request);
boost::asio::awaitable<HandlerResult> handle_read_runtime_file(Request request);

// ---- Route adapters ---------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> route_magic(Request request);
boost::asio::awaitable<HandlerResult> route_version(Request request);
boost::asio::awaitable<HandlerResult> route_installation(Request request);
boost::asio::awaitable<HandlerResult> route_status(Request request);
boost::asio::awaitable<HandlerResult> route_get_tolm_logs(Request request);
boost::asio::awaitable<HandlerResult> route_get_tolm_log_snapshot(Request request);
boost::asio::awaitable<HandlerResult> route_stage_runtime(Request request);
boost::asio::awaitable<HandlerResult> route_read_runtime_file(Request request);
boost::asio::awaitable<HandlerResult> route_update_writer(Request request);
boost::asio::awaitable<HandlerResult> route_set_system_proxy(Request request);

}  // namespace tolm_quarn_service_ipc::core::server
