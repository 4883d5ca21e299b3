/*
 * Switches the active owner through these steps: stop the running core, record the previous owner
 * as stopped, clear the active owner, start the new owner's core and commit its state. The
 * sequence runs as a spawned task that owns the StartContext and its lock guard.
 * switch_active_owner joins that task and takes the context back. Each failed step becomes
 * OwnerSwitchFailed with the step's text and its cause. After the commit, a requested macOS proxy
 * is passed to unsupported_macos_proxy.
 */
#include "core/server/owner_switch.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/core_start.hpp"
#include "core/desired.hpp"
#include "core/manager.hpp"
#include "core/proxy.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

asio::awaitable<result<void>> stop_previous_owner(std::optional<ActiveOwnerState> previous) {
  result<void> stopped = ok();
  {
    // The manager lock covers only the core stop and is released before the desired-state files
    // are written.
    auto manager = co_await CORE_MANAGER()->lock();
    stopped = co_await manager->stop_core();
  }
  if (!stopped) co_return std::move(stopped).error();

  // With no previous owner, only the clearing of the active owner remains.
  if (previous) {
    auto persisted = co_await desired::persist_stopped_desired_state(previous->owner_key);
    if (!persisted) {
      co_return std::move(persisted).error().context(
          "failed to persist the previous owner stopped state");
    }
  }
  auto cleared = co_await desired::clear_active_owner();
  if (!cleared) {
    co_return std::move(cleared).error().context("failed to clear the previous active owner");
  }
  co_return ok();
}

namespace {

Error switch_failure(std::string_view what, const Error& cause) {
  return Error::service(ServiceErrorCode::OwnerSwitchFailed, fmt::format("{}: {:#}", what, cause));
}

asio::awaitable<result<ActiveOwnerState>> stop_start_and_commit(StartContext& context) {
  if (auto stopped = co_await stop_previous_owner(context.previous_owner); !stopped) {
    co_return switch_failure("Failed to stop the previous owner core", stopped.error());
  }
  // The new core starts only after the previous one has stopped and its state was recorded.
  // commit_owner runs only after a successful start.
  if (auto started = co_await commit_and_start_core(context.prepared, context.owner); !started) {
    co_return switch_failure("Failed to start owner core", started.error());
  }
  auto committed = co_await commit_owner(context);
  if (!committed) co_return switch_failure("Failed to commit owner state", committed.error());
  co_return committed;
}

// What the switch task hands back: the context (with the guard) and the outcome.
struct SwitchRun {
  StartContext context;
  result<ActiveOwnerState> committed;
};

asio::awaitable<SwitchRun> run_switch(StartContext context) {
  result<ActiveOwnerState> committed = co_await stop_start_and_commit(context);
  // The context is handed back whatever the outcome, so the caller regains the guard on success
  // and on failure.
  co_return SwitchRun{std::move(context), std::move(committed)};
}

}  // namespace

asio::awaitable<result<SwitchOutcome>> switch_active_owner(StartContext& context) {
  const auto executor = co_await asio::this_coro::executor;
  // The context is moved into the task; until it is restored, the caller's reference holds
  // moved-from state.
  auto task = async::spawn_task(executor, run_switch(std::move(context)));
  async::Joined<SwitchRun> joined = co_await task.join();
  // A task that did not complete or gave no value returns "owner switch …" and leaves the caller's
  // context moved-from.
  if (!joined.completed() || !joined.value) {
    // The context went with the task, and with it the lock.
    co_return Error::msg(fmt::format("owner switch {}", joined.error_text()));
  }
  context = std::move(joined.value->context);
  // Once the task has ended, the context is restored before the commit result is checked, even
  // when the commit failed.
  if (!joined.value->committed) co_return std::move(joined.value->committed).error();
  ActiveOwnerState committed = std::move(*joined.value->committed);

  // The proxy is handled only after the commit, so a failed apply returns its error while the new
  // owner stays committed.
  if (context.request.macos_proxy) {
    auto applied = co_await unsupported_macos_proxy(*context.request.macos_proxy);
    if (!applied) co_return owner_proxy_apply_error(applied.error());
    co_return SwitchOutcome{std::move(committed), ProxyApplied{}};
  }
  co_return SwitchOutcome{std::move(committed), ProxyNotRequested{}};
}

}  // namespace tolm_quarn_service_ipc::core::server
