// The watchdog of the running core: one task per core that waits for the core's exit or for the
// shutdown signal of a stop. An exit is reported and answered with a restart of the same
// configuration, after a backoff that grows with the attempts, until too many entries fall within
// the restart window; a stop ends the core and the task. The watchdog never takes CORE_MANAGER():
// it works on its own shares of the manager's shared cells.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/signal.hpp"
#include "core/error.hpp"
#include "core/execution_lock.hpp"
#include "core/manager.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

using RestartInstant = std::chrono::steady_clock::time_point;

// The wait before restart attempt `attempt` (counted from 0): none for the first, then 2^(n-1)
// seconds with the exponent capped at 5, never more than `max_backoff`: 0, 1, 2, 4, 8, 16, 30, 30 s
// with a 30 s cap.
std::chrono::milliseconds restart_backoff(std::uint32_t attempt,
                                          std::chrono::milliseconds max_backoff);

// Drops from `times` every instant aged `window` or more at `now`; an instant later than `now`
// has age zero.
void prune_restart_times(std::vector<RestartInstant>& times, RestartInstant now,
                         std::chrono::nanoseconds window);

// The entries of one watchdog's restart window (one per observed exit and one per failed restart
// attempt) and its attempt counter, which numbers the attempts and sets the backoff.
struct RestartHistory {
  std::vector<RestartInstant> times;
  std::uint32_t attempt = 0;

  // An exit of the core: prunes the window; an emptied window starts the counter anew.
  void exit_observed(RestartInstant now, std::chrono::nanoseconds window);
  // A failed attempt: counts it and prunes the window without resetting the counter.
  void attempt_failed(RestartInstant now, std::chrono::nanoseconds window);
  void attempt_succeeded() { ++attempt; }
};

// Logs the exit of the core (ERROR) and gives the reason text, "Abnormal exit (code: Some(1))";
// the code is shown as a signed 32-bit number.
std::string report_core_exit(std::uint32_t code, std::chrono::nanoseconds uptime);

// Whole seconds since 1970-01-01 UTC of a FILETIME; 0 for an earlier one.
std::uint64_t unix_secs_from_filetime(std::uint64_t filetime);
// The current time in whole Unix seconds, from the precise system time.
std::uint64_t unix_now_secs();

// The watchdog's shares of the manager's cells.
struct WatchdogCells {
  decltype(CoreManager::tracked_core) tracked_core;
  decltype(CoreManager::core_start_instant) core_start_instant;
  decltype(CoreManager::last_core_exit_reason) last_core_exit_reason;
  decltype(CoreManager::core_pid) core_pid;
  decltype(CoreManager::core_started_at) core_started_at;
  decltype(CoreManager::restart_count) restart_count;
  decltype(CoreManager::last_recovery_at) last_recovery_at;

  static WatchdogCells of(const CoreManager& manager);
};

// The watchdog's body. Ends successfully after a shutdown whose termination succeeded, and after
// giving up (CORE_HEALTH then reads Fatal); ends with an error only when it left a core it could
// not terminate in tracked_core. Holds its share of the execution lease until it ends.
boost::asio::awaitable<result<void>> watch_core(TrackedCore core, TolmConfig config,
                                                std::optional<std::string> owner_sid,
                                                RestartPolicy policy,
                                                std::shared_ptr<CoreExecutionLock> lease,
                                                WatchdogCells cells,
                                                std::shared_ptr<async::OneShotSignal> shutdown);

namespace detail {
// CoreManager::start_watchdog with the restart policy as a parameter (tests use shorter ones).
boost::asio::awaitable<void> start_watchdog(CoreManager& manager, TrackedCore core,
                                            TolmConfig config,
                                            std::optional<std::string> owner_sid,
                                            std::shared_ptr<CoreExecutionLock> lease,
                                            RestartPolicy policy);
}  // namespace detail

}  // namespace tolm_quarn_service_ipc::core
