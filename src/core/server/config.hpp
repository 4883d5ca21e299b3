// The pipe server's settings: one plain value per server instance. The service always serves with
// ipc_server_config(); tests build their own value (their own pipe name, short deadlines, small
// limits) and run the same server with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/server/error.hpp"
#include "core/server/http_codec.hpp"

namespace tolm_quarn_service_ipc::core::server {

struct ServerConfig {
  std::wstring endpoint;                 // the pipe name
  std::string security_descriptor;       // SDDL of every pipe instance
  std::chrono::milliseconds read_deadline{5000};      // one whole request, idle time included
  std::chrono::milliseconds handler_deadline{25000};  // the handler, and writing its reply
  std::chrono::milliseconds shutdown_grace{3000};
  std::chrono::milliseconds shutdown_poll{100};
  std::size_t connection_limit = 128;
  RequestLimits request_limits;          // 4096-byte head, 10 MiB in all
  std::uint32_t requests_per_connection = 32;
  bool request_logging = true;
};

// The service's settings on a given pipe name, without the endpoint check.
ServerConfig server_config_for(std::wstring endpoint);

// The service's settings: its pipe name from the service paths and IPC_PIPE_SDDL. Fails with
// "IO error: {}" when the service paths cannot be resolved and with "Configuration error: Invalid
// IPC endpoint: not a named pipe path" when the name is no pipe path.
server_result<ServerConfig> ipc_server_config();

// A named-pipe path: "\\", a server name, "\pipe\", a non-empty name; no NUL.
bool is_named_pipe_path(std::wstring_view name);
server_result<void> check_ipc_endpoint(std::wstring_view name);

}  // namespace tolm_quarn_service_ipc::core::server
