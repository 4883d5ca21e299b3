// A started child process on the asynchronous runtime: its handle, its process id and an
// asynchronous wait for its end. Dropping it closes the handle only; the process runs on (whoever
// owns the child decides about termination).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "core/error.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// Owned by one task at a time; not for concurrent use.
class AsyncChild {
 public:
  // Takes ownership of `process` (opened with at least SYNCHRONIZE and
  // PROCESS_QUERY_LIMITED_INFORMATION, as CreateProcessW gives it).
  AsyncChild(const boost::asio::any_io_executor& executor, unique_handle process,
             std::uint32_t pid);
  AsyncChild(AsyncChild&&) noexcept = default;
  AsyncChild& operator=(AsyncChild&&) noexcept = default;

  HANDLE native_handle() { return process_.native_handle(); }
  // The executor the child's waits run on.
  boost::asio::any_io_executor get_executor() { return process_.get_executor(); }
  // The process id; none once a wait has seen the process end (the id may then be reused).
  std::optional<std::uint32_t> id() const { return pid_; }

  // Waits for the end of the process and gives its exit code. Cancellable: an aborted task or a
  // lost race ends the wait with ERROR_OPERATION_ABORTED.
  boost::asio::awaitable<result<std::uint32_t>> wait();

 private:
  boost::asio::windows::object_handle process_;
  std::optional<std::uint32_t> pid_;
};

// Runs `program` (a full path) with this process's standard handles, as run_program does, and
// waits for its exit code on the event loop instead of blocking the calling thread: the service's
// loop may have a single thread, which every connection shares. No time limit; cancellable as
// AsyncChild::wait (the program then runs on).
boost::asio::awaitable<result<std::uint32_t>> run_program_async(std::wstring program,
                                                                std::vector<std::wstring> arguments);

}  // namespace tolm_quarn_service_ipc::core::platform
