// The core log file: the process-wide rotating writer that every line of the core's output goes
// to, one per process, shared by all owners (a start for another owner points it to that owner's
// directory). Empty until the first configure_core_log_writer; from then on always set.
//
// Files: "service_latest.log" in the configured directory, rotated by size to
// "service_<local time>.log" (see core/rotating_log.hpp for the rules). Each line reads
// "[2025-03-02 14:03:07.250] <the core's line>\n" in local time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

// Builds the writer on the first call; later calls write out the buffered lines into the old
// file, then point the writer to the new directory and limits (a non-empty current file found
// there is rotated aside). On failure the previous writer (or none) stays in place.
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
