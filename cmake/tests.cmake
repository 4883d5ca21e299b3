# One test program per line (see orvi_test in cmake/testing.cmake).
orvi_test(core_error_test tests/core/error_test.cpp PORTABLE)
orvi_test(core_debug_format_test tests/core/debug_format_test.cpp PORTABLE)
orvi_test(core_log_test tests/core/log_test.cpp PORTABLE)
orvi_test(core_platform_wide_test tests/core/platform/wide_test.cpp)
orvi_test(core_json_test tests/core/json_test.cpp PORTABLE)
orvi_test(core_records_json_test tests/core/records_json_test.cpp PORTABLE)

# Test-only programs (see orvi_support_program in cmake/testing.cmake).
orvi_support_program(record-probe tests/support/record_probe.cpp)
orvi_probe_test(record_probe_check tests/support/record-probe-check record-probe)
