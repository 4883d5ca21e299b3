# Programs of the Windows build, and the file-security seam they are linked with.
#
# The seam (src/core/platform/file_security.hpp) is chosen when a program is linked; no run-time
# switch of a shipped program selects it, and orvi_core contains neither implementation:
#   orvi_security_win32     the Win32 calls: every shipped program, and the tests that say
#                           SECURITY win32;
#   orvi_security_emulated  the emulation of tests/support (Wine keeps no file security): every
#                           other test, and the test build of each program.
# The failure actions of the service registration (src/management/failure_actions.hpp) are chosen
# with it: the Win32 calls, or a recorder in the test's store (Wine keeps none).
add_library(orvi_security_win32 OBJECT src/core/platform/file_security_win32.cpp
  src/management/failure_actions_win32.cpp)
target_link_libraries(orvi_security_win32 PRIVATE orvi_options)

add_library(orvi_security_emulated OBJECT tests/support/file_security_emulated.cpp
  tests/support/pipe_server_account_emulated.cpp tests/support/failure_actions_recorded.cpp)
target_link_libraries(orvi_security_emulated PRIVATE orvi_options)
target_include_directories(orvi_security_emulated PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The termination seam (src/core/platform/terminate.hpp), chosen the same way:
#   orvi_terminate_win32    TerminateProcess: every shipped program and the benchmarks;
#   orvi_terminate_armable  TerminateProcess unless a test armed a failure for the process: the
#                           tests, the test builds of the programs and the test-only programs.
add_library(orvi_terminate_win32 OBJECT src/core/platform/terminate_win32.cpp)
target_link_libraries(orvi_terminate_win32 PRIVATE orvi_options)
target_include_directories(orvi_terminate_win32 PRIVATE ${CMAKE_SOURCE_DIR}/src)

add_library(orvi_terminate_armable OBJECT tests/support/terminate_armable.cpp)
target_link_libraries(orvi_terminate_armable PRIVATE orvi_options)
target_include_directories(orvi_terminate_armable PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)

# orvi_program(NAME SOURCES...): a shipped program. Its own sources become the object library
# NAME_objects, linked here with orvi_core and the Win32 seam. Every program is marked Terminal
# Server aware: on a Remote Desktop Session Host, Windows would otherwise give an unaware program
# a per-user Windows directory, and the service and the installer would name different files
# under it (the execution lock's coordination file). The test builds are marked alike. Every
# program embeds the application manifest of src/bin/program.rc.
function(orvi_program name)
  add_library(${name}_objects OBJECT ${ARGN})
  target_link_libraries(${name}_objects PRIVATE orvi_core)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/bin/program.rc)
  target_link_libraries(${name} PRIVATE ${name}_objects orvi_security_win32 orvi_terminate_win32 orvi_core)
  target_link_options(${name} PRIVATE -municode -Wl,--tsaware)
endfunction()

# orvi_program_test_build(NAME): NAME-test beside NAME (orvi-service-test, ...), built from the
# same objects but the seam: it links the emulated file security, for tests that run the program
# under Wine. Tests that start it name it in orvi_test(... DEPENDS NAME-test).
function(orvi_program_test_build name)
  add_executable(${name}-test ${CMAKE_SOURCE_DIR}/src/bin/program.rc)
  target_link_libraries(${name}-test PRIVATE ${name}_objects orvi_security_emulated orvi_terminate_armable orvi_core)
  target_link_options(${name}-test PRIVATE -municode -Wl,--tsaware)
endfunction()

orvi_program(orvi-service src/bin/service.cpp)
orvi_program(orvi-service-install src/bin/install_service.cpp)
orvi_program(orvi-service-uninstall src/bin/uninstall_service.cpp)
orvi_program_test_build(orvi-service)
orvi_program_test_build(orvi-service-install)
orvi_program_test_build(orvi-service-uninstall)
