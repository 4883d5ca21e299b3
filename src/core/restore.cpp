#include "core/restore.hpp"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/core_log_file.hpp"
#include "core/desired.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using desired::desired_log_target;
using platform::path_text;

namespace {

// Whether the legacy file is there. Opened with no access at all, so that a file another process
// holds (sharing violation) or one that cannot be read (1920) still counts as present.
result<bool> legacy_state_present(const fs::path& legacy) {
  auto opened = platform::open_existing(legacy.native(), 0, platform::SHARE_ALL,
                                        FILE_FLAG_BACKUP_SEMANTICS);
  if (opened) return true;
  if (platform::is_not_found(opened.error())) return false;
  const auto code = opened.error().os_code();
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_CANT_ACCESS_FILE) return true;
  return std::move(opened).error().context(
      fmt::format("failed to inspect legacy state {}", path_text(legacy)));
}

// Gives the backup path when the file was moved, none when there was none to move.
result<std::optional<fs::path>> back_up_legacy_state(const fs::path& legacy) {
  ORVI_TRY(const bool present, legacy_state_present(legacy));
  if (!present) return std::optional<fs::path>();
  fs::path backup = legacy;
  backup.replace_extension(L".json.legacy.bak");
  ORVI_CHECK(platform::move_replacing(legacy.native(), backup.native())
                 .with_context([&] {
                   return fmt::format("failed to back up legacy state {} to {}",
                                      path_text(legacy), path_text(backup));
                 }));
  return std::optional<fs::path>(std::move(backup));
}

// The desired state that older versions kept in the root is never used again; it is moved aside
// once so that nothing mistakes it for current state. Never fails the restore.
asio::awaitable<void> back_up_legacy_desired_state() {
  auto service_paths = paths::resolve_service_paths();
  if (!service_paths) {
    log::warn(desired_log_target, "Could not locate legacy desired state for backup: {}",
              service_paths.error());
    co_return;
  }
  fs::path legacy = service_paths->legacy_desired_state_file;
  auto work = [legacy] { return back_up_legacy_state(legacy); };
  auto moved = co_await async::run_blocking(std::move(work));
  if (!moved) {
    log::warn(desired_log_target, "Failed to back up legacy desired-state {}: {}",
              path_text(legacy), moved.error());
  } else if (*moved) {
    log::info(desired_log_target, "Backed up legacy desired-state {} -> {}", path_text(legacy),
              path_text(**moved));
  }
}

}  // namespace

bool is_unlaunchable_core_error(const Error& error) {
  for (const ErrorLink& link : error.links()) {
    if (!link.service) continue;
    const auto code = link.service->code;
    if (code == ServiceErrorCode::InvalidInstallLocation ||
        code == ServiceErrorCode::InvalidRuntimeAsset) {
      return true;
    }
  }
  return false;
}

asio::awaitable<result<void>> restore_core_from_desired_state() {
  co_await back_up_legacy_desired_state();

  ORVI_CO_TRY(std::optional<ActiveOwnerState> active, co_await desired::load_active_owner());
  if (!active) {
    log::info(desired_log_target, "No active owner to restore");
    co_return ok();
  }

  // Read without OWNER_STATE_LOCK: nothing else runs yet that could write it.
  ORVI_CO_TRY(DesiredState state, co_await desired::load_owner_desired_state(active->owner_key));

  if (state.last_writer_config) {
    auto configured = configure_core_log_writer(*state.last_writer_config);
    if (!configured) {
      log::warn(desired_log_target, "Failed to restore writer config: {}", configured.error());
    }
  }
  if (!state.core_should_be_running) {
    log::info(desired_log_target, "Desired state does not require core restore");
    co_return ok();
  }
  if (!state.last_tolm_config) {
    log::warn(desired_log_target, "Desired state requests core restore but has no TolmConfig");
    co_return ok();
  }
  log::info(desired_log_target, "Restoring core from desired state generation {}",
            state.generation);

  std::optional<std::string> owner_sid;
  if (const auto* windows = std::get_if<WindowsIdentity>(&active->identity)) {
    owner_sid = windows->sid;
  }

  auto manager = co_await CORE_MANAGER()->lock();
  result<void> started = co_await manager->start_core(*state.last_tolm_config, owner_sid);
  if (started) co_return ok();

  if (is_unlaunchable_core_error(started.error())) {
    log::warn(desired_log_target,
              "Persisted core path cannot be launched (missing, moved, or no longer in a location "
              "this build trusts); clearing desired core-run state to stop retrying: {:#}",
              started.error());
    // Under CORE_MANAGER, then OWNER_STATE_LOCK: the order every path keeps.
    auto cleared = co_await desired::persist_stopped_desired_state(active->owner_key);
    if (!cleared) {
      log::warn(desired_log_target,
                "Failed to clear stale desired state after not-found core path: {:#}",
                cleared.error());
    }
    set_core_health(ServiceState::Running);
    co_return ok();
  }
  set_core_health(ServiceState::Fatal);
  co_return std::move(started).error();
}

}  // namespace tolm_quarn_service_ipc::core
