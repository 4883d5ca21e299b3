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
# Every Windows test program runs through tests/support/wine-run (the toolchain's emulator), which
# starts a program again only when it never reached its main: this object tells it so.
if(ORVI_WINDOWS)
  add_library(orvi_test_start_marker OBJECT ${CMAKE_SOURCE_DIR}/tests/support/start_marker.cpp)
  target_link_libraries(orvi_test_start_marker PRIVATE orvi_options)
endif()

# orvi_test(NAME SOURCES... [PORTABLE] [THREADED] [MAIN main.cpp] [LIBS libs...]
#           [RESOURCE_LOCK lock] [SECURITY emulated|win32] [DEPENDS targets...])
# PORTABLE tests build in the host build too; PORTABLE THREADED ones, which run code on several
# threads, are the only tests of the ThreadSanitizer build. Without MAIN, gtest's own main is
# linked.
# SECURITY picks the file-security seam of the Windows build (cmake/programs.cmake): the
# emulation by default, win32 for tests of the shipped variant. DEPENDS names programs that the
# test starts, so that they are built before it.
function(orvi_test name)
  cmake_parse_arguments(arg "PORTABLE;THREADED" "MAIN;RESOURCE_LOCK;SECURITY" "LIBS;DEPENDS" ${ARGN})
  if(NOT ORVI_WINDOWS AND NOT arg_PORTABLE)
    return()
  endif()
  if(ORVI_SANITIZE_THREAD AND NOT arg_THREADED)
    return()
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS} ${arg_MAIN})
  if(ORVI_WINDOWS)
    if(NOT arg_SECURITY)
      set(arg_SECURITY emulated)
    endif()
    if(NOT arg_SECURITY MATCHES "^(emulated|win32)$")
      message(FATAL_ERROR "orvi_test(${name}): SECURITY must be emulated or win32")
    endif()
    target_link_libraries(${name} PRIVATE orvi_security_${arg_SECURITY} orvi_terminate_armable
                          orvi_test_start_marker)
  endif()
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
  if(arg_DEPENDS AND ORVI_WINDOWS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
endfunction()

# orvi_support_program(NAME SOURCES...): a test-only Windows program of tests/support (helper
# processes, stand-ins of system programs), linked with the emulated file security.
function(orvi_support_program name)
  if(NOT ORVI_WINDOWS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE orvi_security_emulated orvi_terminate_armable orvi_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -municode)
endfunction()

# orvi_standin(NAME SOURCE): the test prefix's stand-in for the system program NAME.exe, built
# into standins/ as NAME.exe; tests/support/prepare-prefix installs it in the prefix's system32.
function(orvi_standin name source)
  orvi_support_program(standin_${name} ${source})
  if(ORVI_WINDOWS)
    set_target_properties(standin_${name} PROPERTIES
      OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standins)
  endif()
endfunction()

# orvi_bench(NAME SOURCES... [PORTABLE [EVERYWHERE]]): a benchmark program; not a test. PORTABLE
# benchmarks are built by the host build (scripts/bench runs them in its optimised configuration),
# the others by the Windows build and run under Wine; PORTABLE EVERYWHERE ones by both.
# EMULATED_SECURITY links the file-security emulation instead, for benchmarks of steps that the
# approved-core and owner checks guard (Wine keeps no file security).
function(orvi_bench name)
  cmake_parse_arguments(arg "PORTABLE;EVERYWHERE;EMULATED_SECURITY" "" "LIBS" ${ARGN})
  if(ORVI_SANITIZE_THREAD)
    return()
  endif()
  if(ORVI_WINDOWS AND arg_PORTABLE AND NOT arg_EVERYWHERE)
    return()
  endif()
  if(NOT ORVI_WINDOWS AND NOT arg_PORTABLE)
    return()
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  if(ORVI_WINDOWS)
    # Benchmarks measure the shipped code, but for file security where Wine cannot give it: such
    # a benchmark states the emulation's share of its figures.
    if(arg_EMULATED_SECURITY)
      target_link_libraries(${name} PRIVATE orvi_security_emulated orvi_terminate_win32)
    else()
      target_link_libraries(${name} PRIVATE orvi_security_win32 orvi_terminate_win32)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE orvi_core ${arg_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY ORVI_BENCHES ${name})
endfunction()

# orvi_portable_program(NAME SOURCES...): a test-only program of tests/support that makes no
# Windows call, built in both builds.
function(orvi_portable_program name)
  if(ORVI_SANITIZE_THREAD)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE orvi_core)
  if(ORVI_WINDOWS)
    target_link_libraries(${name} PRIVATE orvi_security_emulated orvi_terminate_armable)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# orvi_probe_test(NAME SCRIPT PROGRAM): runs a check script against a test-only program, through
# Wine (wine-run --filter) in the Windows build.
function(orvi_probe_test name script program)
  if(ORVI_SANITIZE_THREAD)
    return()
  endif()
  if(ORVI_WINDOWS)
    target_link_libraries(${program} PRIVATE orvi_test_start_marker)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/${script}
             ${CMAKE_CROSSCOMPILING_EMULATOR} --filter $<TARGET_FILE:${program}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ORVI_TEST_ENVIRONMENT}")
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/${script} $<TARGET_FILE:${program}>)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()
