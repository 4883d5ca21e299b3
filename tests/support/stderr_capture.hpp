// Collects what the process writes to standard error (the C runtime's stderr, descriptor 2) while
// it lives, into a temporary file, and gives it back. Not for tests whose threads write to
// standard error on purpose outside the capture.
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

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = _dup(2);
    _wsopen_s(&file_, (directory_ / L"stderr.txt").c_str(),
              _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (file_ >= 0) _dup2(file_, 2);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; stops the capture.
  std::string text() {
    restore();
    return read_text_file(directory_ / L"stderr.txt");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    _dup2(saved_, 2);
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
