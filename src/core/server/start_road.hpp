// The start request's own steps around the core start: the preparation of the owner's state
// directory and runtime generation, the commit that makes the started owner the active owner, and
// the rollback of a start whose commit failed.
//
// One StartContext per start request carries what the steps hand on to each other. Its owner is
// the task that runs the request (or the task to which the request hands it); the steps borrow it
// and run on that task, and it must outlive each awaited call.
//
// Locks: the caller holds OWNER_AUTH_LOCK around every step here (the guard may travel in the
// context). None of these steps holds CORE_MANAGER when it is called, and the caller must not
// either: the preparation never takes it, the rollback takes it only around stopping the core.
// OWNER_STATE_LOCK is taken only inside the owner-state functions that these steps call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/desired_records.hpp"
#include "core/error.hpp"
#include "core/owner_auth.hpp"
#include "core/records.hpp"
#include "core/runtime_generation/lifecycle.hpp"

namespace tolm_quarn_service_ipc::core::server {

// Every start begins with these log limits, whatever the owner last set through PUT /writer.
inline constexpr std::uint64_t START_MAX_LOG_SIZE = 10 * 1024 * 1024;
inline constexpr std::uint64_t START_MAX_LOG_FILES = 8;
inline constexpr std::wstring_view OWNER_LOG_DIRECTORY_NAME = L"logs";

// What one start request keeps from one step to the next. Move-only (it may hold the guard).
struct StartContext {
  AuthenticatedOwner owner;
  // As read from the request: the runtime bundle, the proposed session token (already checked
  // to be 64 lower-case hexadecimal characters) and the proxy request, if any.
  StartTolmRequest request;
  // OWNER_AUTH_LOCK, held from the authorisation until the reply is ready.
  async::MutexGuard authorization;
  // The active owner as read before the preparation; none when no owner was active.
  std::optional<ActiveOwnerState> previous_owner;
  // Set by prepare_start_runtime; read by the core start; taken out by commit_owner, and
  // discarded by a complete rollback.
  std::optional<runtime_generation::PreparedRuntime> prepared;
  // What commit_owner wrote (it also returns it); the reply's session generation.
  std::optional<ActiveOwnerState> committed;
};

// The owner's identity as the state files name it.
OwnerIdentity owner_identity(const AuthenticatedOwner& owner);

// Prepares everything for the owner's core that can be done while another core still runs, and
// stores the result in `context.prepared`. In this order, each failure a service error that ends
// the preparation with nothing done after it:
//   the approved copy of the bundle's core (resolve_approved_core's error unchanged, before
//   anything is created); the owner's directory (1004); `owner.json` (1004); `logs`, created and
//   made private (1004); then the start's TolmConfig (the approved core, the owner's control
//   pipe, `logs` with the fixed limits) handed to the runtime generation's preparation.
// File work runs on the blocking pool. Touches neither the core, nor CORE_MANAGER, nor any
// desired state or active owner.
boost::asio::awaitable<result<void>> prepare_start_runtime(StartContext& context);

// Makes the owner whose core was started the active owner: its desired state asks for the
// running core with the prepared configuration (a failed write is only a WARN), then the next
// owner generation and `active-owner.json` with the hash of the proposed token; then the sweep
// of the stale runtime directories starts in the background with the prepared runtime, which
// leaves the context. Gives the ActiveOwnerState written, also kept in `context.committed`.
//
// Any failure rolls the start back (rollback_owner_start) and gives the rollback's result. The
// caller does not hold CORE_MANAGER. The error carries no service error of its own.
boost::asio::awaitable<result<ActiveOwnerState>> commit_owner(StartContext& context);

// Undoes the start of an owner that could not be committed: stops the core under CORE_MANAGER
// (released before any owner state is touched), then writes the owner's desired state as stopped
// and removes `active-owner.json`, the second whatever the first gave. Gives `commit_error`
// unchanged after a complete rollback (the prepared runtime then leaves the context), otherwise
// one message with both chains: "<commit chain>; failed to roll back uncommitted owner core:
// <rollback chain>". CORE_HEALTH becomes Fatal when the core could not be stopped (nothing else
// is then done) or when both owner-state steps failed. Never starts the stale-runtime sweep.
boost::asio::awaitable<Error> rollback_owner_start(StartContext& context, Error commit_error);

}  // namespace tolm_quarn_service_ipc::core::server
