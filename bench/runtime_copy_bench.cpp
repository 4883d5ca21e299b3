// copy_runtime_asset against a plain CopyFileW of the same files on the same volume, in one run:
// four 64 MiB files, written and synced first and read once so that every method sees them in the
// system's cache. CopyFileW is also measured with a flush of each copy afterwards, since
// copy_runtime_asset syncs its copy before moving it into place: the difference between the two
// CopyFileW rates is the sync's share. Three rounds, the methods in turn; best and worst shown.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/staging.hpp"
#include "support/temp_directory.hpp"

#include "bench_files.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rg = tolm_quarn_service_ipc::core::runtime_generation;
using namespace std::chrono;

namespace {

constexpr int FILES = 4;
constexpr std::uint64_t FILE_SIZE = 64ull << 20;

std::uint64_t read_file(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got != 0) {
    total += got;
  }
  CloseHandle(file);
  return total;
}

bool flush_file(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(file) != 0;
  CloseHandle(file);
  return ok;
}

double mib_per_second(duration<double> elapsed) {
  return static_cast<double>(FILES * FILE_SIZE) / (1 << 20) / elapsed.count();
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test_support::TempDirectory dir;
  const fs::path root = tolm_quarn_service_ipc::test_support::final_path_of(dir.path());
  for (const wchar_t* sub : {L"src", L"runtime", L"plain", L"plain-flushed"}) {
    CreateDirectoryW((root / sub).c_str(), nullptr);
  }
  std::vector<fs::path> sources;
  std::vector<rg::InspectedSource> inspected;
  for (int i = 0; i < FILES; ++i) {
    const fs::path source = root / L"src" / tolm_quarn_service_ipc::core::platform::widen(
                                                fmt::format("asset-{}.dat", i));
    const std::uint32_t seed = 0x9E3779B9u + static_cast<std::uint32_t>(i);
    if (!orvi_bench::write_pseudo_random_file(source, FILE_SIZE, seed) ||
        read_file(source) != FILE_SIZE) {
      fmt::print(stderr, "could not write and read back {} MiB test files\n", FILE_SIZE >> 20);
      return 1;
    }
    auto identity = rg::read_source_identity(source);
    if (!identity) {
      fmt::print(stderr, "inspection failed: {:#}\n", identity.error());
      return 1;
    }
    sources.push_back(source);
    inspected.push_back(*identity);
  }

  const auto runtime_copies = [&]() -> bool {
    asio::io_context ctx;
    bool failed = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < FILES; ++i) {
        auto copied = co_await rg::copy_runtime_asset(
            sources[i], root / L"runtime" / sources[i].filename(), inspected[i].file);
        if (!copied) {
          fmt::print(stderr, "copy_runtime_asset failed: {:#}\n", copied.error());
          failed = true;
          co_return;
        }
      }
    }, asio::detached);
    ctx.run();
    return !failed;
  };
  const auto plain_copies = [&](bool flushed) -> bool {
    for (const auto& source : sources) {
      const fs::path copy = root / (flushed ? L"plain-flushed" : L"plain") / source.filename();
      if (!CopyFileW(source.c_str(), copy.c_str(), FALSE)) return false;
      if (flushed && !flush_file(copy)) return false;
    }
    return true;
  };

  std::vector<double> runtime_rates, plain_rates, flushed_rates;
  for (int round = 0; round < 3; ++round) {
    auto t0 = steady_clock::now();
    if (!runtime_copies()) return 1;
    runtime_rates.push_back(mib_per_second(steady_clock::now() - t0));
    t0 = steady_clock::now();
    if (!plain_copies(false)) return 1;
    plain_rates.push_back(mib_per_second(steady_clock::now() - t0));
    t0 = steady_clock::now();
    if (!plain_copies(true)) return 1;
    flushed_rates.push_back(mib_per_second(steady_clock::now() - t0));
  }

  const auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const auto worst = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  fmt::print("{} files of {} MiB, cached, same volume, 3 rounds (best / worst MiB/s):\n", FILES,
             FILE_SIZE >> 20);
  fmt::print("  copy_runtime_asset:       {:8.1f} / {:8.1f}\n", best(runtime_rates), worst(runtime_rates));
  fmt::print("  CopyFileW:                {:8.1f} / {:8.1f}\n", best(plain_rates), worst(plain_rates));
  fmt::print("  CopyFileW, then flushed:  {:8.1f} / {:8.1f}\n", best(flushed_rates), worst(flushed_rates));
  return 0;
}
