// The installer's and the uninstaller's own lines on standard output and standard error: each
// written whole and flushed at once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolm_quarn_service_ipc::management {

// A line that cannot be written ends the process: a program that can no longer tell its user
// what it does must not go on removing things (the uninstaller).
inline void write_console_line(std::FILE* stream, std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    std::_Exit(1);
  }
}

// A progress line of the installation: one that cannot be written is lost, and the installation
// goes on.
inline void print_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace tolm_quarn_service_ipc::management
