// Collects what the process writes to standard output or standard error (the C runtime's
// descriptor 1 or 2) while it lives, into a temporary file, and gives it back. Not for tests whose
// threads write to the captured stream on purpose outside the capture.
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

template <int Descriptor>
class StreamCapture {
  static_assert(Descriptor == 1 || Descriptor == 2, "only standard output and standard error");

 public:
  StreamCapture() {
    std::fflush(stream());
    saved_ = _dup(Descriptor);
    _wsopen_s(&file_, file_path().c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _SH_DENYNO,
              _S_IREAD | _S_IWRITE);
    if (file_ >= 0) _dup2(file_, Descriptor);
  }
  ~StreamCapture() { restore(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Everything written so far; stops the capture.
  std::string text() {
    restore();
    return read_text_file(file_path());
  }

 private:
  static std::FILE* stream() { return Descriptor == 1 ? stdout : stderr; }
  std::filesystem::path file_path() const { return directory_ / L"captured.txt"; }

  void restore() {
    if (saved_ < 0) return;
    std::fflush(stream());
    _dup2(saved_, Descriptor);
    _close(saved_);
    saved_ = -1;
    if (file_ >= 0) _close(file_);
    file_ = -1;
  }

  TempDirectory directory_;
  int saved_ = -1;
  int file_ = -1;
};

using StdoutCapture = StreamCapture<1>;
using StderrCapture = StreamCapture<2>;

}  // namespace tolm_quarn_service_ipc::test_support
