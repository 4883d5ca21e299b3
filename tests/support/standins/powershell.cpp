// Stand-in for powershell.exe as the installer's preparation mode runs it: it accepts only the
// installer's four arguments (-NoProfile -NonInteractive -Command <the elevation script>) and
// fails loudly on anything else, then starts TOLM_QUARN_INSTALLER with the command line
// TOLM_QUARN_INSTALL_ARGUMENTS (as Start-Process -ArgumentList passes it), waits for it and exits
// with its exit code. The elevated child gets no handle of its own, as a process started through
// the elevation prompt would not.
//
//   STANDIN_POWERSHELL_RECORD  appends the command line, then "TOLM_QUARN_INSTALLER=..." and
//                              "TOLM_QUARN_INSTALL_ARGUMENTS=..." (UTF-8, one line each)
//   STANDIN_POWERSHELL_OUTPUT  a file that receives the child's standard output and error
//   STANDIN_POWERSHELL_MODE    "decline": exit 1 without starting anything (a declined prompt);
//                              "skip": exit 0 without starting anything;
//                              "crash": exit 0xC0000409 without starting anything
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "standin.hpp"

namespace {

constexpr const wchar_t* EXPECTED[] = {
    L"-NoProfile", L"-NonInteractive", L"-Command",
    L"$ErrorActionPreference = 'Stop'; $child = Start-Process -FilePath $env:TOLM_QUARN_INSTALLER "
    L"-ArgumentList $env:TOLM_QUARN_INSTALL_ARGUMENTS -Verb RunAs -Wait -PassThru -WindowStyle "
    L"Hidden; exit $child.ExitCode"};

}  // namespace

int wmain() {
  const std::wstring record = standin::environment(L"STANDIN_POWERSHELL_RECORD");
  const std::wstring installer = standin::environment(L"TOLM_QUARN_INSTALLER");
  const std::wstring arguments = standin::environment(L"TOLM_QUARN_INSTALL_ARGUMENTS");
  standin::append_line(record, ::GetCommandLineW());
  standin::append_line(record, L"TOLM_QUARN_INSTALLER=" + installer);
  standin::append_line(record, L"TOLM_QUARN_INSTALL_ARGUMENTS=" + arguments);

  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  bool expected = argv != nullptr && count == 5;
  for (int i = 1; expected && i < 5; ++i) expected = std::wstring(argv[i]) == EXPECTED[i - 1];
  if (argv) ::LocalFree(argv);
  if (!expected) {
    std::fwprintf(stderr, L"powershell stand-in: unexpected arguments: %ls\n", ::GetCommandLineW());
    return 0x7E;
  }

  const std::wstring mode = standin::mode(L"POWERSHELL");
  if (mode == L"decline") return 1;
  if (mode == L"skip") return 0;
  if (mode == L"crash") return static_cast<int>(0xC0000409u);

  std::wstring command_line = L"\"" + installer + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  BOOL inherit = FALSE;
  HANDLE output = INVALID_HANDLE_VALUE;
  if (const std::wstring file = standin::environment(L"STANDIN_POWERSHELL_OUTPUT"); !file.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    output = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = nullptr;
      startup.hStdOutput = output;
      startup.hStdError = output;
      inherit = TRUE;
    }
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(installer.c_str(), command_line.data(), nullptr, nullptr, inherit,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    std::fwprintf(stderr, L"Start-Process : This command cannot be run due to the error: %lu\n",
                  ::GetLastError());
    return 1;
  }
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
