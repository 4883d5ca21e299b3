# GoogleTest from Debian's sources, built with whichever toolchain this build uses.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock)
  target_compile_options(${t} PRIVATE -w)
endforeach()

# Wine settings for every test of the Windows build; scripts/test creates the prefix and keeps its
# server running while ctest runs.
set(ORVI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(ORVI_TEST_ENVIRONMENT WINEPREFIX=${ORVI_WINEPREFIX} WINEDEBUG=-all NO_COLOR=1)

# orvi_test(NAME SOURCES... [PORTABLE] [MAIN main.cpp] [LIBS libs...] [RESOURCE_LOCK lock])
# PORTABLE tests build in the host build too. Without MAIN, gtest's own main is linked.
function(orvi_test name)
  cmake_parse_arguments(arg "PORTABLE" "MAIN;RESOURCE_LOCK" "LIBS" ${ARGN})
  if(NOT ORVI_WINDOWS AND NOT arg_PORTABLE)
    return()
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS} ${arg_MAIN})
  target_link_libraries(${name} PRIVATE orvi_core ${arg_LIBS} gmock)
  if(NOT arg_MAIN)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ORVI_WINDOWS)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ORVI_TEST_ENVIRONMENT}")
  endif()
  if(arg_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
endfunction()

# orvi_bench(NAME SOURCES... [PORTABLE]): a benchmark program; not a test. PORTABLE benchmarks
# are built by the host build (scripts/bench runs them in its optimised configuration), the others
# by the Windows build and run under Wine.
function(orvi_bench name)
  cmake_parse_arguments(arg "PORTABLE" "" "LIBS" ${ARGN})
  if(ORVI_WINDOWS AND arg_PORTABLE)
    return()
  endif()
  if(NOT ORVI_WINDOWS AND NOT arg_PORTABLE)
    return()
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE orvi_core ${arg_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY ORVI_BENCHES ${name})
endfunction()

# orvi_support_program(NAME SOURCES...): a test-only program (tests/support), built in both builds.
function(orvi_support_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE orvi_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# orvi_probe_test(NAME SCRIPT PROGRAM): runs a check script against a test-only program, through
# Wine in the Windows build.
function(orvi_probe_test name script program)
  if(ORVI_WINDOWS)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/${script} wine $<TARGET_FILE:${program}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ORVI_TEST_ENVIRONMENT}")
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/${script} $<TARGET_FILE:${program}>)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()
