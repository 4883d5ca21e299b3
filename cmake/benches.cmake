# One benchmark program per line (see orvi_bench in cmake/testing.cmake).
orvi_bench(core_log_bench bench/core_log_bench.cpp)
