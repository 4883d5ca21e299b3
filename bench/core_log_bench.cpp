// The core log file under load: the sustained rate of write_core_log_line with size rotation on
// (two writers, as the two output readers of a core), the delay from a write to its arrival in
// the file without an explicit flush, and what stays on disk under the loosest limits an owner
// can ask for.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/core_log_file.hpp"
#include "support/temp_dir.hpp"

namespace core = tolm_quarn_service_ipc::core;
using tolm_quarn_service_ipc::core::WriterConfig;
using Level = tolm_quarn_service_ipc::log::Level;
using namespace std::chrono;

namespace {

double sustained_rate(int writers, seconds run_for, const std::string& line) {
  std::atomic<bool> stop{false};
  std::vector<long long> counts(writers, 0);
  std::vector<std::thread> threads;
  const auto start = steady_clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const Level level = w == 0 ? Level::Info : Level::Error;
      long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; ++i) core::write_core_log_line(level, line);
        n += 256;
      }
      counts[w] = n;
    });
  }
  std::this_thread::sleep_for(run_for);
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = duration_cast<duration<double>>(steady_clock::now() - start).count();
  long long total = 0;
  for (auto c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main() {
  const std::string line(100, 'x');  // a typical core line; 127 bytes in the file with its stamp
  {
    tolm_quarn_service_ipc::test::TempDir dir("bench-rate");
    if (auto r = core::configure_core_log_writer(WriterConfig{dir.path(), 1 << 20, 3}); !r) {
      fmt::print(stderr, "configure failed: {:#}\n", r.error());
      return 1;
    }
    for (int writers : {1, 2}) {
      const double rate = sustained_rate(writers, seconds(3), line);
      fmt::print("write_core_log_line, {} writer(s), 1 MiB rotation, 3 kept: {:.0f} lines/s "
                 "({:.1f} MB/s in the file)\n",
                 writers, rate, rate * 127 / 1e6);
    }
    (void)core::flush_core_log_writer();
  }

  // Delay to the disk: a write, then polling the file from another handle until the line is in.
  tolm_quarn_service_ipc::test::TempDir dir("bench-delay");
  if (auto r = core::configure_core_log_writer(WriterConfig{dir.path(), 1 << 20, 3}); !r) {
    fmt::print(stderr, "configure failed: {:#}\n", r.error());
    return 1;
  }
  std::vector<double> delays_ms;
  for (int i = 0; i < 20; ++i) {
    const std::string marker = fmt::format("marker {}", i);
    const auto t0 = steady_clock::now();
    core::write_core_log_line(Level::Info, marker);
    for (;;) {
      if (tolm_quarn_service_ipc::test::read_file(dir.file("service_latest.log")).find(marker) !=
          std::string::npos) {
        break;
      }
      if (steady_clock::now() - t0 > seconds(10)) {
        fmt::print(stderr, "marker {} never arrived\n", i);
        return 1;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    delays_ms.push_back(duration_cast<duration<double, std::milli>>(steady_clock::now() - t0).count());
    // Spread the writes over the flush period.
    std::this_thread::sleep_for(milliseconds(37 * (i % 7)));
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  fmt::print("write to disk without flush ({} samples): min {:.0f} ms, median {:.0f} ms, max {:.0f} ms\n",
             delays_ms.size(), delays_ms.front(), delays_ms[delays_ms.size() / 2], delays_ms.back());

  // max_log_size 1 and max_log_files 2^64-1 asked for: the writer applies its bounds instead.
  tolm_quarn_service_ipc::log::discard_events();  // the clamp's WARN is not a figure
  tolm_quarn_service_ipc::test::TempDir loose("bench-loose");
  if (auto r = core::configure_core_log_writer(WriterConfig{loose.path(), 1, UINT64_MAX}); !r) {
    fmt::print(stderr, "configure failed: {:#}\n", r.error());
    return 1;
  }
  constexpr int written_mib = 40;
  const auto t0 = steady_clock::now();
  const std::string kib_line(997, 'x');  // 1 KiB in the file with its stamp and line end
  for (int i = 0; i < written_mib * 1024; ++i) core::write_core_log_line(Level::Info, kib_line);
  (void)core::flush_core_log_writer();
  const double write_s = duration_cast<duration<double>>(steady_clock::now() - t0).count();
  // Clean-up runs in the background: wait until it has caught up (at most 10 s).
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto until = steady_clock::now() + seconds(10); steady_clock::now() < until;) {
    files = 0;
    bytes = 0;
    WIN32_FIND_DATAW data;
    core::platform::unique_hfind find(
        ::FindFirstFileW(core::platform::widen(loose.file("*")).c_str(), &data));
    if (find) {
      do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        ++files;
        bytes += (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      } while (::FindNextFileW(find.get(), &data));
    }
    if (files <= core::CORE_LOG_MAX_FILES + 1) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  fmt::print("max_log_size 1, max_log_files 2^64-1 requested, {} MiB written in {:.1f} s: {} files, "
             "{:.1f} MiB kept (bound: {} files of at most 1 MiB and the current one)\n",
             written_mib, write_s, files, static_cast<double>(bytes) / (1 << 20),
             core::CORE_LOG_MAX_FILES);
  return 0;
}
