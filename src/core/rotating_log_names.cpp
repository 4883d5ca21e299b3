/*
 * Builds the names of the current and rotated log files and picks which rotated files to delete. A
 * rotated name is "<base>_<stamp>.<suffix>", with ".restart-NNNN" before the suffix when the
 * restart number is above zero. rotated_logs_to_remove parses each directory entry with
 * parse_rotated_log_name, skips any that do not match, sorts the rest oldest first and returns the
 * names beyond the kept count.
 */
#include "core/rotating_log_names.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYY-MM-DD_HH-MM-SS
bool is_stamp(std::string_view s) {
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // '0' here marks a position that must hold a digit: positions 4, 7, 13 and 16 must be '-', and
    // position 10 must be '_'.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? '-' : '0';
    if (expected == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != expected) return false;
  }
  return true;
}

}  // namespace

std::string current_log_name(std::string_view base, std::string_view suffix) {
  return fmt::format("{}_latest.{}", base, suffix);
}

std::string rotated_log_name(std::string_view base, std::string_view suffix, const LocalTime& at,
                             std::uint32_t restart) {
  if (restart == 0) return fmt::format("{}_{}.{}", base, format_file_time(at), suffix);
  // Restart 7 gives ".restart-0007". Numbers above 9999 simply take more digits, and the parser
  // still accepts them.
  return fmt::format("{}_{}.restart-{:04}.{}", base, format_file_time(at), restart, suffix);
}

std::optional<RotatedLogName> parse_rotated_log_name(std::string_view base,
                                                     std::string_view suffix,
                                                     std::string_view name) {
  const std::string head = fmt::format("{}_", base);
  const std::string tail = fmt::format(".{}", suffix);
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  // The current "<base>_latest.<suffix>" passes the head and tail test but fails here, so it is
  // never counted or removed.
  if (middle.size() < 19 || !is_stamp(middle.substr(0, 19))) return std::nullopt;
  RotatedLogName parsed{std::string(middle.substr(0, 19)), 0};
  middle.remove_prefix(19);
  if (middle.empty()) return parsed;
  constexpr std::string_view restart = ".restart-";
  if (!middle.starts_with(restart)) return std::nullopt;
  middle.remove_prefix(restart.size());
  // At most nine digits, so the value always fits in uint32_t (999,999,999 is below 2^32).
  if (!all_digits(middle) || middle.size() > 9) return std::nullopt;
  for (char c : middle) parsed.restart = parsed.restart * 10 + static_cast<std::uint32_t>(c - '0');
  return parsed;
}

std::vector<std::string> rotated_logs_to_remove(std::string_view base, std::string_view suffix,
                                                const std::vector<LogDirectoryEntry>& files,
                                                std::uint64_t keep) {
  struct Rotated {
    std::uint64_t last_write;
    RotatedLogName parsed;
    std::string name;
    // The defaulted comparison orders by last write time first, then by stamp, then by restart,
    // then by name. The oldest-written files therefore sort to the front.
    auto operator<=>(const Rotated&) const = default;
  };
  std::vector<Rotated> rotated;
  for (const auto& file : files) {
    if (auto parsed = parse_rotated_log_name(base, suffix, file.name)) {
      rotated.push_back(Rotated{file.last_write, *parsed, file.name});
    }
  }
  std::vector<std::string> remove;
  // With keep 0, every rotated file is returned. With 5 rotated files and keep 3, count is 2, so
  // the two oldest are returned.
  if (rotated.size() <= keep) return remove;
  std::sort(rotated.begin(), rotated.end());
  const std::size_t count = rotated.size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < count; ++i) remove.push_back(rotated[i].name);
  return remove;
}

}  // namespace tolm_quarn_service_ipc::core
