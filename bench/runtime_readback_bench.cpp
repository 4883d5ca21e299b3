// read_runtime_file_chunk on a 256 MiB provider cache: 2 MiB chunks at offset 0 and at the end of
// the file, next to a bare ReadFile of the same 2 MiB at the same offsets. The difference is what
// the checks, the second open, the hexadecimal text and the blocking pool cost per chunk.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/readback.hpp"
#include "support/temp_directory.hpp"

#include "bench_files.hpp"

namespace rg = tolm_quarn_service_ipc::core::runtime_generation;
namespace core = tolm_quarn_service_ipc::core;
using namespace std::chrono;

namespace {

constexpr std::uint64_t FILE_SIZE = 256ull << 20;
constexpr std::uint64_t CHUNK = rg::RUNTIME_FILE_CHUNK_LIMIT;
constexpr int ROUNDS = 20;

// Opens the file and reads CHUNK bytes at `offset`, as the read-back's file work does at least.
std::uint64_t bare_read(const std::wstring& path, std::uint64_t offset) {
  core::platform::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return 0;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN);
  std::string buffer(CHUNK, '\0');
  std::uint64_t total = 0;
  DWORD got = 0;
  while (total < CHUNK && ReadFile(file.get(), buffer.data() + total,
                                   static_cast<DWORD>(CHUNK - total), &got, nullptr) && got != 0) {
    total += got;
  }
  return total;
}

double mib_per_second(std::uint64_t bytes, duration<double> elapsed) {
  return static_cast<double>(bytes) / (1 << 20) / elapsed.count();
}

struct figures {
  double readback = 0;
  double bare = 0;
};

// Arguments by value and requests in locals: g++ 12 mishandles temporaries that own memory inside
// a co_await expression.
boost::asio::awaitable<void> measure(std::filesystem::path root, core::AuthenticatedOwner owner,
                                     std::wstring cache, std::uint64_t offset, figures* out,
                                     bool* failed) {
  const core::RuntimeFileRequest request{"providers/big.bin", offset};
  // Warm-up, and proof that the chunk is whole.
  auto reading = rg::read_runtime_file_chunk_at(root, owner, request);
  auto first = co_await std::move(reading);
  if (!first || std::get<rg::RuntimeFileChunk>(*first).hex.size() != 2 * CHUNK) {
    fmt::print(stderr, "read-back at {} failed{}\n", offset,
               first ? std::string() : ": " + first.error().chain());
    *failed = true;
    co_return;
  }
  auto t0 = steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    auto next = rg::read_runtime_file_chunk_at(root, owner, request);
    auto chunk = co_await std::move(next);
    if (!chunk) *failed = true;
  }
  out->readback = mib_per_second(CHUNK * ROUNDS, steady_clock::now() - t0);
  t0 = steady_clock::now();
  std::uint64_t total = 0;
  for (int i = 0; i < ROUNDS; ++i) total += bare_read(cache, offset);
  out->bare = mib_per_second(total, steady_clock::now() - t0);
}

boost::asio::awaitable<void> measure_both(std::filesystem::path root,
                                          core::AuthenticatedOwner owner, std::wstring cache,
                                          figures* at_start, figures* at_end, bool* failed) {
  auto first = measure(root, owner, cache, 0, at_start, failed);
  co_await std::move(first);
  auto last = measure(root, owner, cache, FILE_SIZE - CHUNK, at_end, failed);
  co_await std::move(last);
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test_support::TempDirectory sandbox;
  const std::filesystem::path root = sandbox / L"orvi-service";
  const std::filesystem::path generation = root / L"users" / L"bench" / L"runtime";
  for (const auto& directory : {root, root / L"users", root / L"users" / L"bench", generation,
                                generation / L"providers"}) {
    CreateDirectoryW(directory.c_str(), nullptr);
  }
  const std::wstring cache = (generation / L"providers" / L"big.bin").native();
  {
    core::platform::unique_hfile manifest(
        CreateFileW((generation / L".runtime-manifest.json").c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string text = R"({"remote_providers":{"providers/big.bin":"https://example.test/big"}})";
    DWORD written = 0;
    if (!manifest || !WriteFile(manifest.get(), text.data(), static_cast<DWORD>(text.size()),
                                &written, nullptr)) {
      fmt::print(stderr, "could not write the manifest\n");
      return 1;
    }
  }
  if (!orvi_bench::write_pseudo_random_file(cache, FILE_SIZE)) {
    fmt::print(stderr, "could not write the 256 MiB cache\n");
    return 1;
  }
  const core::AuthenticatedOwner owner{"bench", sandbox.path(), "S-1-5-18"};

  boost::asio::io_context ctx;
  bool failed = false;
  figures at_start, at_end;
  boost::asio::co_spawn(ctx, measure_both(root, owner, cache, &at_start, &at_end, &failed),
                        boost::asio::detached);
  ctx.run();
  DeleteFileW(cache.c_str());
  if (failed) return 1;

  fmt::print("256 MiB cache, 2 MiB chunks, {} requests per offset:\n", ROUNDS);
  fmt::print("  offset 0:          read-back {:8.1f} MiB/s   bare ReadFile {:8.1f} MiB/s\n",
             at_start.readback, at_start.bare);
  fmt::print("  offset 254 MiB:    read-back {:8.1f} MiB/s   bare ReadFile {:8.1f} MiB/s\n",
             at_end.readback, at_end.bare);
  return 0;
}
