// Ending cores: the termination step that stop, start and watchdog share, what happens when a
// TrackedCore is dropped while its process may still run, and the stop of the whole supervision
// (CoreManager::stop_core, declared with the manager).
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/task.hpp"
#include "core/error.hpp"
#include "core/manager.hpp"
#include "core/platform/async_child.hpp"

namespace tolm_quarn_service_ipc::core {

// Ends the process of `core` with exit code 1 and waits for its end; aborts its output readers
// first, without waiting for them. On success the child has been taken out and closed; on failure
// ("failed to kill child {:?}" over the system error) it stays in `core` for a later retry.
// Cancellable: a cancelled call leaves the child in `core`.
boost::asio::awaitable<result<void>> terminate_tracked_core(TrackedCore& core);

// The destructor's work: aborts the readers and, when the child is there, ends it in the
// background (kill_leftover_core) without waiting; logs "No running core process found" when
// there is no child.
void drop_tracked_core(TrackedCore& core);

// Ends `child` and waits for its end; the outcome is only logged. The body of a detached task.
boost::asio::awaitable<void> kill_leftover_core(platform::AsyncChild child);

// "watchdog task failed to join" over how the join failed.
Error watchdog_join_context(const async::JoinStatus& joined);

// TerminateProcess with `exit_code` on a child that has not been reaped. ERROR_ACCESS_DENIED
// counts as success only when the process has in fact ended (Windows answers it for a process
// that has exited, and for one that refuses to end).
result<void> terminate_child(platform::AsyncChild& child, unsigned exit_code = 1);

}  // namespace tolm_quarn_service_ipc::core
