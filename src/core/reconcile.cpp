#include "core/reconcile.hpp"

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "core/async/blocking.hpp"
#include "core/async/signal.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
using platform::unique_hfile;

// A pipe client's open: overlapped, and with identification-only quality of service, so that the
// pipe's server, whoever it is, can identify the service but never act as it.
constexpr DWORD core_pipe_probe_flags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
static_assert(core_pipe_probe_flags == 0x40110000);

// One probe's open, shared between the blocking thread that makes it and the waiting coroutine,
// which may give up first.
struct PipeOpen {
  std::mutex mutex;  // guards the three fields below
  bool finished = false;
  bool abandoned = false;
  unique_hfile handle;  // the opened pipe, when the open succeeded and nobody gave up
  async::OneShotSignal done;
};

void open_probed_pipe(const std::shared_ptr<PipeOpen>& open, const std::wstring& path) {
  unique_hfile pipe(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, core_pipe_probe_flags, nullptr));
  {
    const std::lock_guard lock(open->mutex);
    open->finished = true;
    // Given up on: the connection is closed here, by `pipe` going out of scope.
    if (!open->abandoned) open->handle = std::move(pipe);
  }
  open->done.set();
}

}  // namespace

asio::awaitable<bool> detail::probe_core_pipe(std::string pipe_path,
                                              std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto open = std::make_shared<PipeOpen>();
  async::blocking_pool().submit_fn(
      [open, path = platform::widen(pipe_path)] { open_probed_pipe(open, path); });

  // The open either completes or fails at once; the limit guards only an open that would wait.
  asio::steady_timer timer(executor, limit);
  auto wait_for_open = [open]() -> asio::awaitable<void> { co_await open->done.wait(); };
  co_await asio::experimental::make_parallel_group(
      timer.async_wait(asio::deferred), asio::co_spawn(executor, wait_for_open(), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  unique_hfile pipe;
  {
    const std::lock_guard lock(open->mutex);
    if (!open->finished) {
      open->abandoned = true;
      co_return false;
    }
    pipe = std::move(open->handle);
  }
  if (!pipe) co_return false;

  asio::windows::stream_handle stream(executor);
  boost::system::error_code ec;
  stream.assign(pipe.get(), ec);
  if (ec) co_return false;  // `pipe` still owns the handle and closes it
  pipe.release();
  stream.close(ec);
  co_return true;
}

asio::awaitable<result<void>> detail::reconcile_startup(ServicePathsSource service_paths) {
  STARTUP_RECONCILED.store(false);
  log::info(reconcile_log_target, "Running service startup reconciliation");

  ORVI_CO_TRY(const auto record, co_await detail::read_core_runtime_record(service_paths));
  if (!record) {
    STARTUP_RECONCILED.store(true);
    co_return ok();
  }

  auto check = [pid = record->pid, identity = record->identity] {
    return check_recorded_process(pid, identity);
  };
  ORVI_CO_TRY(const auto process, co_await async::run_blocking(std::move(check)));
  const bool reachable = co_await probe_core_pipe(record->ipc_path, core_pipe_probe_timeout);

  if (process.state == RecordedProcess::State::running) {
    log::warn(reconcile_log_target,
              "Found verified previous core process {} during startup; stopping it before "
              "supervision resumes",
              record->pid);
    // The record stays when this fails: the next start-up tries again.
    ORVI_CO_CHECK(co_await terminate_process_tree(record->pid, record->identity));
  } else {
    if (process.state == RecordedProcess::State::replaced) {
      log::warn(reconcile_log_target,
                "Runtime PID {} now belongs to a different process ({}); refusing to terminate it",
                record->pid, debug_process_identity(process.current));
    }
    if (reachable) {
      log::warn(reconcile_log_target,
                "Core runtime PID {} is dead but socket {} is reachable; leaving socket untouched",
                record->pid, record->ipc_path);
    } else {
      // A named pipe leaves nothing behind to clean.
      log::info(reconcile_log_target, "Cleaning stale core socket from dead process: {}",
                record->ipc_path);
    }
  }

  co_await detail::remove_core_runtime_record(std::move(service_paths));
  STARTUP_RECONCILED.store(true);
  co_return ok();
}

asio::awaitable<result<void>> reconcile_startup() {
  co_return co_await detail::reconcile_startup(
      [] { return paths::resolve_service_paths(); });
}

}  // namespace tolm_quarn_service_ipc::core
