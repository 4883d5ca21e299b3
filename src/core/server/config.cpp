/*
 * Builds the IPC server's configuration: it resolves the pipe name from the service paths, checks
 * that the name has the form \\server\pipe\name, and attaches IPC_PIPE_SDDL as the pipe's security
 * descriptor.
 */
#include "core/server/config.hpp"

#include <cwctype>

#include "core/paths/service_paths.hpp"
#include "core/sddl.hpp"

namespace tolm_quarn_service_ipc::core::server {

ServerConfig server_config_for(std::wstring endpoint) {
  ServerConfig config;
  config.endpoint = std::move(endpoint);
  config.security_descriptor = std::string(IPC_PIPE_SDDL);
  return config;
}

bool is_named_pipe_path(std::wstring_view name) {
  if (name.find(L'\0') != std::wstring_view::npos) return false;
  if (name.substr(0, 2) != L"\\\\") return false;
  name.remove_prefix(2);
  const std::size_t slash = name.find(L'\\');
  if (slash == 0 || slash == std::wstring_view::npos) return false;  // no server name
  name.remove_prefix(slash + 1);
  // Needs "pipe", a backslash and at least one more character after the server name: six in all.
  if (name.size() < 6) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (static_cast<wchar_t>(towlower(name[i])) != L"pipe"[i]) return false;
  }
  return name[4] == L'\\' && name.size() > 5;
}

server_result<void> check_ipc_endpoint(std::wstring_view name) {
  if (!is_named_pipe_path(name)) {
    return ServerError::configuration("Invalid IPC endpoint: not a named pipe path");
  }
  return {};
}

server_result<ServerConfig> ipc_server_config() {
  auto paths = paths::resolve_service_paths();
  // A path resolution failure becomes an I/O server error, not a configuration error.
  if (!paths) return ServerError::io(paths.error());
  std::wstring endpoint = paths->pipe_name.wstring();
  ORVI_CHECK(check_ipc_endpoint(endpoint));
  return server_config_for(std::move(endpoint));
}

}  // namespace tolm_quarn_service_ipc::core::server
