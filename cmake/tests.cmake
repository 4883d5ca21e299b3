# One test program per line (see orvi_test in cmake/testing.cmake).
orvi_test(core_error_test tests/core/error_test.cpp PORTABLE)
orvi_test(core_debug_format_test tests/core/debug_format_test.cpp PORTABLE)
orvi_test(core_log_test tests/core/log_test.cpp PORTABLE)
orvi_test(core_platform_wide_test tests/core/platform/wide_test.cpp)
orvi_test(core_url_test tests/core/url_test.cpp PORTABLE)
orvi_test(core_proxy_test tests/core/proxy_test.cpp PORTABLE)
orvi_test(core_url_fuzz_test tests/core/url_fuzz_test.cpp PORTABLE)
# Compares the URL parser with Node.js's URL class; host build only, since it runs node.
if(NOT ORVI_WINDOWS)
  orvi_test(core_url_oracle_test tests/core/url_oracle_test.cpp PORTABLE)
  target_compile_definitions(core_url_oracle_test PRIVATE
    ORVI_URL_ORACLE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/url-oracle.js")
endif()
