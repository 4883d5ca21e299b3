// install_core of a 64 MiB file into an empty `cores` (inspect, copy, hash both sides, stamp,
// publish) and again when the installed copy is current (inspect and hash both sides only), next
// to what the same bytes cost with CopyFileW plus one sha256_file. Each is measured three times
// after a warm-up, so every run sees the file in the system's cache; the best run is reported.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "management/digest.hpp"
#include "management/publishing.hpp"
#include "support/temp_directory.hpp"

#include "bench_files.hpp"

namespace management = tolm_quarn_service_ipc::management;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::uint64_t FILE_SIZE = 64ull << 20;

// The best of three runs of `step` (after `prepare` each time), in MB/s of FILE_SIZE.
template <class Prepare, class Step>
std::optional<double> best_rate(Prepare prepare, Step step) {
  prepare();
  if (!step()) return std::nullopt;  // warm-up
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    prepare();
    const auto start = steady_clock::now();
    if (!step()) return std::nullopt;
    const double seconds = duration<double>(steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(FILE_SIZE) / 1e6 / seconds);
  }
  return best;
}

void report(const char* label, std::optional<double> rate) {
  if (rate) {
    std::printf("%s: %.1f MB/s\n", label, *rate);
  } else {
    std::printf("%s: failed\n", label);
  }
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test_support::TempDirectory directory;
  const fs::path source = directory / L"quarn-pelk.exe";
  const fs::path cores = directory / L"cores";
  const fs::path copy = directory / L"copy.exe";
  if (!orvi_bench::write_pseudo_random_file(source, FILE_SIZE) ||
      !CreateDirectoryW(cores.c_str(), nullptr)) {
    std::fprintf(stderr, "could not prepare the benchmark files\n");
    return 1;
  }
  std::printf("install_core_bench: %llu MiB\n", static_cast<unsigned long long>(FILE_SIZE >> 20));

  const fs::path installed = cores / L"quarn-pelk.exe";
  auto install = [&] {
    const auto done = management::install_core(source, cores, L"quarn-pelk.exe", std::nullopt);
    if (!done) std::fprintf(stderr, "%s\n", done.error().chain().c_str());
    return done.has_value();
  };
  report("install_core into an empty cores",
         best_rate([&] { DeleteFileW(installed.c_str()); }, install));
  // Already current: the line goes to standard output each time; keep it out of the figures'
  // way by sending it to nothing.
  std::fflush(stdout);
  const int saved = _dup(1);
  const int nothing = _open("NUL", _O_WRONLY);
  if (nothing >= 0) _dup2(nothing, 1);
  const auto current = best_rate([] {}, install);
  std::fflush(stdout);
  if (saved >= 0) _dup2(saved, 1);
  report("install_core when current", current);
  report("CopyFileW + sha256_file",
         best_rate([&] { DeleteFileW(copy.c_str()); },
                   [&] {
                     return CopyFileW(source.c_str(), copy.c_str(), TRUE) &&
                            management::sha256_file(copy).has_value();
                   }));
  return 0;
}
