// The run sequences of the two modes: take the service owner lock, clean up after an earlier run,
// restore the core that the active owner wants, supervise the pipe server until the shutdown
// signal, flush the core log file and release the lock. The modes differ in their log texts and
// in how a failure ends the run.
//
// The internal form takes the steps, so that tests can drive failures at each of them.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/owner.hpp"
#include "core/server/supervisor.hpp"

namespace tolm_quarn_service_ipc::core {

struct RunSteps {
  std::function<boost::asio::awaitable<result<OwnerLockAcquisition>>()> acquire_owner_lock;
  std::function<boost::asio::awaitable<result<void>>()> reconcile_startup;
  std::function<boost::asio::awaitable<result<void>>()> restore_core;
  std::function<boost::asio::awaitable<result<void>>(server::ShutdownWait)> supervise;
  std::function<result<void>()> flush_core_log;
};

// Service mode; gives true when the run failed.
boost::asio::awaitable<bool> run_service_with(server::ShutdownWait shutdown, RunSteps steps);

// Standalone mode; gives the run's error, unlogged, for the program to report.
boost::asio::awaitable<result<void>> run_standalone_with(server::ShutdownWait shutdown,
                                                         RunSteps steps);

// The service's own steps: acquire_service_owner_lock, reconcile_startup,
// restore_core_from_desired_state, supervise_ipc_server and flush_core_log_writer.
RunSteps service_run_steps();

// The run sequences of the program: service mode ended by `shutdown` (the control channel's
// stop request), standalone mode by console_shutdown_signal().
boost::asio::awaitable<bool> run_service(server::ShutdownWait shutdown);
boost::asio::awaitable<result<void>> run_standalone();

}  // namespace tolm_quarn_service_ipc::core
