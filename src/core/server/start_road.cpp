/*
 * Carries one start request through preparation, commit and rollback, with every step reading and
 * writing the same StartContext. prepare_start_runtime resolves the approved core, secures the
 * owner directory, records the owner identity, creates a private logs directory, and leaves the
 * prepared runtime generation in context.prepared. commit_owner persists the running desired
 * state, commits the active owner, and hands the prepared runtime to a background stale sweep. Any
 * failure in the commit goes through rollback_owner_start, which stops the core and then clears
 * the owner's state. File work runs on the blocking pool through off_loop, which turns a thrown
 * exception into an ordinary error.
 */
#include "core/server/start_road.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/debug_format.hpp"
#include "core/desired.hpp"
#include "core/installation.hpp"
#include "core/manager.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/runtime_generation/staging.hpp"
#include "core/runtime_generation/stale_sweep.hpp"
#include "core/sddl.hpp"
#include "management/owner_key.hpp"
#include "management/session_token.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

namespace {

// Every preparation failure that this file builds itself carries the InvalidRuntimeAsset service
// code, which lets prepare_start_runtime tell these failures apart from pool failures.
Error invalid(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

// Runs `work` (giving a result) on the blocking pool; a pool that cannot take it is a failure
// of the step like any other.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_loop(F work) {
  // Only std::exception is caught; the error below must convert to the work's result type.
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
  }
  co_return Error::msg("background task failed");
}

// `logs` in the owner's directory, created with its parents and made private.
result<void> create_log_directory(const std::filesystem::path& logs) {
  // The whole chain is created first, so that securing it afterwards has an existing directory to
  // work on.
  if (auto created = runtime_generation::create_directory_chain(logs); !created) {
    return invalid(fmt::format("failed to create owner log directory: {}", created.error()));
  }
  constexpr paths::PrivateDirectoryOptions options{.migrate_owner = true, .reclaim_empty = true};
  if (auto secured = paths::ensure_private_service_directory(logs, PRIVATE_DIRECTORY_SDDL, options);
      !secured) {
    return invalid(fmt::format("failed to secure owner directory {}: {:#}",
                               debug_quote(platform::path_text(logs)), secured.error()));
  }
  return ok();
}

}  // namespace

OwnerIdentity owner_identity(const AuthenticatedOwner& owner) {
  return WindowsIdentity{owner.sid};
}

asio::awaitable<result<void>> prepare_start_runtime(StartContext& context) {
  const OwnerIdentity identity = owner_identity(context.owner);
  const RuntimeBundle& bundle = context.request.runtime;

  // The path is captured by copy, so the pool task holds no reference into the context.
  auto resolve = [core_path = bundle.core_path] { return resolve_approved_core(core_path); };
  ORVI_CO_TRY(ApprovedCore approved, co_await off_loop(std::move(resolve)));

  auto secure_owner = [identity] { return paths::ensure_owner_directory(identity); };
  auto owner_directory = co_await off_loop(std::move(secure_owner));
  if (!owner_directory) {
    co_return invalid(
        fmt::format("failed to secure owner state root: {:#}", owner_directory.error()));
  }

  // Unlike the other file steps here, this one is awaited directly rather than sent through
  // off_loop.
  if (auto persisted = co_await desired::persist_owner_identity(*owner_directory, identity);
      !persisted) {
    co_return invalid(fmt::format("failed to persist owner identity: {:#}", persisted.error()));
  }

  const std::filesystem::path logs = *owner_directory / OWNER_LOG_DIRECTORY_NAME;
  auto make_logs = [logs] { return create_log_directory(logs); };
  if (auto made = co_await off_loop(std::move(make_logs)); !made) {
    // An error that carries a service error came from create_log_directory and is passed on
    // unchanged. Any other error is off_loop's generic failure, which is wrapped here.
    if (made.error().find_service_error() != nullptr) co_return std::move(made).error();
    // The pool could not run the work: the directory was not created.
    co_return invalid(fmt::format("failed to create owner log directory: {}", made.error()));
  }

  // Each start begins with the fixed START_* log limits and the approved path, not the path in the
  // request.
  TolmConfig config;
  config.core_config.core_path = platform::path_text(approved.approved_path);
  config.core_config.core_ipc_path = management::core_controller_pipe_name(identity);
  config.log_config =
      WriterConfig{platform::path_text(logs), START_MAX_LOG_SIZE, START_MAX_LOG_FILES};

  ORVI_CO_TRY(runtime_generation::PreparedRuntime prepared,
              co_await runtime_generation::prepare_runtime_generation(
                  context.owner, *owner_directory, bundle, approved, std::move(config)));
  // Set only when every step succeeded; commit_owner checks for it before doing anything.
  context.prepared = std::move(prepared);
  co_return ok();
}

