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

// Of the names in a directory, the rotated ones to delete so that `keep` remain: the oldest.
std::vector<std::string> rotated_logs_to_remove(std::string_view base, std::string_view suffix,
                                                const std::vector<std::string>& names,
                                                std::uint64_t keep);

}  // namespace tolm_quarn_service_ipc::core
