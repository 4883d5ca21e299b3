// orvi-service: run by the service control manager as the service orvi_service, or, when the
// dispatcher cannot be reached (started from a console), in standalone mode until a console
// event. Both modes run the same sequence (core/service_run.hpp).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/async/loop.hpp"
#include "core/async/signal.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/service_host.hpp"
#include "core/service_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolm_quarn_service_ipc;
using core::service_log_target;

// The exit code that service mode decided, set before the stopped report: once stopped is
// reported the dispatcher returns, and main may get there before the service thread has ended.
std::atomic<int> service_exit_code{0};

// Ends the process with `code` once the run is over. Tasks may still live on the loop (a failed
// stop leaves the server serving) and process-wide objects may still be in use by them, so
// nothing is torn down: the log lines are flushed and the process ends.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // The handler's context, alive for the whole process: a control may still arrive while the
  // process ends.
  auto* channel = new core::ServiceControlChannel();
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(
      core::SERVICE_NAME, core::service_control_handler, channel);
  if (handle == nullptr) {
    const Error failure = Error::os(::GetLastError()).context("IO error in winapi call");
    log::info(service_log_target, "Service failed to run: {}", failure);
    // A service main that returns without a status report leaves the dispatcher waiting for
    // ever; end the process instead, as a failed run.
    end_process(1);
  }
  if (auto running = core::report_service_running(handle); !running) {
    log::info(service_log_target, "Service failed to run: {}", running.error());
    end_process(1);
  }

  // Single-threaded: every task of the service runs on this thread. Left alive on purpose: the
  // process ends soon after the run, and tasks that still live keep their loop.
  auto* loop = new asio::io_context(1);
  std::shared_ptr<core::async::OneShotSignal> stop = channel->stop;
  bool failed = true;
  core::async::start_root(*loop, core::run_service([stop] { return stop->wait(); }),
                          [&failed, loop](std::exception_ptr escaped, bool run_failed) {
                            failed = run_failed;
                            if (escaped) {
                              log::warn(service_log_target, "Service run failed: {}",
                                        core::async::exception_text(escaped));
                              failed = true;
                            }
                            // The run is over even while tasks live: the loop ends here.
                            loop->stop();
                          });
  loop->run();

  const int code = failed ? 1 : 0;
  service_exit_code.store(code);
  if (auto stopped = core::report_service_stopped(handle, static_cast<DWORD>(code)); !stopped) {
    log::info(service_log_target, "Service failed to run: {}", stopped.error());
    end_process(code);
  }
  if (failed) end_process(1);
}

// One worker per logical processor; the main thread is one of them.
int run_standalone_mode() {
  unsigned workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  asio::io_context* loop = nullptr;
  try {
    loop = new asio::io_context(static_cast<int>(workers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", Error::msg(e.what()).report().c_str());
    return 1;
  }
  // The workers come before the run: a run that could not have them has not begun anything.
  auto threads = core::async::LoopThreads::start(*loop, workers - 1);
  if (!threads) {
    std::fprintf(stderr, "Error: %s\n", threads.error().report().c_str());
    return 1;
  }
  std::optional<result<void>> outcome;
  core::async::start_root(*loop, core::run_standalone(),
                          [&outcome, loop](std::exception_ptr escaped, result<void> run) {
                            if (escaped) {
                              outcome.emplace(Error::msg(core::async::exception_text(escaped)));
                            } else {
                              outcome.emplace(std::move(run));
                            }
                            loop->stop();
                          });
  loop->run();
  threads->stop_and_join();

  if (!outcome || !*outcome) {
    const Error failure = outcome ? outcome->error() : Error::msg("standalone run ended early");
    std::fprintf(stderr, "Error: %s\n", failure.report().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int wmain() {
  // Any DLL loaded later (by Windows on our behalf too) comes from the system directory, never
  // from the program's own, which for a staged copy its user can write.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  log::set_colour(core::log_colour_for(_wgetenv(L"NO_COLOR")));

  SERVICE_TABLE_ENTRYW dispatch_table[] = {
      {const_cast<wchar_t*>(core::SERVICE_NAME), service_main},
      {nullptr, nullptr},
  };
  if (::StartServiceCtrlDispatcherW(dispatch_table)) end_process(service_exit_code.load());

  log::info(service_log_target, "Not running as a service, starting in standalone mode.");
  end_process(run_standalone_mode());
}
