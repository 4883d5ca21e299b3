// Test files for the file benchmarks: pseudo-random bytes (xorshift), so that nothing on the way
// can shortcut a run of equal bytes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvi_bench {

// Writes `size` bytes (a whole number of MiB) to `path`, created or replaced, and flushes them.
inline bool write_pseudo_random_file(const std::filesystem::path& path, std::uint64_t size,
                                     std::uint32_t seed = 0x9E3779B9u) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t x = seed;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < size; done += block.size()) {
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
  ok = ok && FlushFileBuffers(file);
  CloseHandle(file);
  return ok;
}

}  // namespace orvi_bench
