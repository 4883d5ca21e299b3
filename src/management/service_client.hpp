// The installer's side of the service pipe: the process-wide client settings, the check that the
// process serving the pipe is the registered LocalSystem service, the request headers the service
// demands, and POST /installation with the readers of the service's JSON replies.
//
// Every call builds a new client from the settings of IPC_CONFIG; nothing else is kept between
// calls. The `_at` forms take the pipe name and the server check, so that tests run their own
// servers; the installer uses the forms without them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/pipe_client.hpp"
#include "core/async/mutex.hpp"
#include "core/error.hpp"
#include "core/installation_records.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::string_view ipc_client_log_target = "tolm_quarn_service_ipc::client";

struct IpcConfig {
  std::chrono::milliseconds default_timeout{50};  // of a request that sets none of its own
  unsigned max_retries = 8;
  std::chrono::milliseconds retry_delay{150};
  friend bool operator==(const IpcConfig&, const IpcConfig&) = default;
};

// What an empty IPC_CONFIG means.
inline constexpr IpcConfig DEFAULT_IPC_CONFIG{std::chrono::milliseconds(50), 8,
                                              std::chrono::milliseconds(150)};

// IPC_CONFIG: empty unless the readiness wait holds its settings there. Readers only copy under
// the lock, so one asynchronous mutex serves as its reader-writer lock.
core::async::Mutexed<std::optional<IpcConfig>>& ipc_config();

// The settings every call starts from: IPC_CONFIG's content, or the defaults when it is empty. The
// lock is released before this returns, so before any pipe traffic.
boost::asio::awaitable<IpcConfig> current_ipc_config();
// Replaces IPC_CONFIG's content (nullopt empties it).
boost::asio::awaitable<void> store_ipc_config(std::optional<IpcConfig> config);

// "IpcConfig { default_timeout: 50ms, max_retries: 8, retry_delay: 150ms }"
std::string debug_string(const IpcConfig& config);

inline constexpr std::string_view PROTOCOL_HEADER = "X-Orvi-Service-Protocol";
inline constexpr std::string_view SERVICE_DIGEST_HEADER = "X-Service-Digest";
// The installer's protocol: epoch 2, revision 5.
inline constexpr std::string_view INSTALLER_PROTOCOL = "2.5";

// The request with "X-Orvi-Service-Protocol: 2.5" appended.
client::PipeRequest add_protocol_header(client::PipeRequest request);
// The request with "X-IPC-Magic" and the handshake sentence appended.
client::PipeRequest add_magic_header(client::PipeRequest request);

// Passes only when `server_pid` is the process of the running `orvi_service`, registered to run
// as LocalSystem. Blocking: talks to the service control manager.
result<void> verify_pipe_server_identity(std::uint32_t server_pid);
// The same for a service of any name.
result<void> verify_pipe_server_identity_of(std::wstring_view service_name,
                                            std::uint32_t server_pid);

// A new client for `pipe_name` with the settings of IPC_CONFIG and `server_check`; a name the
// client refuses fails with "Invalid IPC endpoint: {}".
boost::asio::awaitable<result<client::PipeClient>> installer_pipe_client(
    std::wstring pipe_name, client::ServerCheck server_check);

// The reply envelope as the installer reads it; absent or null data is none.
template <class T>
struct ServiceReply {
  std::uint16_t code = 0;
  std::string message;
  std::optional<T> data;
  friend bool operator==(const ServiceReply&, const ServiceReply&) = default;
};

// A reply body with InstallationStatus (or ProtocolInfo) data, read on the installer's rules.
result<ServiceReply<core::InstallationStatus>> read_installation_reply(std::string_view body);
result<ServiceReply<core::ProtocolInfo>> read_version_reply(std::string_view body);

// The body of POST /installation: [{"name":...,"sha256":... or null}, ...] in order.
std::string installation_request_body(const std::vector<core::CoreRequirement>& requirements);

// GET /magic, then POST /installation; the service's InstallationStatus.
boost::asio::awaitable<result<core::InstallationStatus>> query_installation_status(
    std::vector<core::CoreRequirement> requirements, bool include_service_digest);
boost::asio::awaitable<result<core::InstallationStatus>> query_installation_status_at(
    std::wstring pipe_name, client::ServerCheck server_check,
    std::vector<core::CoreRequirement> requirements, bool include_service_digest);

}  // namespace tolm_quarn_service_ipc::management

namespace tolm_quarn_service_ipc::core::json {

template <class T>
struct Record<management::ServiceReply<T>> {
  static constexpr std::string_view expecting = "struct Response";
  static constexpr auto fields =
      std::make_tuple(required("code", &management::ServiceReply<T>::code, u16),
                      required("message", &management::ServiceReply<T>::message, text),
                      optional("data", &management::ServiceReply<T>::data, record<T>));
};

}  // namespace tolm_quarn_service_ipc::core::json
