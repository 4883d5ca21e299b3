/*
 * Runs one task per core that races the core's exit against a shutdown signal. On an exit it logs
 * the code, clears the shared pid, start times and runtime record, then loops through backoff,
 * spawn, IPC securing and record steps until a restarted core runs, the restart window holds too
 * many entries, or shutdown arrives. RestartHistory drives both the backoff (its attempt counter)
 * and the give-up point (the size of its pruned times). The task reaches the manager's state only
 * through the cell handles from WatchdogCells::of, and a core it cannot terminate is moved into
 * tracked_core before the task ends with an error. start_watchdog spawns the task first and only
 * then stores its shutdown sender and task handle in the manager.
 */
#include "core/watchdog.hpp"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/core_spawn.hpp"
#include "core/core_stop.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01 UTC; this is the tick count at 1970-01-01 UTC.
constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ull;

std::string debug_exit_code(std::uint32_t code) {
  // The cast makes large codes read as negative, so 0xFFFFFFFF prints as "Some(-1)".
  return fmt::format("Some({})", static_cast<std::int32_t>(code));
}

// The exit code of the watched core, or none when the shutdown signal came first.
asio::awaitable<std::optional<result<std::uint32_t>>> exit_or_shutdown(
    platform::AsyncChild& child, async::OneShotSignal& shutdown) {
  // An already-set signal returns at once, so a stop that came before the wait never starts either
  // branch.
  if (shutdown.is_set()) co_return std::nullopt;
  auto exit_branch = [&child]() -> asio::awaitable<std::optional<result<std::uint32_t>>> {
    co_return co_await child.wait();
  };
  // order[0] is the index of the branch that ended first: 0 for the exit, 1 for the shutdown. A
  // branch's exception arrives as an exception_ptr and is rethrown below rather than dropped.
  const auto executor = co_await asio::this_coro::executor;
  // Whichever ends first decides; the other is cancelled, and the group returns once both ended.
  auto [order, exit_error, exit_code, shutdown_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, exit_branch(), asio::deferred),
          asio::co_spawn(executor, shutdown.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // When shutdown wins, the cancelled exit branch's result is discarded.
  if (order[0] == 1) {
    if (shutdown_error) std::rethrow_exception(shutdown_error);
    co_return std::nullopt;
  }
  // The exit branch ended first, so exit_code holds its result, and a none from this function only
  // ever means shutdown.
  if (exit_error) std::rethrow_exception(exit_error);
  co_return std::move(exit_code);
}

// True when the shutdown signal came before `backoff` had passed.
asio::awaitable<bool> shutdown_during(std::chrono::milliseconds backoff,
                                      async::OneShotSignal& shutdown) {
  // Same shortcut as in exit_or_shutdown: a set signal needs no timer.
  if (shutdown.is_set()) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, backoff);
  auto [order, timer_error, shutdown_error] =
      co_await asio::experimental::make_parallel_group(
          timer.async_wait(asio::deferred),
          asio::co_spawn(executor, shutdown.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A timer that ends first yields false even if its wait failed, so the caller goes on to
  // restart.
  if (order[0] == 1) {
    if (shutdown_error) std::rethrow_exception(shutdown_error);
    co_return true;
  }
  co_return false;
}

// A restarted core that could not be ended after a failed step: its id and times are noted, as
// for a running core, since the process may still run.
asio::awaitable<void> note_unended_core(WatchdogCells& cells, std::optional<std::uint32_t> pid) {
  // A missing pid is stored as 0, the value the other steps store when no core runs.
  cells.core_pid->store(pid.value_or(0));
  {
    auto instant = co_await cells.core_start_instant->lock();
    *instant = std::chrono::steady_clock::now();
  }
  cells.core_started_at->store(unix_now_secs());
}

}  // namespace

std::chrono::milliseconds restart_backoff(std::uint32_t attempt,
                                          std::chrono::milliseconds max_backoff) {
  // Example with a 30 s cap: attempt 3 gives exponent 2, so 4 s; attempt 10 caps the exponent at
  // 5, giving 32 s, which max_backoff cuts to 30 s. Capping the exponent also keeps the shift well
  // inside 32 bits.
  if (attempt == 0) return 0ms;
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt - 1, 5);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1u << exponent), max_backoff);
}

