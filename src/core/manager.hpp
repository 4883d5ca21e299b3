// What the service knows about the running core, in one process-wide object, CoreManager, behind
// the asynchronous mutex CORE_MANAGER(); beside it the core side's health cell CORE_HEALTH, the
// start gate STARTUP_RECONCILED and the restart limits handed to each watchdog.
//
// Every start, stop, staging and status inspection of the core runs while its caller holds
// CORE_MANAGER(), one step at a time. The watchdog of the running core never takes it: it holds
// its own shares of the manager's shared cells (the fields held through std::shared_ptr below)
// and reports exits and restarts through them. Readers may therefore see a restart half applied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/async/signal.hpp"
#include "core/async/task.hpp"
#include "core/error.hpp"
#include "core/execution_lock.hpp"
#include "core/platform/async_child.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view manager_log_target = "tolm_quarn_service_ipc::core::manager";

// The health of one side of the service; stored in its cell as this number.
enum class ServiceState : std::uint8_t {
  Starting = 0,
  Running = 1,
  RecoveringCore = 2,
  RecoveringIpc = 3,  // the pipe side only
  Fatal = 4,
};

// A cell's byte as a state: any byte of 5 or more reads as Starting.
ServiceState service_state_from_byte(std::uint8_t byte);

// CORE_HEALTH: the core side's state, Running when the process starts. Read and written without
// any lock; use core_health() and set_core_health() rather than the byte.
inline constinit std::atomic<std::uint8_t> CORE_HEALTH{
    static_cast<std::uint8_t>(ServiceState::Running)};

ServiceState core_health();
void set_core_health(ServiceState state);

// IPC_HEALTH: the pipe side's state, Starting when the process starts. Only the pipe supervisor
// writes it; GET /status reads it. No lock, like CORE_HEALTH.
inline constinit std::atomic<std::uint8_t> IPC_HEALTH{
    static_cast<std::uint8_t>(ServiceState::Starting)};

ServiceState ipc_health();
void set_ipc_health(ServiceState state);

// STARTUP_RECONCILED: false until start-up reconciliation has finished; no core is started while
// it is false, so a reconciliation that never finishes blocks core starts for the process's life.
inline constinit std::atomic<bool> STARTUP_RECONCILED{false};

// The restart limits handed to every watchdog; fixed.
struct RestartPolicy {
  std::chrono::seconds restart_window{600};
  std::chrono::seconds max_backoff{30};
  std::uint32_t max_restarts = 10;
};

// A launched core process. Owned by the manager, a start or a watchdog; moved between them.
//
// Dropping one that still holds its child ends the process in the background, on the executor
// its child runs on (drop_tracked_core, core/core_stop.hpp), so it must not outlive that event
// loop. Move-only: a moved-from record does nothing when it goes.
struct TrackedCore {
  // Absent once a termination has taken it out.
  std::optional<platform::AsyncChild> child;
  // The two output readers: standard output first, then standard error. Empty once they have
  // been taken out to be awaited or aborted.
  std::vector<async::TaskHandle<void>> output_pumps;

  TrackedCore() = default;
  TrackedCore(TrackedCore&& other) noexcept;
  TrackedCore& operator=(TrackedCore&& other) noexcept;
  TrackedCore(const TrackedCore&) = delete;
  TrackedCore& operator=(const TrackedCore&) = delete;
  ~TrackedCore();

 private:
  bool moved_from_ = false;
};

// The sending end of the watchdog's shutdown channel. Sending, or dropping the sender unsent,
// sets the signal that the watchdog waits on; both mean "stop". Move-only.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<async::OneShotSignal> signal)
      : signal_(std::move(signal)) {}
  ShutdownSender(ShutdownSender&& other) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
      send();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { send(); }

  // Sets the signal; later calls do nothing. Never fails, even when the watchdog has ended.
  void send() {
    if (signal_) std::exchange(signal_, nullptr)->set();
  }

 private:
  std::shared_ptr<async::OneShotSignal> signal_;
};

// What GET /status shows of the core; 0 in a cell reads as none.
struct CoreStatusSnapshot {
  std::optional<std::uint32_t> core_pid;
  std::optional<std::uint64_t> core_started_at;
  std::optional<std::string> last_core_exit_reason;
  std::uint32_t restart_count = 0;
  std::optional<std::uint64_t> last_recovery_at;

  friend bool operator==(const CoreStatusSnapshot&, const CoreStatusSnapshot&) = default;
};

