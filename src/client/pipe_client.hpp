// An HTTP/1.1 client over a local named pipe, for programs that talk to the service's pipe. No
// connection is kept or pooled: every request opens its own connection and closes it when it has
// its reply. Before a request goes out, the process that serves the pipe is identified
// (GetNamedPipeServerProcessId) and must pass the caller's server check; a refused server gets
// not one byte. The client emits no log events: its callers report its errors as they see fit.
//
// The HTTP code lives in pipe_client.cpp alone; this header stays free of the HTTP library.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::client {

struct PipeClientSettings {
  // The time-out of a request that sets none of its own: from the moment the checked connection
  // is ready to the whole reply. A busy pipe is waited for at most as long again, before it.
  std::chrono::milliseconds request_timeout{50};
  // How many times a request is tried again when the pipe could not be opened (missing, or busy
  // for the whole time-out), or when it timed out and says it may be repeated. Any other request
  // that reached a server is never repeated, nor is one whose server the check refused.
  unsigned retry_limit = 8;
  std::chrono::milliseconds retry_delay{150};
};

// Judges the process that serves a new connection, by its id (never 0).
using ServerCheck = std::function<result<void>(std::uint32_t server_pid)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PipeRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;  // sent in this order
  std::string body;    // sent with a Content-Length when not empty
  std::optional<std::chrono::milliseconds> timeout;  // the settings' time-out when none
  // A timed-out attempt is tried again within the settings' retries: only for requests that may
  // safely reach the server twice and whose caller does not count its attempts itself.
  bool retry_on_timeout = false;
};

struct PipeResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
};

// The client for one pipe. Cheap to copy; holds no connection.
class PipeClient {
 public:
  // Refuses a name that is not a local pipe (`\\.\pipe\` and a name; no NUL) with
  // "Configuration error: ...".
  static result<PipeClient> create(std::wstring pipe_name, PipeClientSettings settings,
                                   ServerCheck server_check);

  // Opens a connection, checks its server, sends the request and reads the whole reply. Any HTTP
  // status is a reply; failures carry the texts "Connection error: ...", "IO error: ...",
  // "HTTP parsing error: ...", "Stream closed unexpectedly", "Timeout error: operation timed out
  // after {N}ms" and "Windows named-pipe server returned an invalid process ID", or the server
  // check's own error.
  boost::asio::awaitable<result<PipeResponse>> send(PipeRequest request) const;

  const std::wstring& pipe_name() const { return pipe_name_; }
  const PipeClientSettings& settings() const { return settings_; }

 private:
  PipeClient(std::wstring pipe_name, PipeClientSettings settings, ServerCheck server_check)
      : pipe_name_(std::move(pipe_name)),
        settings_(settings),
        server_check_(std::move(server_check)) {}

  std::wstring pipe_name_;
  PipeClientSettings settings_;
  ServerCheck server_check_;
};

// The server check that the service's own probes use: the server process's token user must be
// the account the program requires of pipe servers (LocalSystem in the shipped programs).
result<void> require_server_account(std::uint32_t server_pid);

}  // namespace tolm_quarn_service_ipc::client
