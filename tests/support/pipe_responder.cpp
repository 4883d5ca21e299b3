/*
 * Answers HTTP/1.1 requests on a named pipe from a single background thread that the constructor
 * starts once the first pipe instance exists. serve accepts one client at a time and creates the
 * next instance before handling the current one. serve_connection reads one request with
 * read_request, passes it to the handler and writes the reply with write_all. Connections the
 * handler leaves unanswered are kept in unanswered_ until the responder is destroyed. The
 * destructor sets stopping_ and then connects to its own pipe so that the blocked accept returns.
 */
#include "support/pipe_responder.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "core/handshake.hpp"

namespace tolm_quarn_service_ipc::test_support {
namespace {

using core::platform::unique_hfile;

// Compares ASCII letters without regard to case and returns false at once when the lengths differ.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips only spaces and tabs, and only at the two ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Only 200, 401 and 404 have their real reason phrases; any other status is sent with the word
// "Status".
std::string_view reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Reads until the blank line after the headers and then the body; false when the client went
// away or sent something that is no request.
bool read_request(HANDLE pipe, HttpRequest& request) {
  std::string data;
  std::size_t header_end = std::string::npos;
  char buffer[4096];
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    data.append(buffer, got);
    // Refuses the request once more than 1 MiB arrives without the blank line that ends the
    // headers.
    if (data.size() > 1 << 20) return false;
  }
  std::string_view head(data.data(), header_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  // Needs two spaces: "GET /magic HTTP/1.1" gives method "GET" and target "/magic". The version
  // after the second space is never checked.
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return false;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    // A single header line without a colon rejects the whole request.
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  // A missing Content-Length counts as 0, so the body is whatever came after the blank line in the
  // reads so far.
  const std::size_t length =
      std::strtoul(request.header("Content-Length").value_or("0").c_str(), nullptr, 10);
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    request.body.append(buffer, got);
  }
  return true;
}

// WriteFile may write fewer bytes than asked, so the loop resends the rest until every byte is
// out.
bool write_all(HANDLE pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

// Any method or target other than GET /magic gets 404 before any header is looked at.
std::optional<HttpReply> answer_magic(const HttpRequest& request) {
  if (request.method != "GET" || request.target != "/magic") return HttpReply{404, {}, {}};
  struct Field {
    const std::pair<std::string, std::string>* header;
    std::string_view name_string() const { return header->first; }
    std::string_view value() const { return header->second; }
  };
  // Each Field points into request.headers, so the vector is only valid while the request is
  // alive.
  std::vector<Field> fields;
  for (const auto& header : request.headers) fields.push_back(Field{&header});
  if (!core::passes_magic_check(fields)) return HttpReply{401, {}, {}};
  return HttpReply{200, {{"Content-Type", std::string(core::MAGIC_CONTENT_TYPE)}},
                   std::string(core::MAGIC_GREETING)};
}

// The thread starts only after the first instance exists and created_ is set, so ok() never races
// with serve.
PipeResponder::PipeResponder(std::wstring pipe_name, HttpHandler handler)
    : pipe_name_(std::move(pipe_name)), handler_(std::move(handler)) {
  next_ = create_instance();
  created_ = static_cast<bool>(next_);
  if (created_) thread_ = std::thread([this] { serve(); });
}

PipeResponder::~PipeResponder() {
  // Is set before the wake connection is made, so serve sees it as soon as ConnectNamedPipe
  // returns.
  stopping_ = true;
  if (thread_.joinable()) {
    // Wakes the accept: a connection of our own, which the loop sees as the end.
    for (int i = 0; i < 100; ++i) {
      unique_hfile wake(::CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
      if (wake || ::GetLastError() != ERROR_PIPE_BUSY) break;
      ::Sleep(10);
    }
    thread_.join();
  }
}

// Blocking byte mode that rejects remote clients, with unlimited instances and 64 KiB buffers.
unique_hfile PipeResponder::create_instance() const {
  return unique_hfile(::CreateNamedPipeW(
      pipe_name_.c_str(), PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr));
}

void PipeResponder::serve() {
  while (!stopping_) {
    unique_hfile connected = std::move(next_);
    const bool linked =
        ::ConnectNamedPipe(connected.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    // ERROR_NO_DATA: a client came and left before we saw it; it counts, there is nothing to serve.
    const bool came_and_left = !linked && ::GetLastError() == ERROR_NO_DATA;
    if (stopping_) return;
    // The next instance exists before this connection is served, so no client finds none.
    next_ = create_instance();
    // A client that connected and left before it was seen still counts as a connection, but it has
    // no request to serve.
    if (linked || came_and_left) ++connections_;
    if (linked) serve_connection(std::move(connected));
    // The loop ends once no further instance can be created, because no later client could
    // connect.
    if (!next_) return;
  }
}

void PipeResponder::serve_connection(unique_hfile pipe) {
  HttpRequest request;
  if (!read_request(pipe.get(), request)) return;
  ++requests_;
  const std::optional<HttpReply> reply = handler_(request);
  if (!reply) {
    // Moving the handle here keeps this connection open until the destructor frees unanswered_.
    unanswered_.push_back(std::move(pipe));
    return;
  }
  // Returning here drops the handle, which closes the pipe before any reply byte is sent.
  if (reply->close_unanswered) return;
  std::string bytes = fmt::format("HTTP/1.1 {} {}\r\n", reply->status, reason_of(reply->status));
  for (const auto& [name, value] : reply->headers) bytes += fmt::format("{}: {}\r\n", name, value);
  // Content-Length is always appended after the handler's own headers and is computed from the
  // body.
  bytes += fmt::format("Content-Length: {}\r\n\r\n", reply->body.size());
  bytes += reply->body;
  if (!write_all(pipe.get(), bytes)) return;
  // Waits until the client has read the reply, so that closing our end loses none of it.
  ::FlushFileBuffers(pipe.get());
}

}  // namespace tolm_quarn_service_ipc::test_support
