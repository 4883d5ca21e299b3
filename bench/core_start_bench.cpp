// A start request's start step from an idle manager to a running, recorded core: the commit of a
// prepared runtime generation, the execution lock, the launch of the fake core, its control pipe
// secured, the runtime record and the watchdog. Next to it a bare CreateProcessW of the same
// program polled until its pipe opens; the difference is what the service adds. The stop between
// rounds, and each round's preparation, are not timed.
//
// File security is the test emulation: the shipped owner checks refuse under Wine.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core_start.hpp"
#include "core/installation.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "management/owner_key.hpp"
#include "support/file_security_emulation.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

#include "bare_spawn.hpp"

namespace core = tolm_quarn_service_ipc::core;
namespace platform = tolm_quarn_service_ipc::core::platform;
namespace test_support = tolm_quarn_service_ipc::test_support;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Both sides run this many rounds, and `print` reports this constant as the run count; it only
// prints after every round succeeded, since any failure returns from `main` first.
constexpr int rounds = 15;

struct Figures {
  double median;
  double min;
  double max;
};

// Sorts its own copy and needs at least one time. The median is element size/2, so for 15 times it
// is the 8th smallest, and for an even count it is the upper of the two middle ones.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

// Spread is max minus min. For example, min 40.0 and max 55.5 print a spread of 15.5.
void print(const char* label, const Figures& f) {
  std::printf("%-48s median %7.1f ms  spread %7.1f ms (min %.1f, max %.1f)  %d runs\n", label,
              f.median, f.max - f.min, f.min, f.max, rounds);
}

// Holds the manager's lock for the whole stop, so the stop cannot overlap another manager call
// made on the loop.
boost::asio::awaitable<tolm_quarn_service_ipc::result<void>> stop_core_now() {
  auto manager = co_await core::CORE_MANAGER()->lock();
  co_return co_await manager->stop_core();
}

// Reports on stderr and gives `main` its exit status of 1.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  // An INFO line per start would bury the figures.
  tolm_quarn_service_ipc::log::Capture quiet;
  test_support::ScopedFileSecurityStore store;
  if (!test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY)) {
    return fail("cannot seed the emulated file security");
  }
  test_support::TempDirectory sandbox;
  // Resolves the service paths as though the known-folder lookup had succeeded with the sandbox,
  // so the root and the cores directory land inside it.
  const auto resolved = core::paths::resolve_service_paths_from(
      core::paths::KnownFolderOutcome{S_OK, sandbox.path().native()}, core::paths::SERVICE_NAME);
  if (!resolved) return fail(fmt::format("root: {:#}", resolved.error()));
  const fs::path root = resolved->root;
  const fs::path cores = core::cores_directory(*resolved);
  const fs::path client = sandbox / L"client";
  const fs::path app_data = sandbox / L"AppData";
  // Results are ignored; creating a directory that already exists fails harmlessly.
  for (const fs::path& dir : {root, cores, client, app_data, sandbox / L"logs"}) {
    ::CreateDirectoryW(dir.c_str(), nullptr);
  }
  const fs::path fake = orvi_bench::program_directory() / L"orvi-fake-core.exe";
  // The same program goes into the cores directory and the client directory; the bundle names the
  // client copy.
  for (const fs::path& copy : {cores / L"quarn-pelk.exe", client / L"quarn-pelk.exe"}) {
    if (!::CopyFileW(fake.c_str(), copy.c_str(), FALSE)) return fail("cannot install the core");
  }
  test_support::write_text_file(app_data / L"asset.dat", "asset bytes");
  core::STARTUP_RECONCILED.store(true);

  core::AuthenticatedOwner owner;
  owner.sid = test_support::current_user_sid();
  owner.owner_key = tolm_quarn_service_ipc::management::owner_key(core::WindowsIdentity{owner.sid});
  owner.app_data_root = test_support::final_path_of(app_data);
  // The owner's directory is keyed by the owner key derived from the current user's SID above.
  const fs::path owner_directory = root / L"users" / platform::widen(owner.owner_key);
  core::RuntimeBundle bundle;
  bundle.core_path = platform::path_text(client / L"quarn-pelk.exe");
  bundle.assets = {{platform::path_text(test_support::final_path_of(app_data / L"asset.dat")),
                    "asset.dat"}};
  // Resolved once and reused by every round's preparation.
  const auto approved = core::resolve_approved_core(bundle.core_path);
  if (!approved) return fail(fmt::format("approved core: {:#}", approved.error()));

  test_support::ServiceLoop loop;
  std::vector<double> start_ms;
  for (int round = 0; round < rounds; ++round) {
    core::TolmConfig config;
    config.core_config.core_path = bundle.core_path;
    // The process id and the round make each pipe name unique, so a round never meets an earlier
    // round's pipe.
    config.core_config.core_ipc_path =
        fmt::format("\\\\.\\pipe\\orvi-bench-start-{}-{}", ::GetCurrentProcessId(), round);
    config.log_config = core::WriterConfig{platform::path_text(sandbox / L"logs"), 1 << 20, 3};
    // Preparation runs before the clock starts, so only the commit and start below are timed.
    auto made = loop.run(core::runtime_generation::prepare_runtime_generation(
        owner, owner_directory, bundle, *approved, config));
    if (!made) return fail(fmt::format("prepare: {:#}", made.error()));
    const std::optional<core::runtime_generation::PreparedRuntime> prepared = std::move(*made);

    const auto start = steady_clock::now();
    const auto started = loop.run(core::commit_and_start_core(prepared, owner));
    const auto took = steady_clock::now() - start;
    if (!started) return fail(fmt::format("start: {:#}", started.error()));
    start_ms.push_back(duration<double, std::milli>(took).count());
    // The stop is not timed, and it leaves the manager idle for the next round's start.
    const auto stopped = loop.run(stop_core_now());
    if (!stopped) return fail(fmt::format("stop: {:#}", stopped.error()));
  }

  std::vector<double> bare_ms;
  for (int round = 0; round < rounds; ++round) {
    const std::wstring pipe = platform::widen(
        fmt::format("\\\\.\\pipe\\orvi-bench-bare-{}-{}", ::GetCurrentProcessId(), round));
    // none.yaml is never written here, so the fake core gets no script.
    std::wstring command_line = L"\"" + fake.native() + L"\" -d \"" + sandbox.path().native() +
                                L"\" -f \"" + (sandbox / L"none.yaml").native() +
                                L"\" -ext-ctl-pipe " + pipe;
    // Polls every millisecond until the pipe opens, then terminates the program.
    const auto ms = orvi_bench::bare_spawn_until_pipe_ms(fake, std::move(command_line), pipe);
    if (!ms) return fail(fmt::format("{:#}", ms.error()));
    bare_ms.push_back(*ms);
  }

  const Figures started = figures(start_ms);
  const Figures bare = figures(bare_ms);
  print("commit_and_start_core, idle to running+recorded", started);
  print("bare CreateProcessW until the pipe opens", bare);
  // This is the difference of the two medians, not the median of per-round differences; the bare
  // rounds all run after the service rounds.
  std::printf("%-48s median %7.1f ms\n", "difference", started.median - bare.median);
  return 0;
}
