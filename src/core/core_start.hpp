// Starting a core: CoreManager::start_core (declared with the manager) launches, confirms and
// records a core and puts it under a watchdog; commit_and_start_core is the start step of the
// start request, which first commits the prepared runtime generation and, after a failed start,
// leaves no core behind and records the owner's wish as stopped.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/owner_auth.hpp"
#include "core/runtime_generation/lifecycle.hpp"

namespace tolm_quarn_service_ipc::core {

// Commits `prepared` (absent: "prepared runtime is unavailable"), then starts its configuration
// for `owner` under CORE_MANAGER(). A failed commit ends it before the manager is touched. After
// a failed start the core is stopped under a new guard; when that stop succeeds the owner's
// desired state is written as stopped (outside the guard) and the start's error is returned,
// otherwise both errors are returned as one message and nothing is written.
//
// `prepared` is borrowed: the caller keeps it alive until the call has ended, and runs the call
// to its end (it is not meant to be abandoned half-way).
boost::asio::awaitable<result<void>> commit_and_start_core(
    const std::optional<runtime_generation::PreparedRuntime>& prepared, AuthenticatedOwner owner);

}  // namespace tolm_quarn_service_ipc::core
