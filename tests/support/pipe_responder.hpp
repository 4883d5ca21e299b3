// A minimal HTTP/1.1 responder on a named pipe, for tests that need something answering on a pipe
// before the service's own pipe server exists: one thread, one connection at a time, one request
// per connection (request line, headers, a Content-Length body), then the reply with a
// Content-Length and the connection closed. A handler may also leave a connection unanswered: it
// stays open, silent, until the responder goes. Windows only; no HTTP library involved.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::test_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first value of the header `name` (ASCII letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  bool close_unanswered = false;  // close the connection without a byte of reply
};

// nullopt: leave the connection open and never answer.
using HttpHandler = std::function<std::optional<HttpReply>(const HttpRequest&)>;

// The reply of GET /magic as the service gives it: 200 with the greeting when the first
// "X-IPC-Magic" carries the handshake sentence, else 401 with no body; 404 for anything else.
std::optional<HttpReply> answer_magic(const HttpRequest& request);

class PipeResponder {
 public:
  // The first pipe instance exists when the constructor returns (ok() tells whether it could be
  // created), so a client may connect at once.
  PipeResponder(std::wstring pipe_name, HttpHandler handler);
  ~PipeResponder();
  PipeResponder(const PipeResponder&) = delete;
  PipeResponder& operator=(const PipeResponder&) = delete;

  bool ok() const { return created_; }
  // Requests read so far (answered or not).
  std::size_t requests() const { return requests_.load(); }
  // Connections accepted so far, with or without a request.
  std::size_t connections() const { return connections_.load(); }

 private:
  core::platform::unique_hfile create_instance() const;
  void serve();
  void serve_connection(core::platform::unique_hfile pipe);

  std::wstring pipe_name_;
  HttpHandler handler_;
  core::platform::unique_hfile next_;  // the serving thread's own once it runs
  bool created_ = false;  // whether the first instance could be created; set before the thread
  std::vector<core::platform::unique_hfile> unanswered_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace tolm_quarn_service_ipc::test_support
