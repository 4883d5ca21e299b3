// The memory log of the core's output: the last 100 lines, oldest first, for GET /tolm/logs.
// Process-wide, created empty on first use; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::core {

inline constexpr std::size_t core_log_capacity = 100;

// Appends a line (without its line break), dropping the oldest when 100 are held.
void push_core_log_line(std::string line);
// Drops every line.
void clear_core_log();
// A copy of the lines, oldest first.
std::vector<std::string> core_log_lines();

}  // namespace tolm_quarn_service_ipc::core
