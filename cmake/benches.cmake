# One benchmark program per line (see orvi_bench in cmake/testing.cmake).
orvi_bench(session_request_read_bench bench/session_request_read_bench.cpp PORTABLE)
orvi_bench(start_request_read_bench bench/start_request_read_bench.cpp PORTABLE)
orvi_bench(core_log_bench bench/core_log_bench.cpp)
orvi_bench(core_spawn_bench bench/core_spawn_bench.cpp)
orvi_bench(sha256_file_bench bench/sha256_file_bench.cpp)
orvi_bench(runtime_copy_bench bench/runtime_copy_bench.cpp)
orvi_bench(runtime_refresh_bench bench/runtime_refresh_bench.cpp)
