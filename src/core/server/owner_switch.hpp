// Handing the service over to a new owner during a start request: whatever core runs is stopped
// and the previous active owner forgotten, then the new owner's core is started and the owner
// committed with its new session, and finally the request's proxy request is answered. The
// caller holds OWNER_AUTH_LOCK (in the start context) and no CORE_MANAGER guard: each step takes
// that guard itself, one at a time.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/desired_records.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/server/start_road.hpp"

namespace tolm_quarn_service_ipc::core::server {

// Stops the tracked core of whatever owner (under a CORE_MANAGER guard released as soon as the
// stop returns), then marks `previous` (when one was read) as stopped and removes
// `active-owner.json` (also without a previous owner). A failed stop touches no owner state; a
// failed stopped state leaves `active-owner.json` alone.
boost::asio::awaitable<result<void>> stop_previous_owner(std::optional<ActiveOwnerState> previous);

struct SwitchOutcome {
  ActiveOwnerState committed;
  ProxyOutcome proxy;
};

// The switch of a start request, after its preparation. The stop of the previous owner, the core
// start and the commit run as one task that owns `context`, with the OWNER_AUTH_LOCK guard in it,
// and hands it back when it ends. A caller dropped meanwhile (the handler at its deadline) leaves
// that task running to its commit or rollback, and only then is the lock released: a core must
// not run with no owner committed while another request passes its authorisation.
//
// Service errors, code OwnerSwitchFailed: "Failed to stop the previous owner core: {:#}",
// "Failed to start owner core: {:#}", "Failed to commit owner state: {:#}". A request that
// carries a proxy request of any mode then ends with ProxyApplyFailed over this platform's
// refusal, the owner committed and its core running.
boost::asio::awaitable<result<SwitchOutcome>> switch_active_owner(StartContext& context);

}  // namespace tolm_quarn_service_ipc::core::server
