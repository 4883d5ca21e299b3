#include "core/core_output.hpp"

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "core/core_log.hpp"
#include "core/core_log_file.hpp"
#include "core/output_lines.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;

asio::awaitable<void> pump_core_output(log::Level level, platform::unique_hfile pipe) {
  std::optional<asio::windows::stream_handle> stream;
  try {
    stream.emplace(co_await asio::this_coro::executor, pipe.get());
    pipe.release();  // the stream owns it now
  } catch (const boost::system::system_error&) {
    co_return;  // not an overlapped handle; `pipe` closes it
  }

  const auto deliver = [level](std::string line) {
    write_core_log_line(level, line);
    push_core_log_line(std::move(line));
  };
  OutputLineSplitter lines;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer),
                                                    asio::as_tuple(asio::use_awaitable));
    lines.feed(std::string_view(buffer.data(), n), deliver);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // End of stream (eof, or broken_pipe once the core's end is closed) or a read error.
    if (ec) break;
  }
  lines.finish(deliver);
}

}  // namespace tolm_quarn_service_ipc::core