// The core supervisor's state. Reached only under CORE_MANAGER(); the shared cells also by the
// running core's watchdog. Each inner mutex is taken alone and released at once.
struct CoreManager {
  template <class T>
  using Shared = std::shared_ptr<T>;
  template <class T>
  using Locked = async::Mutexed<T>;

  // Process id of the running core; 0 means none.
  Shared<std::atomic<std::uint32_t>> core_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
  // When the running core was started or last restarted; gives the uptime of an exiting core.
  Shared<Locked<std::optional<std::chrono::steady_clock::time_point>>> core_start_instant =
      std::make_shared<Locked<std::optional<std::chrono::steady_clock::time_point>>>();
  // The same moment in whole Unix seconds; 0 means none.
  Shared<std::atomic<std::uint64_t>> core_started_at =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The reason of the last unexpected exit. This and the next two describe the whole life of the
  // service process: nothing resets them.
  Shared<Locked<std::optional<std::string>>> last_core_exit_reason =
      std::make_shared<Locked<std::optional<std::string>>>();
  // Successful restarts by watchdogs.
  Shared<std::atomic<std::uint32_t>> restart_count =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // Unix seconds of the last successful restart; 0 means none.
  Shared<std::atomic<std::uint64_t>> last_recovery_at =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // A launched core whose termination failed, kept so that the next stop retries it.
  Shared<Locked<std::optional<TrackedCore>>> tracked_core =
      std::make_shared<Locked<std::optional<TrackedCore>>>();

  // The configuration of the running core.
  Locked<std::optional<TolmConfig>> running_config;
  // Tells the running watchdog to stop.
  Locked<std::optional<ShutdownSender>> watchdog_shutdown;
  // The watchdog task; its error means a core it could not terminate waits in tracked_core.
  Locked<std::optional<async::TaskHandle<result<void>>>> watchdog_task;
  // The manager's share of the machine-wide core execution lock.
  Locked<std::optional<std::shared_ptr<CoreExecutionLock>>> execution_lease;

  // Starts `config` for the owner with `owner_sid` (core/core_start.cpp): refused until start-up
  // reconciliation has finished; stops a core that still runs (or a lease a watchdog left), takes
  // the core execution lock, launches the core, secures its control pipe, records it and puts it
  // under a watchdog, then CORE_HEALTH reads Running. A failure releases the lock, except when a
  // launched core could be neither confirmed nor terminated: that core is kept in tracked_core
  // with the lease and CORE_HEALTH reads Fatal. The caller holds CORE_MANAGER() for the whole call.
  boost::asio::awaitable<result<void>> start_core(TolmConfig config,
                                                  std::optional<std::string> owner_sid);

  // The running core's process id and its configuration. No configuration is given while no
  // process id is recorded, even when one is still stored (after a watchdog gave up).
  boost::asio::awaitable<std::pair<std::uint32_t, std::optional<TolmConfig>>>
  running_core_config();

  // The status cells, read one after another without a common lock.
  boost::asio::awaitable<CoreStatusSnapshot> core_status_snapshot();

  // Ends the supervision of the core (core/core_stop.cpp): stops the watchdog, retries the
  // termination of a core kept in tracked_core, resets the live fields, removes the runtime
  // record, drops the manager's execution lease and sets CORE_HEALTH to Running. On failure the
  // live fields stay, and a core that could not be terminated is back in tracked_core for the
  // next stop. The caller holds CORE_MANAGER() for the whole call.
  boost::asio::awaitable<result<void>> stop_core();

  // Puts `core` under a new watchdog (core/watchdog.cpp) with the fixed restart policy, and
  // stores its shutdown sender and task handle (older ones are dropped).
  boost::asio::awaitable<void> start_watchdog(TrackedCore core, TolmConfig config,
                                              std::optional<std::string> owner_sid,
                                              std::shared_ptr<CoreExecutionLock> lease);
};

using CoreManagerCell = async::Mutexed<CoreManager>;

// A fresh manager (every counter 0, every optional empty, a new cell for each shared field)
// behind its mutex.
std::shared_ptr<CoreManagerCell> init_core_manager();

// CORE_MANAGER: the process-wide manager, built by init_core_manager on first use; lives until
// the process ends.
const std::shared_ptr<CoreManagerCell>& CORE_MANAGER();

}  // namespace tolm_quarn_service_ipc::core
