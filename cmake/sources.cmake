# Library sources that make no Windows call: both builds compile them.
set(ORVI_PORTABLE_SOURCES
  src/core/error.cpp
  src/core/debug_format.cpp
  src/core/log.cpp
  src/core/async/mutex.cpp
  src/core/async/signal.cpp
  src/core/async/blocking.cpp
  src/core/core_log.cpp
  src/core/output_lines.cpp
  src/core/local_time.cpp
  src/core/rotating_log_names.cpp
)

# Library sources of the Windows build only.
set(ORVI_WINDOWS_SOURCES
  src/core/platform/wide.cpp
  src/core/platform/local_time.cpp
  src/core/rotating_log.cpp
  src/core/core_log_file.cpp
  src/core/core_output.cpp
)
