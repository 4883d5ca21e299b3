// Names of a rotating log's files: the current file "<base>_latest.<suffix>" and the rotated ones
// "<base>_<YYYY-MM-DD_HH-MM-SS>.<suffix>", or, when that name is taken,
// "<base>_<YYYY-MM-DD_HH-MM-SS>.restart-<NNNN>.<suffix>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_time.hpp"

namespace tolm_quarn_service_ipc::core {

std::string current_log_name(std::string_view base, std::string_view suffix);

// `restart` 0 gives the plain name; 1 and up the ".restart-" form (four digits at least).
std::string rotated_log_name(std::string_view base, std::string_view suffix, const LocalTime& at,
                             std::uint32_t restart);

// The parts of a rotated name, ordered oldest first.
struct RotatedLogName {
  std::string stamp;  // YYYY-MM-DD_HH-MM-SS
  std::uint32_t restart = 0;
  friend auto operator<=>(const RotatedLogName&, const RotatedLogName&) = default;
};

// Recognises a rotated name of this base and suffix; anything else (the current file, unrelated
// files) gives nothing.
std::optional<RotatedLogName> parse_rotated_log_name(std::string_view base,
                                                     std::string_view suffix,
                                                     std::string_view name);

// A file of the log's directory and its last-write time (any monotonic unit, e.g. FILETIME).
struct LogDirectoryEntry {
  std::string name;
  std::uint64_t last_write = 0;
};

// Of the files in a directory, the rotated ones to delete so that `keep` remain: the oldest by
// last-write time, ties broken by name. Not by the time stamp in the names: those are local time,
// which goes back at the end of daylight saving time or when the clock is set back, and the file
// written last (a crash log set aside) would sort first.
std::vector<std::string> rotated_logs_to_remove(std::string_view base, std::string_view suffix,
                                                const std::vector<LogDirectoryEntry>& files,
                                                std::uint64_t keep);

}  // namespace tolm_quarn_service_ipc::core
