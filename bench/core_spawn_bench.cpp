// Start-up of a core as the service sees it: the time from launching the fake core (process,
// output pipes, readers) until its control pipe is secured for the owner, against its floor: a
// bare CreateProcessW of the same program told to end right after creating its pipe, awaited on
// its process handle (a floor that polls for the pipe slows the Wine server that the starting
// program needs too). The floor thus includes the program's exit. The sides run in turn.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/core_spawn.hpp"
#include "core/log.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_directory.hpp"

#include "alternating_sides.hpp"
#include "bare_spawn.hpp"

namespace asio = boost::asio;
namespace core = tolm_quarn_service_ipc::core;
namespace platform = tolm_quarn_service_ipc::core::platform;
using namespace std::chrono;

namespace {

constexpr int rounds = 15;

std::string current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  platform::unique_handle owned(token);
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) return {};
  return platform::sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid).value_or("");
}

std::string fake_core_path() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return platform::narrow(path.substr(0, path.find_last_of(L"\\/"))) + "\\orvi-fake-core.exe";
}

core::CoreConfig round_config(const tolm_quarn_service_ipc::test::TempDir& dir, int round,
                              const char* kind) {
  return core::CoreConfig{fake_core_path(),
                          fmt::format("\\\\.\\pipe\\orvi-bench-core-{}-{}-{}",
                                      ::GetCurrentProcessId(), kind, round),
                          dir.file("config.yaml"), dir.path()};
}

}  // namespace

int main() {
  // One INFO line per secured pipe would bury the figures.
  tolm_quarn_service_ipc::log::Capture quiet;
  const std::string owner = current_user_sid();
  tolm_quarn_service_ipc::test::TempDir dir("spawn-bench");
  // No config.yaml: the fake core creates its pipe at once and writes nothing.

  asio::io_context ctx;
  struct Loop {
    asio::io_context& ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread{[this] { ctx.run(); }};
    ~Loop() {
      work.reset();
      thread.join();
    }
  } loop{ctx};

  // The floor's script: create the pipe, then end at once.
  const std::string exit_script = dir.file("exit-at-once.yaml");
  if (!tolm_quarn_service_ipc::test_support::write_text_file(platform::widen(exit_script),
                                                            "exit_after_ms: 0\n")) {
    std::fprintf(stderr, "could not write the floor's script\n");
    return 1;
  }

  int service_round = 0;
  const auto service = [&]() -> std::optional<double> {
    const auto config = round_config(dir, service_round++, "service");
    const auto start = steady_clock::now();
    auto tracked = core::launch_core_process(ctx.get_executor(), config.core_path,
                                             core::core_arguments(config), owner);
    if (!tracked) {
      std::fprintf(stderr, "launch failed: %s\n", fmt::format("{:#}", tracked.error()).c_str());
      return std::nullopt;
    }
    const auto secured =
        asio::co_spawn(ctx, core::wait_and_secure_core_ipc(config.core_ipc_path, owner, *tracked),
                       asio::use_future)
            .get();
    const auto took = steady_clock::now() - start;
    ::TerminateProcess(tracked->child->native_handle(), 1);
    for (auto& pump : tracked->output_pumps) {
      asio::co_spawn(ctx, pump.join(), asio::use_future).get();
    }
    if (!secured) {
      std::fprintf(stderr, "securing failed: %s\n", fmt::format("{:#}", secured.error()).c_str());
      return std::nullopt;
    }
    return duration<double, std::milli>(took).count();
  };

  int bare_round = 0;
  const auto bare = [&]() -> std::optional<double> {
    auto config = round_config(dir, bare_round++, "bare");
    config.config_path = exit_script;
    std::wstring command_line = L"\"" + platform::widen(config.core_path) + L"\"";
    for (const auto& a : core::core_arguments(config)) command_line += L" " + platform::widen(a);
    const auto ms =
        orvi_bench::bare_spawn_until_exit_ms(platform::widen(config.core_path), std::move(command_line));
    if (!ms) {
      std::fprintf(stderr, "%s\n", ms.error().chain().c_str());
      return std::nullopt;
    }
    return *ms;
  };

  const auto times = orvi_bench::alternate_sides(rounds, service, bare);
  if (!times) return 1;
  orvi_bench::print_sides({}, "launch + secured control pipe (50 ms polls)",
                          "bare CreateProcessW, pipe created, ended", *times);
  return 0;
}
