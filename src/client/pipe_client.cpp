// The one translation unit of the pipe client that sees the HTTP library.
#include "client/pipe_client.hpp"

#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/server/error.hpp"

namespace tolm_quarn_service_ipc::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::platform::narrow;
using core::platform::unique_hfile;
using core::server::ServerError;
using core::server::ServerErrorKind;

constexpr std::wstring_view LOCAL_PIPE_PREFIX = L"\\\\.\\pipe\\";

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (towlower(text[i]) != towlower(prefix[i])) return false;
  }
  return true;
}

struct Attempt {
  result<PipeResponse> outcome = Error::msg("unreachable");
  bool may_retry = false;  // the pipe could not be opened: no server saw the request
  bool timed_out = false;
};

// Opens the pipe for overlapped I/O. Identification level only: should the server be an impostor,
// it may learn who we are but can never act as us. A busy pipe (every instance taken) is waited
// for until `deadline`: a server that is answering someone else frees an instance soon.
result<unique_hfile> open_pipe(const std::wstring& name, bool& may_retry,
                               std::chrono::steady_clock::time_point deadline) {
  DWORD code = 0;
  for (;;) {
    unique_hfile pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                        SECURITY_IDENTIFICATION,
                                    nullptr));
    if (pipe) return pipe;
    code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Gives up at once when the pipe is gone meanwhile; CreateFileW then tells why.
    ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
    if (std::chrono::steady_clock::now() >= deadline) {
      code = ERROR_PIPE_BUSY;
      break;
    }
  }
  // Missing: no server yet; busy: every instance taken. Both may change a moment later.
  may_retry = code == ERROR_FILE_NOT_FOUND || code == ERROR_PIPE_BUSY;
  Error cause = Error::os(code);
  std::string text =
      ServerError::connection(fmt::format("cannot open {}: {}", narrow(name), cause.message()))
          .message();
  return std::move(cause).context(std::move(text));
}

result<void> check_server(HANDLE pipe, const ServerCheck& server_check) {
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) {
    Error cause = Error::os(::GetLastError());
    std::string text =
        ServerError::connection(
            fmt::format("cannot identify the pipe's server: {}", cause.message()))
            .message();
    return std::move(cause).context(std::move(text));
  }
  if (server_pid == 0) return Error::msg("Windows named-pipe server returned an invalid process ID");
  if (server_check) return server_check(server_pid);
  return ok();
}

http::request<http::string_body> build_request(PipeRequest& request) {
  http::request<http::string_body> out;
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    out.method_string(request.method);
  } else {
    out.method(verb);
  }
  out.target(request.target);
  out.version(11);
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  if (!request.body.empty()) {
    out.body() = std::move(request.body);
    out.prepare_payload();
  }
  return out;
}

// The server's end went away (closed, disconnected, or closing).
bool is_closed(const boost::system::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::eof ||
         ec == http::error::end_of_stream ||
         (ec.category() == asio::error::get_system_category() &&
          (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_NO_DATA ||
           ec.value() == ERROR_PIPE_NOT_CONNECTED));
}

// `got_nothing`: not one byte of a reply had arrived.
Error io_error(const boost::system::error_code& ec, bool reading, bool got_nothing) {
  if (got_nothing && is_closed(ec)) {
    return Error::msg(ServerError(ServerErrorKind::StreamClosed, {}).message());
  }
  if (reading && ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return Error::msg(ServerError(ServerErrorKind::HttpParse, ec.message()).message());
  }
  return Error::msg(ServerError::io(ec.message()).message());
}

// Runs on a strand of its own (see send), which the time-out's handler shares: the stream is
// only ever touched from one thread at a time.
asio::awaitable<Attempt> attempt_once(const std::wstring& name, const ServerCheck& server_check,
                                      http::request<http::string_body>& request,
                                      std::chrono::milliseconds timeout) {
  Attempt attempt;
  auto executor = co_await asio::this_coro::executor;

  auto pipe = open_pipe(name, attempt.may_retry, std::chrono::steady_clock::now() + timeout);
  if (!pipe) {
    attempt.outcome = std::move(pipe).error();
    co_return attempt;
  }
  if (auto checked = check_server(pipe->get(), server_check); !checked) {
    attempt.outcome = std::move(checked).error();
    co_return attempt;  // the connection closes with `pipe`; nothing was written
  }

  // The time-out starts only now: the server check talks to the service manager, which on a busy
  // machine alone can take longer than a short time-out.
  asio::steady_timer timer(executor, timeout);
  // Shared with the time-out's handler, which may already be queued when the exchange ends.
  auto stream = std::make_shared<asio::windows::stream_handle>(executor, pipe->release());
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait(
      asio::bind_executor(executor, [stream, timed_out](const boost::system::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        boost::system::error_code ignored;
        stream->close(ignored);  // ends the pending write or read
      }));
  auto timeout_error = [&] {
    return Error::msg(
        ServerError(ServerErrorKind::Timeout, std::to_string(timeout.count())).message());
  };

  auto [write_ec, written] =
      co_await http::async_write(*stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) {
    timer.cancel();
    attempt.timed_out = *timed_out;
    attempt.outcome = *timed_out ? timeout_error() : io_error(write_ec, false, true);
    co_return attempt;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  auto [read_ec, read] =
      co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  timer.cancel();
  if (read_ec && !*timed_out && is_closed(read_ec) && parser.is_header_done()) {
    // A reply without a length ends where the server closes the pipe.
    boost::system::error_code eof_ec;
    parser.put_eof(eof_ec);
    if (!eof_ec && parser.is_done()) read_ec = {};
  }
  if (read_ec) {
    attempt.timed_out = *timed_out;
    attempt.outcome = *timed_out ? timeout_error()
                                 : io_error(read_ec, true, !parser.got_some());
    co_return attempt;
  }
  boost::system::error_code ignored;
  stream->close(ignored);

  auto message = parser.release();
  PipeResponse response;
  response.status = message.result_int();
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body());
  attempt.outcome = std::move(response);
  co_return attempt;
}

}  // namespace

result<PipeClient> PipeClient::create(std::wstring pipe_name, PipeClientSettings settings,
                                      ServerCheck server_check) {
  if (!starts_with_ignoring_case(pipe_name, LOCAL_PIPE_PREFIX) ||
      pipe_name.size() == LOCAL_PIPE_PREFIX.size() ||
      pipe_name.find(L'\0') != std::wstring::npos) {
    return Error::msg(ServerError::configuration(
                          fmt::format("not a local named pipe: {}", debug_quote(narrow(pipe_name))))
                          .message());
  }
  return PipeClient(std::move(pipe_name), settings, std::move(server_check));
}

asio::awaitable<result<PipeResponse>> PipeClient::send(PipeRequest request) const {
  const auto timeout = request.timeout.value_or(settings_.request_timeout);
  auto message = build_request(request);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (unsigned attempt = 0;; ++attempt) {
    // Each exchange runs on a strand of its own, whatever the caller's executor: its time-out
    // and its I/O never run on two threads at once.
    auto exchange = attempt_once(pipe_name_, server_check_, message, timeout);
    Attempt outcome =
        co_await asio::co_spawn(asio::make_strand(executor), std::move(exchange),
                                asio::use_awaitable);
    const bool may_retry =
        outcome.may_retry || (outcome.timed_out && request.retry_on_timeout);
    if (outcome.outcome || !may_retry || attempt >= settings_.retry_limit) {
      co_return std::move(outcome.outcome);
    }
    pause.expires_after(settings_.retry_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace tolm_quarn_service_ipc::client
