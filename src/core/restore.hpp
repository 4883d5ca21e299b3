// Restoring the core at start-up: after a restart of the service or of the machine, the core that
// the active owner last asked for runs again without the client asking. Runs once, on the run
// sequence, after start-up reconciliation and before the pipe server starts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core {

// Moves a legacy `desired-state.json` in the service root aside (never read), reads the active
// owner's desired state, gives the core log file the owner's stored writer settings and, when the
// state asks for a running core, starts the stored configuration as it lies on disk (no runtime
// generation is committed). A core that can no longer be launched clears the owner's wish and
// counts as success; any other failed start leaves CORE_HEALTH Fatal and is returned. Failures of
// the legacy backup, of the writer settings and of the clearing are only logged.
boost::asio::awaitable<result<void>> restore_core_from_desired_state();

// True when some link of `error`, outermost to root cause, is a ServiceError with code
// InvalidInstallLocation or InvalidRuntimeAsset: the stored core is missing, has moved, or lies
// where the trust checks refuse it.
bool is_unlaunchable_core_error(const Error& error);

}  // namespace tolm_quarn_service_ipc::core
