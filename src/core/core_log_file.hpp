// The core log file: the process-wide rotating writer that every line of the core's output goes
// to, one per process, shared by all owners (a start for another owner points it to that owner's
// directory). Empty until the first configure_core_log_writer; from then on always set.
//
// Files: "service_latest.log" in the configured directory, rotated by size to
// "service_<local time>.log" (see core/rotating_log.hpp for the rules). Each line reads
// "[2025-03-02 14:03:07.250] <the core's line>\n" in local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

// The bounds of the limits the writer applies. The files are written as LocalSystem, where the
// owner can neither delete them nor is held to a quota, so no configuration may make them
// unbounded (a size of 0 would never rotate) or countless.
inline constexpr std::uint64_t CORE_LOG_MIN_SIZE = std::uint64_t{1} << 20;
inline constexpr std::uint64_t CORE_LOG_MAX_SIZE = std::uint64_t{100} << 20;
inline constexpr std::uint64_t CORE_LOG_MIN_FILES = 1;
inline constexpr std::uint64_t CORE_LOG_MAX_FILES = 16;

// Builds the writer on the first call; later calls write out the buffered lines into the old
// file, then point the writer to the new directory and limits (a non-empty current file found
// there is rotated aside). On failure the previous writer (or none) stays in place.
// The size and count are applied clamped into the bounds above, with one WARN naming the
// requested and the applied values when either was out of bounds; `config` itself (what callers
// store and report) is left as requested.
result<void> configure_core_log_writer(const WriterConfig& config);

// Writes one line to the core log file when a writer is configured. The level is not shown in the
// file. Failures are reported on standard error by the writer.
void write_core_log_line(log::Level level, std::string_view line);

// Writes the buffered lines out now; without a writer, nothing to do.
result<void> flush_core_log_writer();

// Appends "[<local time with milliseconds>] <message>" to `out`, without a line end. The time
// text is formatted at most once per millisecond and reused for every line of that millisecond.
void format_core_log_line(std::string& out, std::chrono::system_clock::time_point time,
                          std::string_view message);

}  // namespace tolm_quarn_service_ipc::core
