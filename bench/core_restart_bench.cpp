// The watchdog's restart and the stop of a supervised core, with the fake core as the approved
// core: the time from a core's exit to its successor running ("Core restarted successfully",
// zero backoff), next to a spawn until its control pipe is secured in the same run; and
// stop_core of a running core, next to a bare TerminateProcess and wait of the same program.
// Links the emulated file security: Wine keeps none, and the approved-core checks need it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/supervised_core.hpp"

namespace core = tolm_quarn_service_ipc::core;
namespace ts = tolm_quarn_service_ipc::test_support;

using namespace std::chrono;

namespace {

constexpr int rounds = 8;

void print(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu runs)\n", label, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

double since_ms(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::log::Capture quiet;
  auto& sandbox = ts::supervisor_sandbox();
  const core::RestartPolicy no_backoff{600s, 0s, 100};

  std::vector<double> restart_ms;
  std::vector<double> spawn_ms;
  std::vector<double> stop_ms;
  for (int round = 0; round < rounds; ++round) {
    sandbox.script("exit_after_ms: 1500\n");
    const auto config = sandbox.config();
    const auto started = steady_clock::now();
    const auto pid = ts::on_loop(ts::start_supervised_core(config, no_backoff));
    if (!pid) {
      std::fprintf(stderr, "start failed: %s\n", fmt::format("{:#}", pid.error()).c_str());
      return 1;
    }
    spawn_ms.push_back(since_ms(started));
    sandbox.script("");  // the successor stays
    ts::WatchedProcess first(*pid);
    if (!first.exit_code(10'000)) return 1;
    const auto exited = steady_clock::now();
    const auto line = fmt::format("INFO Core restarted successfully (attempt #1)");
    while (!ts::has_line(quiet, line)) {
      if (steady_clock::now() - exited > 20s) return 1;
      std::this_thread::sleep_for(500us);
    }
    restart_ms.push_back(duration<double, std::milli>(steady_clock::now() - exited).count());
    quiet.clear();

    const auto stopping = steady_clock::now();
    if (!ts::on_loop(ts::stop_core_now())) return 1;
    stop_ms.push_back(since_ms(stopping));
  }

  std::vector<double> bare_ms;
  for (int round = 0; round < rounds; ++round) {
    sandbox.script("no_pipe: true\n");
    ts::Spawned bare(ts::test_program_directory() / L"orvi-fake-core.exe",
                     L"-d x -f \"" + sandbox.script_path().wstring() + L"\" -ext-ctl-pipe " +
                         L"\\\\.\\pipe\\orvi-bench-bare");
    std::this_thread::sleep_for(200ms);
    const auto start = steady_clock::now();
    ::TerminateProcess(bare.handle(), 1);
    ::WaitForSingleObject(bare.handle(), 10'000);
    bare_ms.push_back(since_ms(start));
  }

  print("start: lock, spawn, secured pipe, record, watchdog", spawn_ms);
  print("core exit -> \"Core restarted successfully\" (0 backoff)", restart_ms);
  print("stop_core of a running core", stop_ms);
  print("bare TerminateProcess + wait", bare_ms);
  return 0;
}
