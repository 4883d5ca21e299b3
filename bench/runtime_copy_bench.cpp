// copy_runtime_asset of one changed 64 MiB asset against its floor, CopyFileW of the same file
// followed by FlushFileBuffers of the copy (copy_runtime_asset syncs its copy before moving it
// into place), in one run: the two sides in turn, round by round. The source is written and
// synced first and read once, so that both sides read it from the system's cache, and each side
// copies over its own copy of the previous round, as a changed asset replaces its old copy.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/staging.hpp"
#include "support/temp_directory.hpp"

#include "alternating_sides.hpp"
#include "bench_files.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rg = tolm_quarn_service_ipc::core::runtime_generation;
using namespace std::chrono;

namespace {

constexpr std::uint64_t FILE_SIZE = 64ull << 20;
constexpr int ROUNDS = 15;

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

double ms_since(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test_support::TempDirectory dir;
  const fs::path root = tolm_quarn_service_ipc::test_support::final_path_of(dir.path());
  const fs::path source = root / L"asset.dat";
  const fs::path ours_target = root / L"runtime" / L"asset.dat";
  const fs::path floor_target = root / L"plain" / L"asset.dat";
  for (const fs::path& sub : {ours_target.parent_path(), floor_target.parent_path()}) {
    CreateDirectoryW(sub.c_str(), nullptr);
  }
  if (!orvi_bench::write_pseudo_random_file(source, FILE_SIZE) || read_file(source) != FILE_SIZE) {
    fmt::print(stderr, "could not write and read back a {} MiB test file\n", FILE_SIZE >> 20);
    return 1;
  }
  auto inspected = rg::read_source_identity(source);
  if (!inspected) {
    fmt::print(stderr, "inspection failed: {:#}\n", inspected.error());
    return 1;
  }

  asio::io_context ctx;
  const auto ours = [&]() -> std::optional<double> {
    bool failed = false;
    const auto start = steady_clock::now();
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      // Named first: g++ 12 mishandles temporaries made inside a co_await.
      fs::path from = source;
      fs::path to = ours_target;
      auto copied = co_await rg::copy_runtime_asset(std::move(from), std::move(to), inspected->file);
      if (!copied) {
        fmt::print(stderr, "copy_runtime_asset failed: {:#}\n", copied.error());
        failed = true;
      }
    }, asio::detached);
    ctx.restart();
    ctx.run();
    if (failed) return std::nullopt;
    return ms_since(start);
  };
  const auto plain = [&]() -> std::optional<double> {
    const auto start = steady_clock::now();
    if (!CopyFileW(source.c_str(), floor_target.c_str(), FALSE) || !flush_file(floor_target)) {
      fmt::print(stderr, "CopyFileW or its flush failed: error {}\n", GetLastError());
      return std::nullopt;
    }
    return ms_since(start);
  };

  const auto times = orvi_bench::alternate_sides(ROUNDS, ours, plain);
  if (!times) return 1;
  fmt::print("one {} MiB asset, source cached, same volume, target replaced each round:\n",
             FILE_SIZE >> 20);
  orvi_bench::print_sides({}, "copy_runtime_asset", "CopyFileW + FlushFileBuffers", *times);
  return 0;
}
