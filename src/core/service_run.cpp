/*
 * Runs the start-up sequence of both modes over a RunSteps bundle. The owner lock comes first,
 * then reconciliation and restoration, whose failures are only logged so that the pipe server
 * still comes up. Supervision follows and lasts until shutdown, then the core log is flushed and
 * the lock released. Service mode reduces the outcome to a failed flag, while standalone mode
 * hands lock and supervision errors back. The lock is kept in an optional so it can be released
 * explicitly, after the flush.
 */
#include "core/service_run.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <windows.h>

#include "core/core_log_file.hpp"
#include "core/log.hpp"
#include "core/reconcile.hpp"
#include "core/restore.hpp"
#include "core/server/lifecycle.hpp"
#include "core/service_host.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;

// A failed acquisition counts as a failed run (true). Finding another owner running ends the run
// with false and leaves that owner undisturbed.
asio::awaitable<bool> run_service_with(server::ShutdownWait shutdown, RunSteps steps) {
  auto acquired = co_await steps.acquire_owner_lock();
  if (!acquired) {
    log::warn(service_log_target, "Failed to acquire service owner lock: {}", acquired.error());
    co_return true;
  }
  if (std::holds_alternative<AnotherOwnerRunning>(*acquired)) co_return false;
  std::optional<ServiceOwnerLock> lock(std::get<ServiceOwnerLock>(std::move(*acquired)));

  if (auto reconciled = co_await steps.reconcile_startup(); !reconciled) {
    log::warn(service_log_target,
              "Service startup reconciliation failed; core starts remain blocked while IPC is "
              "available: {}",
              reconciled.error());
  }
  if (auto restored = co_await steps.restore_core(); !restored) {
    log::warn(service_log_target,
              "Desired state restoration failed; keeping IPC available for GUI recovery: {:#}",
              restored.error());
  }
  // The flush runs whether or not supervision succeeded, and always before the lock is released.
  auto supervised = co_await steps.supervise(std::move(shutdown));
  (void)steps.flush_core_log();  // a failed flush is not reported
  if (!supervised) log::warn(service_log_target, "IPC supervisor failed: {}", supervised.error());
  lock.reset();  // the release: PID file deleted, release logged, lock file closed
  // True exactly when supervision returned an error; reconciliation and restoration failures never
  // make the run fail.
  co_return !supervised;
}

// Unlike service mode, a failed acquisition is returned as the run's error, while another owner
// running gives ok.
asio::awaitable<result<void>> run_standalone_with(server::ShutdownWait shutdown, RunSteps steps) {
  log::info(service_log_target, "Orvi Tools Service - Standalone Mode");
  log::info(service_log_target, "Current process PID: {}", ::GetCurrentProcessId());
  auto acquired = co_await steps.acquire_owner_lock();
  if (!acquired) co_return std::move(acquired).error();
  if (std::holds_alternative<AnotherOwnerRunning>(*acquired)) co_return ok();
  std::optional<ServiceOwnerLock> lock(std::get<ServiceOwnerLock>(std::move(*acquired)));

  if (auto reconciled = co_await steps.reconcile_startup(); !reconciled) {
    log::warn(service_log_target,
              "Service startup reconciliation failed; core starts remain blocked while IPC is "
              "available: {:#}",
              reconciled.error());
  }
  if (auto restored = co_await steps.restore_core(); !restored) {
    log::warn(service_log_target,
              "Failed to restore desired core state on startup; core will not be auto-started. "
              "Keeping the IPC server up so the GUI can reconnect and recover: {:#}",
              restored.error());
  }
  auto supervised = co_await steps.supervise(std::move(shutdown));
  (void)steps.flush_core_log();
  // The lock is released before the error is returned, just as on the success path, so the run
  // never ends holding it.
  if (!supervised) {
    lock.reset();
    co_return std::move(supervised).error();
  }
  log::info(service_log_target, "Service shutdown complete.");
  lock.reset();
  co_return ok();
}

RunSteps service_run_steps() {
  RunSteps steps;
  steps.acquire_owner_lock = [] { return acquire_service_owner_lock(); };
  steps.reconcile_startup = [] { return reconcile_startup(); };
  steps.restore_core = [] { return restore_core_from_desired_state(); };
  steps.supervise = [](server::ShutdownWait shutdown) {
    return server::supervise_ipc_server(std::move(shutdown));
  };
  // Without a writer there is nothing to flush.
  steps.flush_core_log = [] { return flush_core_log_writer(); };
  return steps;
}

asio::awaitable<bool> run_service(server::ShutdownWait shutdown) {
  return run_service_with(std::move(shutdown), service_run_steps());
}

asio::awaitable<result<void>> run_standalone() {
  // The wait is a lambda, so each call reaches the process's single console signal, and the first
  // call installs the console listeners.
  return run_standalone_with([]() { return console_shutdown_signal().wait(); },
                             service_run_steps());
}

}  // namespace tolm_quarn_service_ipc::core
