# One test program per line (see orvi_test in cmake/testing.cmake).
orvi_test(core_error_test tests/core/error_test.cpp PORTABLE)
orvi_test(core_debug_format_test tests/core/debug_format_test.cpp PORTABLE)
orvi_test(core_log_test tests/core/log_test.cpp PORTABLE)
orvi_test(core_platform_wide_test tests/core/platform/wide_test.cpp)
orvi_test(core_async_mutex_test tests/core/async/mutex_test.cpp PORTABLE)
orvi_test(core_async_signal_test tests/core/async/signal_test.cpp PORTABLE)
orvi_test(core_async_task_test tests/core/async/task_test.cpp PORTABLE)
orvi_test(core_async_blocking_test tests/core/async/blocking_test.cpp PORTABLE)
