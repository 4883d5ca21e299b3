// The taskkill stand-in of the test prefix (tests/support/standins/taskkill.cpp), set up for one
// test: it records its command lines into a file of the test's own and misbehaves as `mode` says
// ("fail", "noop", "crash", "hang"; empty: behaves like the real program). Both settings travel through
// this process's environment, which the code under test hands on to taskkill.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/wide.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

// Sets a variable of this process's environment for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
    ::SetEnvironmentVariableW(name_.c_str(), value.c_str());
  }
  ~ScopedEnvironment() { ::SetEnvironmentVariableW(name_.c_str(), nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring name_;
};

class TaskkillStandin {
 public:
  explicit TaskkillStandin(const std::wstring& mode = L"")
      : record_path_(scratch_.path() / L"taskkill.log"),
        record_(L"STANDIN_TASKKILL_RECORD", record_path_.wstring()),
        mode_(L"STANDIN_TASKKILL_MODE", mode) {}

  // One line per run.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(record_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The command line that the service's termination of `pid` gives: the system directory's
  // taskkill.exe with exactly its four arguments.
  static std::string expected_run(std::uint32_t pid) {
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    return core::platform::narrow(std::wstring(system, n)) + "\\taskkill.exe /PID " +
           std::to_string(pid) + " /T /F";
  }

 private:
  TempDirectory scratch_;
  std::filesystem::path record_path_;
  ScopedEnvironment record_;
  ScopedEnvironment mode_;
};

}  // namespace tolm_quarn_service_ipc::test_support
