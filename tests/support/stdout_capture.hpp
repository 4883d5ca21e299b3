// Collects what the process writes to standard output (the C runtime's stdout, descriptor 1) while
// it lives, into a temporary file, and gives it back. Not for tests whose threads write to
// standard output on purpose outside the capture.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = _dup(1);
    _wsopen_s(&file_, (directory_ / L"stdout.txt").c_str(),
              _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (file_ >= 0) _dup2(file_, 1);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far; stops the capture.
  std::string text() {
    restore();
    return read_text_file(directory_ / L"stdout.txt");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    _dup2(saved_, 1);
    _close(saved_);
    saved_ = -1;
    if (file_ >= 0) _close(file_);
    file_ = -1;
  }

  TempDirectory directory_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tolm_quarn_service_ipc::test_support
