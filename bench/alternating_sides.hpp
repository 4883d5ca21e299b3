// Two sides of a comparison measured in one run, in turn round by round (which side goes first
// alternates too), so that a change of machine load or of cache state weighs on both alike; then
// the median and 90th percentile of each side and their ratios.
#pragma once

#include <algorithm>
#include <cmath>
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

struct Spread {
  double median = 0;
  double p90 = 0;
};

inline Spread spread_of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  // Nearest rank: the smallest time that at least 90% of the rounds did not exceed.
  const auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  return {median, ms[std::max<std::size_t>(rank, 1) - 1]};
}

inline void print_sides(std::string_view ours_label, std::string_view floor_label,
                        const SideTimes& times) {
  const Spread ours = spread_of(times.ours);
  const Spread floor = spread_of(times.floor);
  std::printf("%-44.*s median %9.2f ms  p90 %9.2f ms  (%zu rounds)\n",
              static_cast<int>(ours_label.size()), ours_label.data(), ours.median, ours.p90,
              times.ours.size());
  std::printf("%-44.*s median %9.2f ms  p90 %9.2f ms  (%zu rounds)\n",
              static_cast<int>(floor_label.size()), floor_label.data(), floor.median, floor.p90,
              times.floor.size());
  std::printf("%-44s median %9.2fx    p90 %9.2fx\n", "ratio", ours.median / floor.median,
              ours.p90 / floor.p90);
}

}  // namespace orvi_bench
