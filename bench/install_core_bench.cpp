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

namespace management = tolm_quarn_service_ipc::management;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::uint64_t FILE_SIZE = 64ull << 20;

bool write_source(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t x = 0x9E3779B9u;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < FILE_SIZE; done += block.size()) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    DWORD written = 0;
    ok = WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr) &&
         written == block.size();
  }
  CloseHandle(file);
  return ok;
}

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
  if (!write_source(source) || !CreateDirectoryW(cores.c_str(), nullptr)) {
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
