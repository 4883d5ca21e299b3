// sha256_file on a 256 MiB file, next to the rate at which the same file is merely read in the
// same 64 KiB blocks: the difference is what hashing costs. Each is measured three times after a
// warm-up read, so both see the file in the system's cache.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "management/digest.hpp"
#include "support/temp_dir.hpp"

#include "bench_files.hpp"

namespace management = tolm_quarn_service_ipc::management;
using tolm_quarn_service_ipc::core::platform::widen;
using namespace std::chrono;

namespace {

// 256 << 20 is 268,435,456 bytes; mib_per_second divides this constant, not the bytes a round
// actually read, so both rates assume the whole file went through.
constexpr std::uint64_t FILE_SIZE = 256ull << 20;
constexpr DWORD BLOCK = 64 * 1024;

// Reads the whole file as sha256_file does, without hashing; gives the bytes read.
std::uint64_t read_file(const std::wstring& path) {
  // The wide share mode lets the file be opened while other handles to it are open, and
  // FILE_FLAG_SEQUENTIAL_SCAN asks the cache for read-ahead, so the raw read sees the same cache
  // behaviour as the hash.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // A file that cannot be opened reads as 0 bytes, which main treats as a failure because it
  // differs from FILE_SIZE.
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::vector<std::uint8_t> buffer(BLOCK);
  std::uint64_t total = 0;
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), BLOCK, &got, nullptr) && got != 0) total += got;
  CloseHandle(file);
  return total;
}

double mib_per_second(duration<double> elapsed) {
  // Whole MiB over seconds: 256 MiB read in 0.5 s gives 512.0 MiB/s.
  return static_cast<double>(FILE_SIZE) / (1 << 20) / elapsed.count();
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test::TempDir dir("bench-sha256");
  const std::string path = dir.file("core.bin");
  const std::wstring wide_path = widen(path);
  if (!orvi_bench::write_pseudo_random_file(wide_path, FILE_SIZE)) {
    fmt::print(stderr, "could not write the 256 MiB test file\n");
    ::DeleteFileW(wide_path.c_str());
    return 1;
  }
  // Pulls the file into the system cache so the first timed round is not slower than the rest.
  if (read_file(wide_path) != FILE_SIZE) {  // warm-up
    fmt::print(stderr, "could not read the test file back\n");
    ::DeleteFileW(wide_path.c_str());
    return 1;
  }

  std::vector<double> read_rates, hash_rates;
  std::string digest;
  // Each round times a plain read first and then a hash of the same file, so the two series
  // alternate.
  for (int round = 0; round < 3; ++round) {
    auto t0 = steady_clock::now();
    const std::uint64_t read = read_file(wide_path);
    read_rates.push_back(mib_per_second(steady_clock::now() - t0));
    if (read != FILE_SIZE) fmt::print(stderr, "short read: {} bytes\n", read);

    t0 = steady_clock::now();
    auto hashed = management::sha256_file(wide_path);
    hash_rates.push_back(mib_per_second(steady_clock::now() - t0));
    if (!hashed) {
      fmt::print(stderr, "sha256_file failed: {:#}\n", hashed.error());
      ::DeleteFileW(wide_path.c_str());
      return 1;
    }
    // Every round hashes the same bytes, so the digest kept from the last round stands for all
    // three.
    digest = *hashed;
  }
  ::DeleteFileW(wide_path.c_str());

  // Higher MiB/s means a shorter round, so best takes the largest rate and worst the smallest.
  const auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const auto worst = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  fmt::print("256 MiB file, 64 KiB blocks, 3 rounds (best / worst):\n");
  fmt::print("  raw read:     {:8.1f} / {:8.1f} MiB/s\n", best(read_rates), worst(read_rates));
  fmt::print("  sha256_file:  {:8.1f} / {:8.1f} MiB/s  ({:.2f} s per 256 MiB at best)\n",
             best(hash_rates), worst(hash_rates), 256.0 / best(hash_rates));
  // With a best read of 2000 MiB/s and a best hash of 500 MiB/s this prints 100 * (1 - 0.25) =
  // 75%.
  fmt::print("  hashing share of the time: {:.0f}%\n",
             100.0 * (1.0 - best(hash_rates) / best(read_rates)) );
  fmt::print("  digest {}\n", digest);
  return 0;
}
