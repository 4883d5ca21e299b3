# One benchmark program per line (see orvi_bench in cmake/testing.cmake).
orvi_bench(session_request_read_bench bench/session_request_read_bench.cpp PORTABLE)
orvi_bench(start_request_read_bench bench/start_request_read_bench.cpp PORTABLE)
orvi_bench(core_log_bench bench/core_log_bench.cpp)
orvi_bench(core_spawn_bench bench/core_spawn_bench.cpp)
orvi_bench(sha256_file_bench bench/sha256_file_bench.cpp)
orvi_bench(legacy_cleanup_bench bench/legacy_cleanup_bench.cpp)
orvi_bench(install_core_bench bench/install_core_bench.cpp)
orvi_bench(owner_probe_bench bench/owner_probe_bench.cpp)
if(ORVI_WINDOWS)
  add_dependencies(owner_probe_bench owner_lock_holder)
endif()
# The test service program and its registration helper come from the tests (which use gtest).
orvi_bench(installer_pipe_bench bench/installer_pipe_bench.cpp LIBS gmock)
if(ORVI_WINDOWS)
  add_dependencies(installer_pipe_bench orvi-test-service)
endif()
orvi_bench(runtime_copy_bench bench/runtime_copy_bench.cpp)
orvi_bench(runtime_refresh_bench bench/runtime_refresh_bench.cpp)
orvi_bench(pipe_server_bench bench/pipe_server_bench.cpp EMULATED_SECURITY)
orvi_bench(log_snapshot_bench bench/log_snapshot_bench.cpp EMULATED_SECURITY)
# Starts cores through the shipped entry points under Wine, where only the file-security emulation
# lets the owner checks pass.
orvi_bench(core_start_bench bench/core_start_bench.cpp EMULATED_SECURITY)
if(ORVI_WINDOWS)
  add_dependencies(core_start_bench orvi-fake-core)
endif()
orvi_bench(runtime_readback_bench bench/runtime_readback_bench.cpp EMULATED_SECURITY)
orvi_bench(core_restart_bench bench/core_restart_bench.cpp EMULATED_SECURITY LIBS gtest)
if(ORVI_WINDOWS)
  add_dependencies(core_restart_bench orvi-fake-core)
endif()
# The service under the service manager, next to the bare test service; the test build of the
# service and the tests' registration helpers (gtest).
orvi_bench(service_start_bench bench/service_start_bench.cpp EMULATED_SECURITY LIBS gmock)
if(ORVI_WINDOWS)
  add_dependencies(service_start_bench orvi-service-test orvi-test-service)
endif()
# Runs in the end-to-end prefix (scripts/bench creates it), installing the service test build.
orvi_bench(install_phases_bench bench/install_phases_bench.cpp EMULATED_SECURITY LIBS gmock)
if(ORVI_WINDOWS)
  add_dependencies(install_phases_bench orvi-service-test orvi-service-install-test orvi-fake-core
                   orvi-test-service standin_powershell standin_netsh)
endif()
# Runtime-file read-back and stage-runtime through the pipe server, with the fake core running.
orvi_bench(session_routes_bench bench/session_routes_bench.cpp EMULATED_SECURITY)
if(ORVI_WINDOWS)
  add_dependencies(session_routes_bench orvi-fake-core)
endif()
# POST /tolm/start through the pipe server, from idle and over a running core, beside a bare spawn.
orvi_bench(start_route_bench bench/start_route_bench.cpp EMULATED_SECURITY)
if(ORVI_WINDOWS)
  add_dependencies(start_route_bench orvi-fake-core)
endif()
