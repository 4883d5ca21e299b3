# Library sources that make no Windows call: both builds compile them.
set(ORVI_PORTABLE_SOURCES
  src/core/format_library.cpp
  src/core/error.cpp
  src/core/debug_format.cpp
  src/core/log.cpp
  src/core/process.cpp
  src/core/proxy.cpp
  src/core/url.cpp
  src/core/json.cpp
  src/core/records_json.cpp
  src/core/async/mutex.cpp
  src/core/async/signal.cpp
  src/core/async/blocking.cpp
  src/core/core_log.cpp
  src/core/output_lines.cpp
  src/core/local_time.cpp
  src/core/rotating_log_names.cpp
  src/core/runtime_generation/path_components.cpp
  src/core/runtime_generation/destinations.cpp
  src/core/exit_status.cpp
  src/core/handshake.cpp
  src/core/runtime_generation/manifest.cpp
  src/core/runtime_generation/asset_plan.cpp
  src/core/async/semaphore.cpp
  src/core/server/error.cpp
  src/core/server/http.cpp
  src/core/server/http_codec.cpp
  src/core/server/envelope.cpp
  src/core/server/router.cpp
  src/core/server/protocol.cpp
  # Small and free of Asio: compiled alone, so that the batches of the others stay as they were.
  src/core/hex_text.cpp
  src/core/large_buffers.cpp
  # The pipe server's handler run and phase deadlines: compiled alone, for the same reason.
  src/core/server/handler_run.cpp
)
set_source_files_properties(src/core/hex_text.cpp src/core/large_buffers.cpp
                            src/core/server/handler_run.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# Library sources of the Windows build only.
# The file-security seam's implementations are not here: see cmake/programs.cmake.
set(ORVI_WINDOWS_SOURCES
  src/core/platform/wide.cpp
  src/core/execution_lock.cpp
  src/management/digest.cpp
  src/management/owner_key.cpp
  src/management/session_token.cpp
  src/core/platform/child_process.cpp
  src/core/process_windows.cpp
  src/core/platform/security.cpp
  src/core/platform/files.cpp
  src/core/paths/private_service.cpp
  src/core/paths/trusted_path.cpp
  src/core/paths/service_paths.cpp
  src/core/atomic_replace.cpp
  src/core/platform/local_time.cpp
  src/core/rotating_log.cpp
  src/core/core_log_file.cpp
  src/core/core_output.cpp
  src/core/runtime_generation/canonical_file.cpp
  src/core/owner_auth.cpp
  src/core/runtime_generation/assets.cpp
  src/core/platform/async_child.cpp
  src/core/manager.cpp
  src/core/core_spawn.cpp
  src/core/installation.cpp
  src/core/platform/tree_removal.cpp
  src/core/legacy_cleanup.cpp
  src/core/runtime_generation/stale_sweep.cpp
  src/core/runtime_generation/readback.cpp
  src/core/runtime.cpp
  src/core/reconcile.cpp
  src/core/core_stop.cpp
  src/core/watchdog.cpp
  src/core/desired.cpp
  src/core/core_start.cpp
  src/core/restore.cpp
  src/core/platform/captured_program.cpp
  src/management/service_manager.cpp
  src/management/installed_directories.cpp
  src/management/publishing.cpp
  src/management/firewall.cpp
  src/management/core_installation.cpp
  src/client/pipe_client.cpp
  src/client/server_account.cpp
  src/core/owner.cpp
  src/management/service_client.cpp
  src/management/readiness.cpp
  src/management/verification.cpp
  src/core/stale_owners.cpp
  src/core/server/config.cpp
  src/core/server/pipe_server.cpp
  src/core/server/owner_request.cpp
  src/core/server/routes.cpp
  src/core/server/installation_routes.cpp
  src/core/server/status_route.cpp
  src/core/server/log_routes.cpp
  src/core/runtime_generation/staging.cpp
  src/core/runtime_generation/lifecycle.cpp
  src/core/runtime_generation/manifest_windows.cpp
  src/core/server/supervisor.cpp
  src/core/server/lifecycle.cpp
  src/core/service_host.cpp
  src/core/service_run.cpp
  # Uninstaller.
  src/management/firewall_cleanup.cpp
  src/management/uninstaller.cpp
  # Installer entry: options, service registration, preparation mode.
  src/management/installer_options.cpp
  src/management/service_registration.cpp
  src/management/preparation.cpp
  src/management/installer_entry.cpp
  src/core/server/start_road.cpp
  # PUT /writer, PUT /system-proxy, PUT /tolm/stage-runtime, GET /tolm/runtime-file.
  src/core/server/session_routes.cpp
  # Start road II: owner switch, start and stop routes.
  src/core/server/owner_switch.cpp
  src/core/server/tolm_routes.cpp
  # CNG from the system directory alone.
  src/core/platform/cng.cpp
  src/core/platform/client_path_waits.cpp
)
