# Library sources that make no Windows call: both builds compile them.
set(ORVI_PORTABLE_SOURCES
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
)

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
  src/core/installation.cpp
)
