// Runs a reading step over one document for about a second and prints its throughput.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvi_bench {

template <class Step>
void report_throughput(std::string_view label, const std::string& document, Step step) {
  using clock = std::chrono::steady_clock;
  std::size_t checksum = step(document);  // warm-up, and proof that the document reads
  std::size_t rounds = 0;
  const auto start = clock::now();
  auto elapsed = clock::duration::zero();
  do {
    for (int i = 0; i < 16; ++i) checksum += step(document);
    rounds += 16;
    elapsed = clock::now() - start;
  } while (elapsed < std::chrono::seconds(1));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double mb = static_cast<double>(document.size()) * static_cast<double>(rounds) / 1e6;
  std::printf("%.*s: %zu bytes x %zu reads in %.2f s: %.1f MB/s (checksum %zu)\n",
              static_cast<int>(label.size()), label.data(), document.size(), rounds, seconds,
              mb / seconds, checksum);
}

}  // namespace orvi_bench
