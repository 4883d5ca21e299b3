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

}  // namespace tolm_quarn_service_ipc::core
