// The wait after the installer started the service: until the service answers on its pipe with a
// protocol this installer speaks. Starting a service returns before its pipe is open, and only the
// pipe shows that the new executable runs and speaks the expected protocol.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/pipe_client.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "management/service_client.hpp"

namespace tolm_quarn_service_ipc::management {

// The client settings of the wait, held in IPC_CONFIG while it runs.
inline constexpr IpcConfig READINESS_IPC_CONFIG{std::chrono::milliseconds(250), 1,
                                                std::chrono::milliseconds(25)};
inline constexpr std::chrono::seconds READINESS_DEADLINE{45};
inline constexpr std::chrono::milliseconds READINESS_PERIOD{250};

// Whether a service of this protocol talks to this installer: epoch 2, revision 5 or more, and a
// minimum client revision of 5 or less. The build version is not looked at.
bool protocol_accepted(const core::ProtocolInfo& info);

// Runs probe_service_readiness on a single-threaded event loop on the calling thread.
result<void> wait_for_service_readiness();
boost::asio::awaitable<result<void>> probe_service_readiness();

// The wait with its pipe, server check, deadline and period given (internals, for tests).
struct ReadinessTarget {
  std::wstring pipe_name;
  client::ServerCheck server_check;
  std::chrono::milliseconds deadline = READINESS_DEADLINE;
  std::chrono::milliseconds period = READINESS_PERIOD;
};
result<void> wait_for_service_readiness_at(ReadinessTarget target);
boost::asio::awaitable<result<void>> probe_service_readiness_at(ReadinessTarget target);

}  // namespace tolm_quarn_service_ipc::management
