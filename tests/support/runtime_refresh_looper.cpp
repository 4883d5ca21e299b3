// runtime-refresh-looper DIR: prepares and commits the runtime generation of one owner over and
// over, its bundle switching between two that copy other sources to the same destinations (see
// runtime_refresh_looper.hpp), until it is killed. Prints "round <n>" after each commit, and
// "error <what>" (exit code 1) when a refresh fails. DIR must be canonical.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "support/round_loop.hpp"
#include "support/runtime_refresh_looper.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolm_quarn_service_ipc;
using namespace tolm_quarn_service_ipc::core;
using namespace tolm_quarn_service_ipc::core::runtime_generation;
using test_support::fail_round;

asio::awaitable<void> refresh_forever(fs::path dir) {
  AuthenticatedOwner owner;
  owner.owner_key = "key";
  owner.sid = test_support::REFRESH_LOOPER_SID;
  owner.app_data_root = dir / L"AppData";
  const fs::path owner_dir = dir / L"users" / L"key";
  const ApprovedCore core{dir / L"core.exe", dir / L"core.exe"};
  RuntimeBundle bundles[2];
  for (int variant = 0; variant < 2; ++variant) {
    bundles[variant].yaml = fmt::format("variant: {}\n", variant);
    for (const std::wstring& name : test_support::refresh_looper_assets()) {
      const fs::path source = owner.app_data_root / L"app" /
                              platform::widen(fmt::format("{}-{}", variant, platform::narrow(name)));
      bundles[variant].assets.push_back({platform::path_text(source), platform::narrow(name)});
    }
  }
  for (unsigned round = 1;; ++round) {
    auto prepared = co_await prepare_runtime_generation(owner, owner_dir, bundles[round % 2], core,
                                                        TolmConfig{});
    if (!prepared) fail_round(prepared.error().chain());
    auto committed = co_await materialize_runtime_generation(*prepared);
    if (!committed) fail_round(committed.error().chain());
    test_support::report_round(round);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  return test_support::run_round_loop(argc, argv, "runtime-refresh-looper DIR",
                                      [](const wchar_t* dir) {
                                        return refresh_forever(fs::path(dir));
                                      });
}
