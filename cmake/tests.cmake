# One test program per line (see orvi_test in cmake/testing.cmake).
orvi_test(core_error_test tests/core/error_test.cpp PORTABLE)
orvi_test(core_debug_format_test tests/core/debug_format_test.cpp PORTABLE)
orvi_test(core_log_test tests/core/log_test.cpp PORTABLE)
orvi_test(core_hex_text_test tests/core/hex_text_test.cpp PORTABLE)
orvi_test(core_platform_wide_test tests/core/platform/wide_test.cpp)
orvi_test(management_digest_test tests/management/digest_test.cpp)
orvi_test(management_owner_key_test tests/management/owner_key_test.cpp)
orvi_test(management_session_token_test tests/management/session_token_test.cpp)
orvi_support_program(execution_lock_holder tests/support/execution_lock_holder.cpp)
orvi_test(core_execution_lock_test tests/core/execution_lock_test.cpp RESOURCE_LOCK core_processes)
orvi_support_program(process_test_helper tests/support/process_test_helper.cpp)
orvi_standin(taskkill tests/support/standins/taskkill.cpp)
orvi_test(core_process_test tests/core/process_test.cpp PORTABLE)
orvi_test(core_process_windows_test tests/core/process_windows_test.cpp LIBS ntdll DEPENDS process_test_helper standin_taskkill)
orvi_test(core_platform_child_process_test tests/core/platform/child_process_test.cpp DEPENDS process_test_helper)
orvi_test(core_url_test tests/core/url_test.cpp PORTABLE)
orvi_test(core_proxy_test tests/core/proxy_test.cpp PORTABLE)
orvi_test(core_url_fuzz_test tests/core/url_fuzz_test.cpp PORTABLE)
# Compares the URL parser with Node.js's URL class; host build only, since it runs node.
if(NOT ORVI_WINDOWS AND NOT ORVI_SANITIZE_THREAD)
  orvi_test(core_url_oracle_test tests/core/url_oracle_test.cpp PORTABLE)
  target_compile_definitions(core_url_oracle_test PRIVATE
    ORVI_URL_ORACLE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/url-oracle.js")
endif()
orvi_test(core_atomic_replace_test tests/core/atomic_replace_test.cpp)
orvi_test(core_paths_private_service_test tests/core/paths/private_service_test.cpp)
orvi_test(core_paths_trusted_path_test tests/core/paths/trusted_path_test.cpp)
orvi_test(core_platform_file_security_test tests/core/platform/file_security_test.cpp DEPENDS orvi-file-security-probe)
orvi_test(core_platform_file_security_win32_test tests/core/platform/file_security_win32_test.cpp SECURITY win32)
orvi_test(core_platform_client_path_waits_test tests/core/platform/client_path_waits_test.cpp SECURITY win32)
orvi_support_program(orvi-file-security-probe tests/support/file_security_probe.cpp)
orvi_test(core_json_test tests/core/json_test.cpp PORTABLE)
orvi_test(core_records_json_test tests/core/records_json_test.cpp PORTABLE)

# The wrapper that runs every Windows test program (tests/support/wine-run), with a probe program
# and the same without the start marker, which to the wrapper never reaches its main.
if(ORVI_WINDOWS)
  foreach(probe wine_run_probe wine_run_probe_unmarked)
    add_executable(${probe} tests/support/wine_run_probe.cpp)
    target_link_libraries(${probe} PRIVATE orvi_options)
    target_link_options(${probe} PRIVATE -municode)
  endforeach()
  target_link_libraries(wine_run_probe PRIVATE orvi_test_start_marker)
  add_test(NAME wine_run_check COMMAND ${CMAKE_SOURCE_DIR}/tests/support/wine-run-check
           ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:wine_run_probe>
           $<TARGET_FILE:wine_run_probe_unmarked>)
  set_tests_properties(wine_run_check PROPERTIES ENVIRONMENT "${ORVI_TEST_ENVIRONMENT}" TIMEOUT 120)
endif()

# Test-only programs (see orvi_support_program in cmake/testing.cmake).
orvi_portable_program(record-probe tests/support/record_probe.cpp)
orvi_probe_test(record_probe_check tests/support/record-probe-check record-probe)
orvi_test(core_async_mutex_test tests/core/async/mutex_test.cpp PORTABLE THREADED)
orvi_test(core_async_signal_test tests/core/async/signal_test.cpp PORTABLE THREADED)
orvi_test(core_async_task_test tests/core/async/task_test.cpp PORTABLE THREADED)
orvi_test(core_async_blocking_test tests/core/async/blocking_test.cpp PORTABLE THREADED)
orvi_test(core_async_loop_test tests/core/async/loop_test.cpp PORTABLE THREADED)
orvi_test(core_async_asio_thread_type_test tests/core/async/asio_thread_type_test.cpp tests/core/async/asio_first.cpp PORTABLE)
orvi_test(core_output_lines_test tests/core/output_lines_test.cpp PORTABLE)
orvi_test(core_core_log_test tests/core/core_log_test.cpp PORTABLE)
orvi_test(core_rotating_log_names_test tests/core/rotating_log_names_test.cpp PORTABLE)
orvi_test(core_rotating_log_test tests/core/rotating_log_test.cpp)
orvi_test(core_core_log_file_test tests/core/core_log_file_test.cpp)
orvi_test(core_core_output_test tests/core/core_output_test.cpp)
# Local time must differ from UTC (by a half hour) for the core log's time stamps to show it.
if(ORVI_WINDOWS)
  set_property(TEST core_rotating_log_test core_core_log_file_test APPEND PROPERTY ENVIRONMENT TZ=Asia/Kolkata)
endif()
orvi_test(core_paths_service_paths_test tests/core/paths/service_paths_test.cpp)
orvi_test(core_paths_service_root_cell_test tests/core/paths/service_root_cell_test.cpp RESOURCE_LOCK core_processes)
orvi_test(core_runtime_generation_path_components_test tests/core/runtime_generation/path_components_test.cpp PORTABLE)
orvi_test(core_runtime_generation_canonical_file_test tests/core/runtime_generation/canonical_file_test.cpp)
orvi_test(core_runtime_generation_destinations_test tests/core/runtime_generation/destinations_test.cpp PORTABLE)
orvi_test(core_owner_auth_test tests/core/owner_auth_test.cpp)
orvi_test(core_source_identity_json_test tests/core/source_identity_json_test.cpp PORTABLE)
orvi_test(core_runtime_generation_assets_test tests/core/runtime_generation/assets_test.cpp)
orvi_test(core_manager_test tests/core/manager_test.cpp)
orvi_support_program(orvi-fake-core tests/support/fake_core.cpp)
orvi_test(core_core_spawn_test tests/core/core_spawn_test.cpp DEPENDS orvi-fake-core)
orvi_test(core_core_spawn_approved_test tests/core/core_spawn_approved_test.cpp DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
orvi_test(core_installation_records_test tests/core/installation_records_test.cpp PORTABLE)
orvi_test(core_installation_test tests/core/installation_test.cpp)
# Core runtime record and start-up reconciliation.
orvi_test(core_runtime_test tests/core/runtime_test.cpp DEPENDS process_test_helper)
orvi_test(core_reconcile_test tests/core/reconcile_test.cpp DEPENDS process_test_helper orvi-fake-core standin_taskkill)
# Stopping the core, the watchdog and its restarts.
orvi_test(core_core_stop_test tests/core/core_stop_test.cpp DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
orvi_test(core_watchdog_test tests/core/watchdog_test.cpp DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)

# Mends to the platform code: the headers of the built programs.
orvi_test(bin_program_headers_test tests/bin/program_headers_test.cpp
          DEPENDS orvi-service orvi-service-install orvi-service-uninstall)

# Owner state files, and the FILETIME helper they share.
orvi_test(core_platform_local_time_test tests/core/platform/local_time_test.cpp)
orvi_support_program(owner-state-writer tests/support/owner_state_writer.cpp)
orvi_test(core_desired_test tests/core/desired_test.cpp DEPENDS owner-state-writer)

# Installer library: service manager, installed directories, publishing, firewall, cores.
orvi_test(core_exit_status_test tests/core/exit_status_test.cpp PORTABLE)
orvi_standin(netsh tests/support/standins/netsh.cpp)
orvi_support_program(orvi-test-service tests/support/test_service.cpp)
orvi_test(management_service_manager_test tests/management/service_manager_test.cpp DEPENDS orvi-test-service)
orvi_test(management_installed_directories_test tests/management/installed_directories_test.cpp DEPENDS orvi-test-service process_test_helper RESOURCE_LOCK core_processes)
orvi_test(management_publishing_test tests/management/publishing_test.cpp DEPENDS process_test_helper RESOURCE_LOCK core_processes)
orvi_test(management_firewall_test tests/management/firewall_test.cpp DEPENDS standin_netsh)
orvi_test(management_core_installation_test tests/management/core_installation_test.cpp DEPENDS standin_netsh)

# Service owner lock, the pipe client and the handshake.
orvi_test(core_handshake_test tests/core/handshake_test.cpp PORTABLE)
if(ORVI_WINDOWS)
  add_library(orvi_test_pipe_responder STATIC tests/support/pipe_responder.cpp)
  target_link_libraries(orvi_test_pipe_responder PRIVATE orvi_core)
  target_include_directories(orvi_test_pipe_responder PUBLIC ${CMAKE_SOURCE_DIR}/tests)
endif()
orvi_support_program(owner_lock_holder tests/support/owner_lock_holder.cpp)
if(ORVI_WINDOWS)
  target_link_libraries(owner_lock_holder PRIVATE orvi_test_pipe_responder)
endif()
orvi_test(client_pipe_client_test tests/client/pipe_client_test.cpp LIBS orvi_test_pipe_responder)
orvi_test(client_pipe_client_shipped_test tests/client/pipe_client_shipped_test.cpp SECURITY win32 LIBS orvi_test_pipe_responder)
orvi_test(core_owner_test tests/core/owner_test.cpp DEPENDS owner_lock_holder standin_taskkill LIBS orvi_test_pipe_responder)

# Service pipe client, readiness wait, installation verification, stale-owner maintenance.
if(ORVI_WINDOWS)
  target_link_libraries(orvi-test-service PRIVATE orvi_test_pipe_responder)
endif()
orvi_test(management_service_client_test tests/management/service_client_test.cpp DEPENDS orvi-test-service LIBS orvi_test_pipe_responder)
orvi_test(management_readiness_test tests/management/readiness_test.cpp DEPENDS orvi-test-service LIBS orvi_test_pipe_responder)
orvi_test(management_verification_test tests/management/verification_test.cpp)
orvi_test(core_stale_owners_test tests/core/stale_owners_test.cpp)
# Runtime generation files: manifest, refresh plan, staging primitives.
orvi_test(core_runtime_generation_manifest_test tests/core/runtime_generation/manifest_test.cpp PORTABLE)
orvi_test(core_runtime_generation_asset_plan_test tests/core/runtime_generation/asset_plan_test.cpp PORTABLE)
orvi_support_program(runtime_files_looper tests/support/runtime_files_looper.cpp)
orvi_test(core_runtime_generation_staging_test tests/core/runtime_generation/staging_test.cpp DEPENDS runtime_files_looper)

# Tree removal, legacy clean-up, stale-runtime sweep and runtime file read-back.
orvi_test(core_platform_tree_removal_test tests/core/platform/tree_removal_test.cpp)
orvi_test(core_legacy_cleanup_test tests/core/legacy_cleanup_test.cpp)
orvi_test(core_runtime_generation_stale_sweep_test tests/core/runtime_generation/stale_sweep_test.cpp)
orvi_test(core_runtime_generation_readback_test tests/core/runtime_generation/readback_test.cpp)
# Runtime generation lifecycle: preparation, commit, staging in place.
orvi_support_program(runtime-refresh-looper tests/support/runtime_refresh_looper.cpp)
orvi_test(core_runtime_generation_lifecycle_test tests/core/runtime_generation/lifecycle_test.cpp
          DEPENDS runtime-refresh-looper)
# Starting a core and restoring it at start-up.
orvi_test(core_core_start_test tests/core/core_start_test.cpp DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
orvi_test(core_restore_test tests/core/restore_test.cpp DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
# Pipe server, route table and reply envelope.
orvi_test(core_async_semaphore_test tests/core/async/semaphore_test.cpp PORTABLE THREADED)
orvi_test(core_server_envelope_test tests/core/server/envelope_test.cpp PORTABLE)
orvi_test(core_server_http_codec_test tests/core/server/http_codec_test.cpp PORTABLE)
orvi_test(core_server_handler_run_test tests/core/server/handler_run_test.cpp PORTABLE THREADED)
orvi_test(core_server_pipe_server_test tests/core/server/pipe_server_test.cpp)
orvi_test(core_server_pipe_server_load_test tests/core/server/pipe_server_load_test.cpp)
orvi_test(core_server_pipe_server_fuzz_test tests/core/server/pipe_server_fuzz_test.cpp)
# The request reader over a local socket pair: host build only.
if(NOT ORVI_WINDOWS)
  orvi_test(core_server_request_reader_fuzz_test tests/core/server/request_reader_fuzz_test.cpp PORTABLE)
endif()

# Request authentication and the installation, version, status and core-log routes.
orvi_test(core_server_protocol_test tests/core/server/protocol_test.cpp PORTABLE)
orvi_test(core_server_routes_test tests/core/server/routes_test.cpp
          DEPENDS orvi-fake-core execution_lock_holder RESOURCE_LOCK core_processes)
# Pipe server supervision, service entry and run modes.
orvi_test(core_server_supervisor_test tests/core/server/supervisor_test.cpp)
orvi_test(core_service_host_test tests/core/service_host_test.cpp)
orvi_test(core_service_run_test tests/core/service_run_test.cpp)
# pipe-call METHOD PATH [BODY]: a request to the service's pipe by hand (test builds only).
orvi_support_program(pipe-call tests/support/pipe_call.cpp)
# pipe-load-client [ROUNDS] [CLIENTS]: rounds of 128 clients at once against the running service.
orvi_support_program(pipe-load-client tests/support/pipe_load_client.cpp)
# Uninstaller: firewall rules and cores clean-up, the uninstallation's steps, the program.
orvi_test(management_firewall_cleanup_test tests/management/firewall_cleanup_test.cpp DEPENDS standin_netsh process_test_helper)
orvi_test(management_uninstaller_test tests/management/uninstaller_test.cpp
          DEPENDS orvi-test-service standin_netsh process_test_helper RESOURCE_LOCK core_processes)
orvi_test(bin_uninstall_program_test tests/bin/uninstall_program_test.cpp
          DEPENDS orvi-service-uninstall-test orvi-test-service standin_netsh RESOURCE_LOCK core_processes)

# Installer entry: options, service registration and repair, preparation mode.
orvi_test(management_installer_options_test tests/management/installer_options_test.cpp)
orvi_test(management_service_registration_test tests/management/service_registration_test.cpp
          DEPENDS orvi-test-service standin_netsh RESOURCE_LOCK core_processes)
orvi_standin(powershell tests/support/standins/powershell.cpp)
orvi_support_program(recording_installer tests/support/recording_installer.cpp)
orvi_test(management_preparation_test tests/management/preparation_test.cpp
          DEPENDS recording_installer standin_powershell LIBS orvi_test_pipe_responder)
orvi_test(bin_installer_entry_test tests/bin/installer_entry_test.cpp
          DEPENDS orvi-service-install-test RESOURCE_LOCK core_processes)
# orvi_end_to_end_test(NAME SOURCES... [DEPENDS ...]): a test of the installed service in the
# dedicated prefix that scripts/test creates afresh (tests/support/prepare-e2e-prefix); such
# tests run one at a time.
function(orvi_end_to_end_test name)
  orvi_test(${name} ${ARGN} RESOURCE_LOCK end_to_end_prefix)
  if(ORVI_WINDOWS)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-e2e;WINEDEBUG=-all;NO_COLOR=1")
  endif()
endfunction()
orvi_end_to_end_test(bin_installer_end_to_end_test tests/bin/installer_end_to_end_test.cpp
          DEPENDS orvi-service-install-test orvi-service-test orvi-fake-core orvi-test-service
                  standin_powershell standin_netsh)
# PUT /writer, PUT /system-proxy, PUT /tolm/stage-runtime and GET /tolm/runtime-file.
orvi_test(core_server_session_routes_test tests/core/server/session_routes_test.cpp
          DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
# The service program from a console: run modes, answers, restore and shutdown.
orvi_test(bin_service_program_test tests/bin/service_program_test.cpp
          DEPENDS orvi-service-test orvi-fake-core RESOURCE_LOCK core_processes)
# The service program under the test prefix's service manager.
orvi_test(bin_service_manager_test tests/bin/service_manager_test.cpp
          DEPENDS orvi-service-test RESOURCE_LOCK core_processes)
# file-security-seed: seeds a store from a shell (scripts/run).
orvi_support_program(file-security-seed tests/support/file_security_seed.cpp)
# The service's pipe-server stop bound to the core manager (real pipe name).
orvi_test(core_server_service_stop_test tests/core/server/service_stop_test.cpp
          DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
# The start request's preparation, owner commit and rollback.
orvi_test(core_server_start_road_test tests/core/server/start_road_test.cpp
          DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
# Start road II: owner switch, start and stop routes.
orvi_test(core_server_tolm_routes_test tests/core/server/tolm_routes_test.cpp
          DEPENDS orvi-fake-core RESOURCE_LOCK core_processes)
# The uninstaller after the installer's end-to-end installation.
orvi_end_to_end_test(bin_uninstaller_end_to_end_test tests/bin/uninstaller_end_to_end_test.cpp
          DEPENDS orvi-service-uninstall-test orvi-service-install-test orvi-service-test
                  orvi-fake-core orvi-test-service standin_powershell standin_netsh)
