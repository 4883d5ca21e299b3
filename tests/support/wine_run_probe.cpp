// A Windows program for tests/support/wine-run-check, which checks the wrapper that runs every
// Windows test program (tests/support/wine-run):
//   exit N         writes a line to each output stream, exits with N
//   echo           copies standard input to standard output, byte for byte
//   linger FILE    starts a copy of itself that lives for a minute and then creates FILE, and
//                  exits at once: the copy keeps this program's Unix standard error, as the Wine
//                  server and its helpers do
//   sleep FILE     (the copy) sleeps for a minute, then creates FILE
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"exit" && argc == 3) {
    std::fputs("to standard output\n", stdout);
    std::fflush(stdout);
    std::fputs("to standard error\n", stderr);
    return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  }
  if (mode == L"echo") {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    return 0;
  }
  if (mode == L"linger" && argc == 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" sleep \"" + argv[2] + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
      std::fprintf(stderr, "CreateProcessW failed: %lu\n", ::GetLastError());
      return 1;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return 0;
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(60'000);
    const HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return 0;
  }
  std::fputs("usage: wine_run_probe exit N | echo | linger FILE\n", stderr);
  return 2;
}