void prune_restart_times(std::vector<RestartInstant>& times, RestartInstant now,
                         std::chrono::nanoseconds window) {
  std::erase_if(times, [&](RestartInstant instant) {
    // An instant later than now counts as age zero instead of a negative age; with a 60 s window
    // an entry exactly 60 s old is dropped.
    const auto age = now > instant ? now - instant : RestartInstant::duration::zero();
    return age >= window;
  });
}

void RestartHistory::exit_observed(RestartInstant now, std::chrono::nanoseconds window) {
  prune_restart_times(times, now, window);
  // The counter restarts only when every earlier entry has aged out, so a core that ran longer
  // than the window restarts with no backoff. The exit itself is pushed after the check so it
  // counts in the window.
  if (times.empty()) attempt = 0;
  times.push_back(now);
}

void RestartHistory::attempt_failed(RestartInstant now, std::chrono::nanoseconds window) {
  // Counting before the push means the next attempt gets the next, longer backoff.
  ++attempt;
  prune_restart_times(times, now, window);
  times.push_back(now);
}

std::string report_core_exit(std::uint32_t code, std::chrono::nanoseconds uptime) {
  const char* diagnosis = code == 0 ? "Normal exit" : "Abnormal exit";
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(uptime);
  // Whole seconds plus the leftover nanoseconds: an uptime of 90.25 s becomes 90 + 0.25 and logs
  // as "90.2s" or "90.3s" by rounding.
  const double seconds = static_cast<double>(whole.count()) +
                         static_cast<double>((uptime - whole).count()) / 1e9;
  log::error(manager_log_target, "Core exited unexpectedly - code: {}, diagnosis: {}, uptime: {:.1f}s",
             debug_exit_code(code), diagnosis, seconds);
  // The returned text becomes last_core_exit_reason in watch_core.
  return fmt::format("{} (code: {})", diagnosis, debug_exit_code(code));
}

std::uint64_t unix_secs_from_filetime(std::uint64_t filetime) {
  // Times before 1970 give 0 instead of wrapping the unsigned subtraction.
  if (filetime < filetime_unix_epoch) return 0;
  return (filetime - filetime_unix_epoch) / 10'000'000;
}

