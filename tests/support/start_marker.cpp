// Linked into every Windows test program. Before anything else of the program runs, creates the
// file that ORVI_TEST_START_MARKER names: tests/support/wine-run tells by it a program that Wine
// refused to start from one that began and failed.
#include <windows.h>

#include <iterator>

namespace {

// Priority 101 runs first among the program's own static initialisers.
__attribute__((constructor(101))) void mark_started() {
  wchar_t path[1024];
  const DWORD length = ::GetEnvironmentVariableW(L"ORVI_TEST_START_MARKER", path, std::size(path));
  if (length == 0 || length >= std::size(path)) return;
  const HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  // The programs that this one starts are not the one that wine-run watches.
  ::SetEnvironmentVariableW(L"ORVI_TEST_START_MARKER", nullptr);
}

}  // namespace