asio::awaitable<result<ActiveOwnerState>> commit_owner(StartContext& context) {
  // With nothing prepared there is nothing to commit, so the start is rolled back at once.
  if (!context.prepared) {
    co_return co_await rollback_owner_start(context,
                                            Error::msg("prepared runtime is unavailable"));
  }
  const AuthenticatedOwner& owner = context.owner;

  // A desired state that cannot be written is only a WARN inside; what fails here is the
  // resolution of the service paths.
  auto desired = co_await desired::persist_running_desired_state(owner.owner_key,
                                                                 context.prepared->tolm_config);
  if (!desired) co_return co_await rollback_owner_start(context, std::move(desired).error());

  ActiveOwnerState active{.owner_key = owner.owner_key,
                          .identity = owner_identity(owner),
                          .app_data_root = platform::path_text(owner.app_data_root),
                          .generation = 0,
                          .session_token_hash = {}};
  auto generation = co_await desired::commit_active_owner(
      active.owner_key, active.identity, active.app_data_root,
      context.request.proposed_session_token);
  if (!generation) co_return co_await rollback_owner_start(context, std::move(generation).error());
  // On success, the owner generation returned by the commit replaces the 0 used above.
  active.generation = *generation;
  // The commit hashed the same token a moment ago; it cannot be refused now.
  auto hash = management::hash_session_token(context.request.proposed_session_token);
  // If hashing fails, session_token_hash stays empty and the commit still succeeds.
  if (hash) active.session_token_hash = std::move(*hash);

  runtime_generation::PreparedRuntime prepared = std::move(*context.prepared);
  // The prepared runtime is moved out and the optional is cleared, so the context no longer holds
  // it once the sweep owns it.
  context.prepared.reset();
  const auto executor = co_await asio::this_coro::executor;
  runtime_generation::spawn_stale_runtime_sweep(executor, std::move(prepared.stale_directories),
                                                std::move(prepared.generation_dir));
  // Set only on full success, after the sweep has been started.
  context.committed = active;
  co_return active;
}

asio::awaitable<Error> rollback_owner_start(StartContext& context, Error commit_error) {
  std::optional<Error> rollback_error;

  result<void> stopped = ok();
  {
    // The lock lives only in this block, so CORE_MANAGER is released before any owner state is
    // touched.
    auto manager = co_await CORE_MANAGER()->lock();
    stopped = co_await manager->stop_core();
  }
  // When the core could not be stopped, neither owner-state step runs.
  if (!stopped) {
    set_core_health(ServiceState::Fatal);
    rollback_error = Error::msg(
        fmt::format("failed to terminate owner core during rollback: {:#}", stopped.error()));
  } else {
    auto desired = co_await desired::persist_stopped_desired_state(context.owner.owner_key);
    // This runs even if the write of the desired state above failed.
    auto cleared = co_await desired::clear_active_owner();
    // Only a double failure marks the core Fatal. A single failure becomes the rollback error on
    // its own.
    if (!desired && !cleared) {
      set_core_health(ServiceState::Fatal);
      rollback_error = Error::msg(
          fmt::format("failed to persist stopped owner state: {:#}; failed to clear active owner: "
                      "{:#}",
                      desired.error(), cleared.error()));
    } else if (!desired) {
      rollback_error = std::move(desired).error();
    } else if (!cleared) {
      rollback_error = std::move(cleared).error();
    }
  }

  if (rollback_error) {
    // Example: the commit error "A" and the rollback error "B" give "A; failed to roll back
    // uncommitted owner core: B".
    co_return Error::msg(fmt::format("{:#}; failed to roll back uncommitted owner core: {:#}",
                                     commit_error, *rollback_error));
  }
  // The prepared runtime is dropped only after a complete rollback; a partial rollback leaves it
  // in the context.
  context.prepared.reset();
  co_return commit_error;
}

}  // namespace tolm_quarn_service_ipc::core::server
