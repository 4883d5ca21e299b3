/*
 * Uninstalls the service under the repair gate. The registration is stopped if needed, deleted,
 * and waited on until the manager no longer knows it. The installed executable and its publishing
 * backup are then removed, the active owner repaired and core firewall rules cleaned up. A busy
 * gate ends the run without changes and with its own exit code, while any error is printed and
 * yields 1. The same entry point also serves stale-owner maintenance when the arguments ask for
 * it.
 */
#include "management/uninstaller.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/platform/files.hpp"
#include "core/stale_owners.hpp"
#include "management/console_lines.hpp"
#include "management/firewall_cleanup.hpp"
#include "management/installed_directories.hpp"
#include "management/publishing.hpp"
#include "management/service_manager.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::quoted_path;

namespace {

constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(100);

result<void> wait_until_stopped(SC_HANDLE service, unsigned readings) {
  // Readings count from 1, so N readings mean at most N queries and N-1 sleeps; 0 behaves like 1.
  for (unsigned reading = 1;; ++reading) {
    ORVI_TRY(const ServiceStatus status, query_service_status(service));
    if (status.state == ServiceRunState::Stopped) return ok();
    if (reading >= readings) return Error::msg("timed out waiting for service to stop");
    std::this_thread::sleep_for(LOOK_INTERVAL);
  }
}

// The manager keeps a deleted service openable while any handle to it is open, this process's
// own included: the caller closes its handle before this wait.
result<void> wait_until_forgotten(SC_HANDLE manager, std::wstring_view name, unsigned opens) {
  for (unsigned open = 1;; ++open) {
    auto service = open_service(manager, name, SERVICE_QUERY_STATUS);
    if (!service) {
      if (service.error().os_code() == ERROR_SERVICE_DOES_NOT_EXIST) return ok();
      return std::move(service).error();
    }
    // The handle is closed at once so that this process's own open does not keep the deleted
    // service alive.
    service->reset();
    if (open >= opens) return Error::msg("timed out waiting for service deletion");
    std::this_thread::sleep_for(LOOK_INTERVAL);
  }
}

result<void> remove_service_binary(const fs::path& target) {
  // The target's own attributes: a link there is removed as itself.
  if (::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) return ok();
  if (auto removed = platform::remove_file(target.native()); !removed) {
    return Error::msg(fmt::format("Failed to remove service binary {}: {}", quoted_path(target),
                                  removed.error().message()));
  }
  return ok();
}

enum class Outcome { Uninstalled, GateBusy };

result<Outcome> uninstall(const UninstallSite& site) {
  ORVI_TRY(const RepairGate gate,
           acquire_repair_gate_at(InstallSite{site.paths.root, site.service_name}));
  // A gate held by another run is not an error: the outcome is reported separately, with its own
  // exit code.
  if (!gate.acquired()) return Outcome::GateBusy;
  // Only connect rights are asked of the manager; the deletion rights are asked of the service
  // handle itself.
  ORVI_TRY(const auto manager, connect_service_manager(SC_MANAGER_CONNECT));
  // The registration goes first so that the service is stopped before its executable is removed.
  ORVI_CHECK(remove_service_registration(manager.get(), site));

  ORVI_TRY(const fs::path bin, ensure_service_directory_at(site.paths.root,
                                                           core::paths::BIN_DIRECTORY_NAME));
  const fs::path target = bin / SERVICE_BINARY_FILE_NAME;
  ORVI_CHECK(remove_service_binary(target));
  // The backup that publishing may leave; whatever happens to it does not matter.
  (void)::DeleteFileW(old_path_of(target).c_str());

  ORVI_CHECK(core::repair_active_owner_and_report_at(site.paths, stderr));
  cleanup_core_firewall_rules_at(site.paths);
  write_console_line(stdout,
                     "Service uninstalled successfully. Resource cleanup warnings can be ignored.\n");
  return Outcome::Uninstalled;
}

int report_failure(const Error& error) {
  write_console_line(stderr, fmt::format("Error: {}\n", error.report()));
  return 1;
}

}  // namespace

result<void> remove_service_registration(SC_HANDLE manager, const UninstallSite& site) {
  {
    // Requests exactly the rights that the stop, status and delete steps below need.
    auto opened = open_service(manager, site.service_name,
                               DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!opened) {
      // A missing registration counts as already removed, which lets the rest of the uninstall
      // proceed.
      if (opened.error().os_code() == ERROR_SERVICE_DOES_NOT_EXIST) return ok();
      return std::move(opened).error();
    }
    const core::platform::unique_schandle service = std::move(*opened);
    ORVI_TRY(const ServiceStatus status, query_service_status(service.get()));
    // A running, pending or paused service is asked to stop; a stopped one goes straight to
    // deletion.
    if (status.state != ServiceRunState::Stopped) {
      if (auto stopped = stop_service(service.get());
          !stopped && stopped.error().os_code() != ERROR_SERVICE_NOT_ACTIVE) {
        return std::move(stopped).error();
      }
      ORVI_CHECK(wait_until_stopped(service.get(), site.stop_readings));
    }
    ORVI_CHECK(delete_service(service.get()));
  }
  // Runs after the block has closed the service handle; otherwise every open would keep finding
  // the service until deletion_opens ran out.
  return wait_until_forgotten(manager, site.service_name, site.deletion_opens);
}

int uninstall_at(const UninstallSite& site) {
  auto outcome = uninstall(site);
  if (!outcome) return report_failure(outcome.error());
  // Exit codes: 0 on success, GATE_BUSY_EXIT_CODE when another repair holds the gate, and 1 for
  // any error.
  if (*outcome == Outcome::GateBusy) {
    write_console_line(stderr, "Service repair is already in progress\n");
    return GATE_BUSY_EXIT_CODE;
  }
  return 0;
}

int uninstaller_main(int argc, wchar_t** argv) {
  if (core::wants_stale_owner_maintenance(argc, argv)) {
    return core::run_stale_owner_maintenance(stdout, stderr);
  }
  auto paths = core::paths::resolve_service_paths();
  if (!paths) return report_failure(paths.error());
  return uninstall_at(UninstallSite{std::move(*paths), std::wstring(core::paths::SERVICE_NAME)});
}

}  // namespace tolm_quarn_service_ipc::management
