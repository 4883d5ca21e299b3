// The readers of the core's standard output and standard error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core {

// Reads one output stream of the core, an overlapped pipe end, line by line until its end: each
// line goes to the core log file (with `level`) and to the memory log. Bytes that are not UTF-8
// are replaced (U+FFFD) and reading goes on. The end of the stream or a read error ends the reader
// silently; an aborted reader ends with operation_aborted. Either way the pipe end is closed, so
// the core never blocks on a full pipe that nobody reads.
//
// Runs on the calling coroutine's executor; meant to be spawned as a task (core/async/task.hpp)
// per stream: standard output with Info, standard error with Error.
boost::asio::awaitable<void> pump_core_output(log::Level level, platform::unique_hfile pipe);

}  // namespace tolm_quarn_service_ipc::core
