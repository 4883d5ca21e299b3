// Reads the next request of a connection from any Asio stream (a pipe instance in the service, a
// socket in the host tests), through the connection's RequestDecoder.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/server/http_codec.hpp"

namespace tolm_quarn_service_ipc::core::server {

struct ReadOutcome {
  enum class Kind {
    Request,  // `request` holds it
    Closed,   // the client closed before a next request began
    Failed,   // the bytes cannot be a request (or too large): `failure`
    IoError,  // the stream failed (or the read was cancelled): `error`
  };
  Kind kind = Kind::Closed;
  Request request;
  std::string failure;
  boost::system::error_code error;
};

// True for the errors with which a stream reports that its peer has gone.
inline bool is_end_of_stream(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::eof || ec == e::broken_pipe || ec == e::connection_reset ||
         ec == e::connection_aborted ||
         // ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED: a named pipe's client closed its end
         (ec.category() == boost::system::system_category() &&
          (ec.value() == 109 || ec.value() == 233));
}

template <class Stream>
boost::asio::awaitable<ReadOutcome> read_request(Stream& stream, RequestDecoder& decoder) {
  namespace asio = boost::asio;
  ReadOutcome out;
  for (;;) {
    DecodeStep step = decoder.next();
    if (step.kind == DecodeStep::Kind::Request) {
      out.kind = ReadOutcome::Kind::Request;
      out.request = std::move(step.request);
      co_return out;
    }
    if (step.kind == DecodeStep::Kind::Failed) {
      out.kind = ReadOutcome::Kind::Failed;
      out.failure = std::move(step.failure);
      co_return out;
    }
    auto room = decoder.prepare();
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    decoder.commit(n);
    if (!ec) continue;
    if (is_end_of_stream(ec)) {
      // Bytes that came with the end still count.
      step = decoder.next();
      if (step.kind == DecodeStep::Kind::NeedMore) step = decoder.finish();
      if (step.kind == DecodeStep::Kind::Request) {
        out.kind = ReadOutcome::Kind::Request;
        out.request = std::move(step.request);
      } else if (step.kind == DecodeStep::Kind::Closed) {
        out.kind = ReadOutcome::Kind::Closed;
      } else {
        out.kind = ReadOutcome::Kind::Failed;
        out.failure = std::move(step.failure);
      }
      co_return out;
    }
    out.kind = ReadOutcome::Kind::IoError;
    out.error = ec;
    co_return out;
  }
}

}  // namespace tolm_quarn_service_ipc::core::server
