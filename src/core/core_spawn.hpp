// Launching a core process and securing its control pipe: the two steps that every start and
// every restart of the core performs. The core is told through LISTEN_NAMEDPIPE_SDDL which access
// list its control pipe must carry; once the pipe exists, the service checks that its server is
// the core it launched and applies that access list itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/exit_status.hpp"
#include "core/installation.hpp"
#include "core/manager.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view LISTEN_NAMEDPIPE_SDDL_VARIABLE = "LISTEN_NAMEDPIPE_SDDL";

// How long a new core has to create its control pipe.
inline constexpr std::chrono::seconds core_ipc_ready_timeout{15};
// After the core has exited, how long its two output readers together may take to drain.
inline constexpr std::chrono::seconds exited_core_output_timeout{2};

// OWNER_CORE_PIPE_SDDL for `owner_sid`. The SID is written in its canonical form (converted to a
// SID and back), so that no text beyond one SID ever reaches the descriptor. A text that is no
// valid SID fails with the system error of the conversion.
result<std::string> owner_core_pipe_sddl(std::string_view owner_sid);

// Launches the approved copy of the core that `core_path` names: resolves it (a failure gives the
// resolver's service error as it stands), rebuilds the core log writer from `writer` (kept even
// when a later step fails), refuses an owner without a SID before any process exists, then
// launch_core_process on the calling coroutine's executor. Waits on nothing but the resolution,
// which runs on the calling task.
boost::asio::awaitable<result<TrackedCore>> spawn_core(std::string core_path,
                                                       std::vector<std::string> arguments,
                                                       WriterConfig writer,
                                                       std::optional<std::string> owner_sid);

// Waits for the output readers of an exited core, so that its last lines reach the logs. A
// descendant of the core that inherited its output keeps the pipes open after the core is gone,
// so the wait is bounded (exited_core_output_timeout for both); readers that have not finished by
// then are aborted, with a WARN "Failed to finish reading exited core output: {}".
boost::asio::awaitable<void> finish_exited_core_output(std::vector<async::TaskHandle<void>> pumps);

// Starts `program` (the approved core's path) with `arguments`, LISTEN_NAMEDPIPE_SDDL set for
// `owner_sid` on top of this process's environment, and its standard output and error read by
// pump_core_output as tasks on `executor` (Info and Error). Gives the TrackedCore: the child and
// the two reader handles, standard output first. Waits on nothing. Fails with the system error
// when the process cannot be created; no process exists then.
result<TrackedCore> launch_core_process(const boost::asio::any_io_executor& executor,
                                        const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        std::string_view owner_sid);

// Waits until the core of `core` serves its control pipe `pipe_path`, checks that the pipe's
// server is that very process, and restricts the pipe to the owner, SYSTEM and Administrators.
// Fails when the core exits first (its output readers are drained, at most
// exited_core_output_timeout) or when the pipe cannot be opened within core_ipc_ready_timeout.
// The core keeps running either way; on failure the caller terminates it. Runs on the calling
// coroutine's executor; `core` must stay alive until the call has completed.
boost::asio::awaitable<result<void>> wait_and_secure_core_ipc(std::string pipe_path,
                                                              std::optional<std::string> owner_sid,
                                                              TrackedCore& core);

namespace detail {
// spawn_core with the approved cores looked up under the root that `service_paths` gives.
boost::asio::awaitable<result<TrackedCore>> spawn_core(std::string core_path,
                                                       std::vector<std::string> arguments,
                                                       WriterConfig writer,
                                                       std::optional<std::string> owner_sid,
                                                       ServicePathsSource service_paths);

// wait_and_secure_core_ipc with the readiness deadline as a parameter (for tests).
boost::asio::awaitable<result<void>> wait_and_secure_core_ipc(
    std::string pipe_path, std::optional<std::string> owner_sid, TrackedCore& core,
    std::chrono::milliseconds ready_timeout);
}  // namespace detail

}  // namespace tolm_quarn_service_ipc::core
