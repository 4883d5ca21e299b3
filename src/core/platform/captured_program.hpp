// Running a short-lived system program without a console window and collecting everything it
// writes, for callers that show its output in their own messages (netsh).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

struct CapturedRun {
  std::uint32_t exit_code = 0;
  std::string output;  // standard output, as written
  std::string error;   // standard error, as written
};

// Starts `program` (a full path) with `arguments`, CREATE_NO_WINDOW, no standard input and its
// standard output and error on pipes of their own; reads both pipes to their end at once (a child
// that fills one pipe while the other is awaited would never end) and then waits for its exit.
// Fails with the system error when the program cannot be started or its output cannot be read.
result<CapturedRun> run_captured_program(const std::wstring& program,
                                         std::span<const std::wstring> arguments);

}  // namespace tolm_quarn_service_ipc::core::platform
