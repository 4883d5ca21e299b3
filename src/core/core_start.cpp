/*
 * Starts a core under the manager. start_core refuses to run before start-up reconciliation, stops
 * any core that still holds a pid or a lease, takes the execution lock, then runs
 * launch_and_confirm, which spawns the core, secures its pipe, records it and hands it to a
 * watchdog. When confirmation fails and termination fails as well, keep_unterminated_core stores
 * the core in the manager as live with Fatal health, so a later stop can still end it.
 * commit_and_start_core materializes the prepared runtime, starts under one manager guard and,
 * after a failure, stops under a second guard before persisting a stopped desired state.
 */
#include "core/core_start.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_spawn.hpp"
#include "core/core_stop.hpp"
#include "core/desired.hpp"
#include "core/execution_lock.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/process.hpp"
#include "core/records_json.hpp"
#include "core/runtime.hpp"
#include "core/runtime_generation/staging.hpp"
#include "core/watchdog.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;

namespace {

// A core that could be neither confirmed nor terminated stays in the manager, recorded as live,
// so that the next stop (or a later start-up reconciliation) can still end it.
asio::awaitable<void> keep_unterminated_core(CoreManager& manager, TrackedCore core,
                                             std::optional<std::uint32_t> pid,
                                             const TolmConfig& config, bool record) {
  const std::uint64_t started_at = unix_now_secs();
  // A missing pid is stored as 0, which start_core reads as no running core, so such a kept core
  // also loses its lease there.
  manager.core_pid->store(pid.value_or(0));
  {
    auto running = co_await manager.running_config.lock();
    *running = config;
  }
  {
    auto instant = co_await manager.core_start_instant->lock();
    *instant = std::chrono::steady_clock::now();
  }
  manager.core_started_at->store(started_at);
  // Only the failed-secure path records; the failed-record path passes false because recording has
  // just failed.
  if (record) {
    auto recorded = co_await record_core_runtime(pid, config, "after failed initial cleanup");
    if (!recorded) {
      log::warn(manager_log_target, "Failed to record unconfirmed core cleanup: {:#}",
                recorded.error());
    }
  }
  {
    auto tracked = co_await manager.tracked_core->lock();
    *tracked = std::move(core);
  }
  // Fatal health marks a core that is kept but was never confirmed.
  set_core_health(ServiceState::Fatal);
}

// Launches the core, confirms its control pipe, records it and hands it to a watchdog that gets
// a share of `lease`.
asio::awaitable<result<void>> launch_and_confirm(CoreManager& manager, const TolmConfig& config,
                                                 const std::optional<std::string>& owner_sid,
                                                 const std::shared_ptr<CoreExecutionLock>& lease) {
  log::info(manager_log_target, "Starting core with config: {}", debug_string(config));
  std::vector<std::string> arguments = core_arguments(config.core_config);
  ORVI_CO_TRY(TrackedCore core, co_await spawn_core(config.core_config.core_path,
                                                    std::move(arguments), config.log_config,
                                                    owner_sid));
  // The pid is read before the core can be moved into the manager or the watchdog; it is nullopt
  // when there is no child.
  const std::optional<std::uint32_t> pid = core.child ? core.child->id() : std::nullopt;

  auto secured = co_await wait_and_secure_core_ipc(config.core_config.core_ipc_path, owner_sid,
                                                   core);
  if (!secured) {
    auto terminated = co_await terminate_tracked_core(core);
    // When termination succeeds, only the original securing error is returned and the manager is
    // left untouched.
    if (terminated) co_return std::move(secured).error();
    co_await keep_unterminated_core(manager, std::move(core), pid, config, true);
    co_return Error::msg(fmt::format(
        "failed to secure core IPC: {:#}; failed to terminate spawned core: {:#}",
        secured.error(), terminated.error()));
  }

  // The runtime record is written only after the pipe's server has been checked and its access
  // list applied.
  auto recorded = co_await record_core_runtime(pid, config, "after start");
  if (!recorded) {
    auto terminated = co_await terminate_tracked_core(core);
    if (terminated) co_return std::move(recorded).error();
    co_await keep_unterminated_core(manager, std::move(core), pid, config, false);
    co_return Error::msg(fmt::format("{:#}; failed to terminate unrecorded core: {:#}",
                                     recorded.error(), terminated.error()));
  }

  {
    // Start time, pid and running config are published only after the record succeeded, just
    // before the watchdog takes ownership of the core.
    auto instant = co_await manager.core_start_instant->lock();
    *instant = std::chrono::steady_clock::now();
  }
  manager.core_started_at->store(unix_now_secs());
  manager.core_pid->store(pid.value_or(0));
  {
    auto running = co_await manager.running_config.lock();
    *running = config;
  }
  co_await manager.start_watchdog(std::move(core), config, owner_sid, lease);
  // Health becomes Running only once the watchdog owns the core.
  set_core_health(ServiceState::Running);
  co_return ok();
}

}  // namespace

