# One benchmark program per line (see orvi_bench in cmake/testing.cmake).
