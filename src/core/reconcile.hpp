// Start-up reconciliation: before the service supervises a core again, it looks at the core
// runtime record that an earlier run left. A core that is verifiably the recorded one is stopped,
// a process id that now belongs to another program is left alone, and a dead core's record is
// cleared. Until this has succeeded STARTUP_RECONCILED stays false and no core is started.
//
// Runs once on the service's run sequence, after the service owner lock is taken and before the
// pipe server starts or any core is started, so nothing of the supervisor runs alongside it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/installation.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view reconcile_log_target =
    "tolm_quarn_service_ipc::core::reconcile";

// How long the probe of a recorded control pipe may take.
inline constexpr std::chrono::milliseconds core_pipe_probe_timeout{300};

// Sets STARTUP_RECONCILED to false, reconciles with the record, and sets it to true only on
// success. A verified core that could not be stopped keeps its record and fails the call.
boost::asio::awaitable<result<void>> reconcile_startup();

namespace detail {
// reconcile_startup with the service paths from `service_paths`.
boost::asio::awaitable<result<void>> reconcile_startup(ServicePathsSource service_paths);

// Whether a client can open the pipe `pipe_path` within `limit`: opened as a pipe client with
// read and write access, no sharing and identification-only quality of service, registered with
// the event loop and closed at once; nothing is read or written. Every failure, the limit
// included, is "not reachable".
boost::asio::awaitable<bool> probe_core_pipe(std::string pipe_path,
                                             std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace tolm_quarn_service_ipc::core
