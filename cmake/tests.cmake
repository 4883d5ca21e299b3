# One test program per line (see orvi_test in cmake/testing.cmake).
orvi_test(core_error_test tests/core/error_test.cpp PORTABLE)
orvi_test(core_debug_format_test tests/core/debug_format_test.cpp PORTABLE)
orvi_test(core_log_test tests/core/log_test.cpp PORTABLE)
orvi_test(core_platform_wide_test tests/core/platform/wide_test.cpp)