std::uint64_t unix_now_secs() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // Joins the two 32-bit halves of the FILETIME into one tick count.
  return unix_secs_from_filetime((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

WatchdogCells WatchdogCells::of(const CoreManager& manager) {
  // Copies the manager's cell handles; the task keeps these copies rather than a reference to the
  // manager.
  return WatchdogCells{manager.tracked_core,   manager.core_start_instant,
                       manager.last_core_exit_reason, manager.core_pid,
                       manager.core_started_at, manager.restart_count,
                       manager.last_recovery_at};
}

asio::awaitable<result<void>> watch_core(TrackedCore core, TolmConfig config,
                                         std::optional<std::string> owner_sid,
                                         RestartPolicy policy,
                                         std::shared_ptr<CoreExecutionLock> lease,
                                         WatchdogCells cells,
                                         std::shared_ptr<async::OneShotSignal> shutdown) {
  // The share of the execution lease lives in this frame and goes when the task ends.
  static_cast<void>(lease);
  // Optional so an exit can drop the core and a successful restart can put the new one in; it is
  // empty between those two points.
  std::optional<TrackedCore> watched(std::move(core));
  RestartHistory history;
  bool gave_up = false;
  const auto count_failed_attempt = [&] {
    history.attempt_failed(std::chrono::steady_clock::now(), policy.restart_window);
  };

  for (bool running = true; running;) {
    std::optional<result<std::uint32_t>> exited;
    // A tracked core without a child is handled like a failed wait, which ends the watchdog with
    // gave_up set.
    if (watched->child) {
      exited = co_await exit_or_shutdown(*watched->child, *shutdown);
    } else {
      exited.emplace(Error::msg("core process is unavailable"));
    }

    if (!exited) {
      log::info(manager_log_target, "Core watchdog received shutdown signal");
      auto terminated = co_await terminate_tracked_core(*watched);
      if (!terminated) {
        {
          // The core that could not be terminated is moved into the manager's tracked_core instead
          // of being destroyed with this frame, and health then reads Fatal.
          auto slot = co_await cells.tracked_core->lock();
          *slot = std::move(*watched);
        }
        watched.reset();
        set_core_health(ServiceState::Fatal);
        co_return std::move(terminated).context("failed to terminate core during watchdog shutdown");
      }
      watched.reset();
      break;
    }
    // A failed wait leaves watched set; the end section resets it.
    if (!*exited) {
      log::warn(manager_log_target, "Failed to wait for core process: {}", exited->error());
      gave_up = true;
      break;
    }

    // Exit.
    const std::uint32_t code = **exited;
    std::chrono::nanoseconds uptime{0};
    {
      auto instant = co_await cells.core_start_instant->lock();
      const auto now = std::chrono::steady_clock::now();
      // Uptime stays zero when no start instant is set or the clock has not moved past it.
      if (*instant && now > **instant) uptime = now - **instant;
    }
    auto reason = report_core_exit(code, uptime);
    {
      auto last = co_await cells.last_core_exit_reason->lock();
      *last = std::move(reason);
    }
    set_core_health(ServiceState::RecoveringCore);
    // The last lines of a crashed core usually tell why: read them, within the bound, before the
    // core goes.
    co_await finish_exited_core_output(std::exchange(watched->output_pumps, {}));
    {
      // Moving the child into a block-local object destroys it at the closing brace, after the
      // pumps were drained and watched was reset.
      std::optional<platform::AsyncChild> child = std::move(watched->child);
      watched->child.reset();
      watched.reset();
    }
    cells.core_pid->store(0);
    cells.core_started_at->store(0);
    // The exited core's record goes before any restart, so a failed restart leaves no stale
    // record.
    co_await remove_core_runtime_record();
    history.exit_observed(std::chrono::steady_clock::now(), policy.restart_window);

    // Limit and Restart, until a restarted core runs or the watchdog ends.
    for (;;) {
      // Checked before every attempt, failed ones included: with max_restarts of 5, a sixth entry
      // inside the window gives up.
      if (history.times.size() > policy.max_restarts) {
        log::error(manager_log_target, "Core restarted {} times in {}s, giving up",
                   history.times.size(), policy.restart_window.count());
        gave_up = true;
        running = false;
        break;
      }
      // After a fresh window the attempt is 0, so the backoff is 0 ms and the timer is skipped
      // entirely.
      const auto backoff = restart_backoff(history.attempt, policy.max_backoff);
      log::info(manager_log_target, "Restart attempt #{} after {}ms backoff", history.attempt + 1,
                backoff.count());
      // Shutdown during the backoff ends the loop without gave_up, so health is not set to Fatal.
      if (backoff > 0ms && co_await shutdown_during(backoff, *shutdown)) {
        running = false;
        break;
      }

      auto spawned = co_await spawn_core(config.core_config.core_path,
                                         core_arguments(config.core_config), config.log_config,
                                         owner_sid);
      if (!spawned) {
        log::error(manager_log_target, "Failed to restart core: {}", spawned.error());
        // A failed spawn adds an entry and loops back to the limit check.
        count_failed_attempt();
        continue;
      }
      TrackedCore fresh = std::move(*spawned);
      // The pid is taken before fresh is moved away by the later steps.
      const std::optional<std::uint32_t> pid = fresh.child ? fresh.child->id() : std::nullopt;

      auto secured =
          co_await wait_and_secure_core_ipc(config.core_config.core_ipc_path, owner_sid, fresh);
      if (!secured) {
        log::error(manager_log_target, "Failed to secure restarted core IPC: {:#}",
                   secured.error());
        auto terminated = co_await terminate_tracked_core(fresh);
        // Only a confirmed termination lets the failure count as an ordinary failed attempt.
        if (terminated) {
          count_failed_attempt();
          continue;
        }
        // Unconfirmed core.
        log::error(manager_log_target, "Failed to terminate core after IPC hardening failure: {:#}",
                   terminated.error());
        // The process may still run, so its pid and times are published and its record written
        // before the task ends.
        co_await note_unended_core(cells, pid);
        const auto recorded = co_await record_core_runtime(pid, config, "after failed restart cleanup");
        // Only a warning: the task already ends with the termination error.
        if (!recorded) {
          log::warn(manager_log_target, "Failed to record unconfirmed restarted core cleanup: {:#}",
                    recorded.error());
        }
        {
          auto slot = co_await cells.tracked_core->lock();
          *slot = std::move(fresh);
        }
        set_core_health(ServiceState::Fatal);
        co_return std::move(terminated).context(
            "failed to terminate restarted core after IPC hardening failure");
      }

      auto recorded = co_await record_core_runtime(pid, config, "after restart");
      if (!recorded) {
        log::error(manager_log_target, "Failed to commit restarted core runtime: {:#}",
                   recorded.error());
        auto terminated = co_await terminate_tracked_core(fresh);
        // A commit failure whose core was terminated gives up rather than retrying.
        if (terminated) {
          gave_up = true;
          running = false;
          break;
        }
        // Unrecorded core.
        co_await note_unended_core(cells, pid);
        {
          auto slot = co_await cells.tracked_core->lock();
          *slot = std::move(fresh);
        }
        set_core_health(ServiceState::Fatal);
        // The error carries both the record failure and the termination failure.
        co_return Error::msg(fmt::format("{:#}; failed to terminate unrecorded restarted core: {:#}",
                                         recorded.error(), terminated.error()));
      }

      // Success.
      cells.core_pid->store(pid.value_or(0));
      {
        auto instant = co_await cells.core_start_instant->lock();
        *instant = std::chrono::steady_clock::now();
      }
      const std::uint64_t now_secs = unix_now_secs();
      cells.core_started_at->store(now_secs);
      // restart_count counts successful restarts only; failed attempts change only the local
      // history.
      cells.restart_count->fetch_add(1);
      cells.last_recovery_at->store(now_secs);
      // The log shows the attempt count after this increment, and a later exit within the window
      // gets a longer backoff.
      history.attempt_succeeded();
      log::info(manager_log_target, "Core restarted successfully (attempt #{})", history.attempt);
      set_core_health(ServiceState::Running);
      // Leaves the restart loop; the outer loop then waits on the new core.
      watched.emplace(std::move(fresh));
      break;
    }
  }

  // End.
  watched.reset();  // held only after a failed wait: its destructor ends the process
  // Runs however the loop ended (shutdown, giving up, failed wait): pid, start instant, start time
  // and record are all cleared.
  cells.core_pid->store(0);
  {
    auto instant = co_await cells.core_start_instant->lock();
    instant->reset();
  }
  cells.core_started_at->store(0);
  co_await remove_core_runtime_record();
  // Only giving up sets Fatal; after a shutdown the health is left as it was.
  if (gave_up) set_core_health(ServiceState::Fatal);
  co_return ok();
}

asio::awaitable<void> detail::start_watchdog(CoreManager& manager, TrackedCore core,
                                             TolmConfig config,
                                             std::optional<std::string> owner_sid,
                                             std::shared_ptr<CoreExecutionLock> lease,
                                             RestartPolicy policy) {
  // The task and the manager's sender share this signal.
  auto signal = std::make_shared<async::OneShotSignal>();
  // The task starts on the current executor before the sender and handle are stored, each under
  // its own lock and in this order.
  auto task = async::spawn_task(
      co_await asio::this_coro::executor,
      watch_core(std::move(core), std::move(config), std::move(owner_sid), policy,
                 std::move(lease), WatchdogCells::of(manager), signal));
  {
    auto sender = co_await manager.watchdog_shutdown.lock();
    *sender = ShutdownSender(std::move(signal));
  }
  {
    auto handle = co_await manager.watchdog_task.lock();
    *handle = std::move(task);
  }
}

asio::awaitable<void> CoreManager::start_watchdog(TrackedCore core, TolmConfig config,
                                                  std::optional<std::string> owner_sid,
                                                  std::shared_ptr<CoreExecutionLock> lease) {
  // Uses the default RestartPolicy.
  co_await detail::start_watchdog(*this, std::move(core), std::move(config), std::move(owner_sid),
                                  std::move(lease), RestartPolicy{});
}

}  // namespace tolm_quarn_service_ipc::core
