// Two sides of a comparison measured in one run, in turn round by round (which side goes first
// alternates too), so that a change of machine load or of cache state weighs on both alike; then
// the median and 90th percentile of each side and their ratios. Every benchmark that compares two
// sides prints them here, so that their figures mean the same and read the same across runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace orvi_bench {

struct SideTimes {
  std::vector<double> ours;
  std::vector<double> floor;
};

// Runs `rounds` rounds of both sides; each side returns its time in milliseconds, or nothing when
// it failed (and has said why), which ends the run with nothing.
template <class Ours, class Floor>
std::optional<SideTimes> alternate_sides(int rounds, Ours ours, Floor floor) {
  SideTimes times;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_now = (turn == 0) == (round % 2 == 0);
      const std::optional<double> ms = ours_now ? ours() : floor();
      if (!ms) return std::nullopt;
      (ours_now ? times.ours : times.floor).push_back(*ms);
    }
  }
  return times;
}

// Nearest rank: the smallest time that at least `percent` per cent of the times did not exceed,
// always one that was measured. A whole percentage keeps the rank in integers (0.9 has no exact
// double).
inline double percentile(std::vector<double> times, int percent) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  const std::size_t rank = (times.size() * static_cast<std::size_t>(percent) + 99) / 100;
  return times[std::clamp<std::size_t>(rank, 1, times.size()) - 1];
}
// A fraction would convert to 0 per cent without a word.
double percentile(std::vector<double> times, double fraction) = delete;

// The middle time, or the mean of the two middle ones.
inline double median(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

struct Spread {
  double median = 0;
  double p90 = 0;
};

inline Spread spread_of(const std::vector<double>& times) {
  return {median(times), percentile(times, 90)};
}

// How the lines of a comparison are printed: where, in which unit, and what one time is (a round
// of the comparison, or one of several samples in a round).
struct SidesReport {
  std::FILE* out = stdout;
  const char* unit = "ms";
  const char* counted = "rounds";
};

// One side's line; `note` stands where the count would, for a figure printed beside the sides.
inline void print_side(const SidesReport& report, std::string_view label, const Spread& spread,
                       std::string_view note) {
  std::fprintf(report.out, "  %-44.*s median %9.2f %s  p90 %9.2f %s  (%.*s)\n",
               static_cast<int>(label.size()), label.data(), spread.median, report.unit, spread.p90,
               report.unit, static_cast<int>(note.size()), note.data());
}

inline void print_sides(const SidesReport& report, std::string_view ours_label,
                        std::string_view floor_label, const SideTimes& times) {
  const Spread ours = spread_of(times.ours);
  const Spread floor = spread_of(times.floor);
  char count[48];
  std::snprintf(count, sizeof count, "%zu %s", times.ours.size(), report.counted);
  print_side(report, ours_label, ours, count);
  std::snprintf(count, sizeof count, "%zu %s", times.floor.size(), report.counted);
  print_side(report, floor_label, floor, count);
  std::fprintf(report.out, "  %-44s median %9.2fx    p90 %9.2fx\n", "ratio",
               ours.median / floor.median, ours.p90 / floor.p90);
}

}  // namespace orvi_bench
