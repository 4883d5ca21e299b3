/*
 * Ends core processes and clears the manager's core state. An unmoved TrackedCore that is
 * destroyed or overwritten goes to drop_tracked_core, which aborts its readers and hands the child
 * to a detached kill_leftover_core task. terminate_tracked_core instead kills the child in place
 * and waits for its exit. stop_core signals and joins the watchdog, terminates any core left in
 * tracked_core, then resets the pid, start times, running config, runtime record and execution
 * lease, in that order.
 */
#include "core/core_stop.hpp"

#include <windows.h>

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/core_log.hpp"
#include "core/debug_format.hpp"
#include "core/log.hpp"
#include "core/platform/terminate.hpp"
#include "core/records_json.hpp"
#include "core/runtime.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;

namespace {

std::string debug_pid(const std::optional<std::uint32_t>& pid) {
  return debug_optional(pid, [](std::uint32_t id) { return fmt::format("{}", id); });
}

void abort_pumps(TrackedCore& core) {
  // Exchanging the vector empties output_pumps, so a later abort or drop finds no readers to abort
  // again.
  for (auto& pump : std::exchange(core.output_pumps, {})) pump.abort();
}

// Terminates (unless reaped) and waits for the end of `child`.
asio::awaitable<result<void>> end_child(platform::AsyncChild& child) {
  ORVI_CO_CHECK(terminate_child(child));
  // Waiting confirms that the process has ended and not only that termination was requested.
  const auto waited = co_await child.wait();
  if (!waited) co_return waited.error();
  co_return ok();
}

}  // namespace

// The source's flag is set to true so that its destructor does nothing, while this object takes
// over the source's own flag.
TrackedCore::TrackedCore(TrackedCore&& other) noexcept
    : child(std::move(other.child)),
      output_pumps(std::exchange(other.output_pumps, {})),
      moved_from_(std::exchange(other.moved_from_, true)) {
  // A moved-from optional stays engaged, so it is reset explicitly to leave the source with no
  // child.
  other.child.reset();
}

TrackedCore& TrackedCore::operator=(TrackedCore&& other) noexcept {
  if (this != &other) {
    // The core this object held is dropped, and so killed, before the other core's parts are taken
    // over.
    if (!moved_from_) drop_tracked_core(*this);
    child = std::move(other.child);
    other.child.reset();
    output_pumps = std::exchange(other.output_pumps, {});
    moved_from_ = std::exchange(other.moved_from_, true);
  }
  return *this;
}

TrackedCore::~TrackedCore() {
  if (!moved_from_) drop_tracked_core(*this);
}

result<void> terminate_child(platform::AsyncChild& child, unsigned exit_code) {
  if (!child.id()) return ok();  // reaped: nothing left to end
  if (platform::terminate_child_process(child.native_handle(), exit_code)) return ok();
  const DWORD error = ::GetLastError();
  // Access denied while the process handle is already signalled means the process has already
  // exited, so this counts as success.
  if (error == ERROR_ACCESS_DENIED &&
      ::WaitForSingleObject(child.native_handle(), 0) == WAIT_OBJECT_0) {
    return ok();
  }
  return Error::os(error);
}

asio::awaitable<result<void>> terminate_tracked_core(TrackedCore& core) {
  abort_pumps(core);
  if (!core.child) {
    log::info(manager_log_target, "No running core process found");
    co_return ok();
  }
  const auto pid = core.child->id();
  auto ended = co_await end_child(*core.child);
  if (!ended) co_return std::move(ended).context(fmt::format("failed to kill child {}", debug_pid(pid)));
  // The child is cleared only after it has ended; on failure it stays in `core` so that a caller
  // can retry.
  core.child.reset();
  log::info(manager_log_target, "Successfully killed child ({})", debug_pid(pid));
  co_return ok();
}

void drop_tracked_core(TrackedCore& core) {
  abort_pumps(core);
  if (!core.child) {
    log::info(manager_log_target, "No running core process found");
    return;
  }
  auto executor = core.child->get_executor();
  // The child is moved out so that the spawned task owns it after `core` is gone.
  platform::AsyncChild child = std::move(*core.child);
  core.child.reset();
  // Detached: the handle is dropped, the task runs on.
  async::spawn_task(executor, kill_leftover_core(std::move(child)));
}

asio::awaitable<void> kill_leftover_core(platform::AsyncChild child) {
  const auto pid = child.id();
  const auto ended = co_await end_child(child);
  if (!ended) {
    log::warn(manager_log_target, "Failed to kill child ({}): {}", debug_pid(pid),
              fmt::format("{}", ended.error()));
  } else {
    log::info(manager_log_target, "Successfully killed child ({})", debug_pid(pid));
  }
}

Error watchdog_join_context(const async::JoinStatus& joined) {
  return Error::msg(joined.error_text()).context("watchdog task failed to join");
}

asio::awaitable<result<void>> CoreManager::stop_core() {
  log::info(manager_log_target, "Stopping core");
  clear_core_log();

  {
    auto sender = co_await watchdog_shutdown.lock();
    // The shutdown signal is sent at most once; resetting the sender keeps a later stop from
    // sending again.
    if (*sender) {
      (*sender)->send();
      sender->reset();
    }
  }

  result<void> watchdog_result = ok();
  {
    auto task = co_await watchdog_task.lock();
    if (*task) {
      // The handle stays in its slot until the watchdog has ended: a stop dropped during this
      // wait leaves it for the next stop to await.
      auto joined = co_await (*task)->join();
      task->reset();
      // A join that did not complete is reported as a join failure, and a watchdog that returned
      // an error passes on that error.
      if (!joined.completed()) {
        watchdog_result = watchdog_join_context(joined);
      } else if (!*joined.value) {
        watchdog_result = std::move(joined.value->error());
      } else {
        log::info(manager_log_target, "Watchdog stopped");
      }
    }
  }

  {
    auto slot = co_await tracked_core->lock();
    if (*slot) {
      // The core is taken out of its slot and put back when termination fails, so that the next
      // stop retries it before any state is cleared.
      TrackedCore core = std::move(**slot);
      slot->reset();
      auto terminated = co_await terminate_tracked_core(core);
      if (!terminated) {
        *slot = std::move(core);
        co_return std::move(terminated).context("failed to retry termination of tracked core");
      }
    } else if (!watchdog_result) {
      co_return watchdog_result;
    }
  }

  core_pid->store(0);
  {
    auto instant = co_await core_start_instant->lock();
    instant->reset();
  }
  core_started_at->store(0);
  {
    auto config = co_await running_config.lock();
    if (*config) {
      log::info(manager_log_target, "Clearing running config: {}", debug_string(**config));
      config->reset();
    } else {
      log::info(manager_log_target, "No running config to clear");
    }
  }
  co_await remove_core_runtime_record();
  {
    auto lease = co_await execution_lease.lock();
    // The execution lease is reset after the runtime record is removed, releasing its share of the
    // lock last.
    lease->reset();
  }
  clear_core_log();
  // After a stop the service health is Running, not Fatal, even though no core remains.
  set_core_health(ServiceState::Running);
  co_return ok();
}

}  // namespace tolm_quarn_service_ipc::core