asio::awaitable<result<void>> CoreManager::start_core(TolmConfig config,
                                                      std::optional<std::string> owner_sid) {
  if (!STARTUP_RECONCILED.load()) {
    co_return Error::msg("core startup reconciliation has not completed");
  }
  set_core_health(ServiceState::Starting);

  // A lease without a process id is what a watchdog that gave up leaves: its core may still be
  // kept in tracked_core, so it is stopped as well.
  bool running = core_pid->load() != 0;
  if (!running) {
    auto stored = co_await execution_lease.lock();
    running = stored->has_value();
  }
  if (running) {
    log::info(manager_log_target, "Core is already running, stopping existing instance");
    // A failed stop ends the start before the execution lock is taken or anything is launched.
    ORVI_CO_CHECK(co_await stop_core());
  }

  // Acquired only after stop_core, which resets the stored lease of the previous core.
  ORVI_CO_TRY(CoreExecutionLock acquired, acquire_core_execution_lock());
  auto lease = std::make_shared<CoreExecutionLock>(std::move(acquired));

  result<void> launched = co_await launch_and_confirm(*this, config, owner_sid, lease);
  // The lease is stored when the launch succeeded or when keep_unterminated_core left a nonzero
  // pid, so a live core keeps the lock held.
  if (launched || core_pid->load() != 0) {
    auto stored = co_await execution_lease.lock();
    *stored = std::move(lease);
  } else {
    // On this path no watchdog received a share, so this drops the last reference to the lock.
    lease.reset();
  }
  co_return launched;
}

asio::awaitable<result<void>> commit_and_start_core(
    const std::optional<runtime_generation::PreparedRuntime>& prepared, AuthenticatedOwner owner) {
  if (!prepared) co_return Error::msg("prepared runtime is unavailable");
  // The configuration is copied because `prepared` is only borrowed and start_core takes its own.
  TolmConfig config = prepared->tolm_config;

  auto committed = co_await runtime_generation::materialize_runtime_generation(*prepared);
  if (!committed) {
    co_return runtime_generation::materialize_context(std::move(committed).error());
  }

  result<void> started = ok();
  {
    // The guard is released at the end of this block; the stop after a failure takes a new one.
    auto manager = co_await CORE_MANAGER()->lock();
    started = co_await manager->start_core(std::move(config), owner.sid);
  }
  if (started) co_return ok();

  result<void> stopped = ok();
  {
    auto manager = co_await CORE_MANAGER()->lock();
    stopped = co_await manager->stop_core();
  }
  // When the stop also fails, the desired state is left as it is and both errors are combined.
  if (!stopped) {
    co_return Error::msg(
        fmt::format("{:#}; failed to confirm termination of the rejected core: {:#}",
                    started.error(), stopped.error()));
  }
  // The core is gone either way; a desired state that could not be written only means the next
  // start-up tries (and fails) once more.
  (void)co_await desired::persist_stopped_desired_state(owner.owner_key);
  co_return std::move(started).error();
}

}  // namespace tolm_quarn_service_ipc::core
