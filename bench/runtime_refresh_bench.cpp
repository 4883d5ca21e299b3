// A start's refresh of a runtime generation: inspection of the bundle, the manifest read, the
// plan and the commit (copies, manifest and config.yaml, sweep), for a bundle of 200 small assets
// and 4 provider caches. First into a fresh generation (everything copied), then the same bundle
// again into the generation it built (nothing copied). The prepared runtime is built here from
// the steps of preparation, since the shipped file security refuses the generation directory's
// owner under Wine.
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

#include "core/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "core/runtime_generation/manifest.hpp"
#include "support/temp_directory.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace core = tolm_quarn_service_ipc::core;
namespace rg = core::runtime_generation;
using namespace std::chrono;
using core::platform::path_text;
using core::platform::widen;

namespace {

constexpr int ASSETS = 200;
constexpr int PROVIDERS = 4;
constexpr int ROUNDS = 5;

// One start's refresh; false (with a message) on failure.
bool refresh(const core::AuthenticatedOwner& owner, const core::RuntimeBundle& bundle,
             const fs::path& generation, int expected_copies) {
  asio::io_context ctx;
  bool ok = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto inspected = co_await rg::inspect_runtime_assets(owner, bundle, std::nullopt);
    if (!inspected) {
      fmt::print(stderr, "inspection failed: {:#}\n", inspected.error());
      co_return;
    }
    auto recorded = co_await rg::read_runtime_manifest(generation);
    if (!recorded) {
      fmt::print(stderr, "manifest read failed: {:#}\n", recorded.error());
      co_return;
    }
    rg::PreparedRuntime prepared;
    prepared.generation_dir = generation;
    prepared.yaml = bundle.yaml;
    prepared.tolm_config.core_config.config_dir = path_text(generation);
    prepared.tolm_config.core_config.config_path = path_text(generation / L"config.yaml");
    prepared.plan = rg::plan_asset_refresh(*recorded ? **recorded : rg::RuntimeManifest{}, *inspected);
    if (static_cast<int>(prepared.plan.copies.size()) != expected_copies) {
      fmt::print(stderr, "planned {} copies, expected {}\n", prepared.plan.copies.size(),
                 expected_copies);
      co_return;
    }
    auto committed = co_await rg::materialize_runtime_generation(prepared);
    if (!committed) {
      fmt::print(stderr, "commit failed: {:#}\n", committed.error());
      co_return;
    }
    ok = true;
  }, asio::detached);
  ctx.run();
  return ok;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // The INFO line of every commit would only add console time to the figures.
  tolm_quarn_service_ipc::log::Capture quiet;

  tolm_quarn_service_ipc::test_support::TempDirectory dir;
  const fs::path root = tolm_quarn_service_ipc::test_support::final_path_of(dir.path());
  const fs::path app = root / L"AppData" / L"app";
  CreateDirectoryW((root / L"AppData").c_str(), nullptr);
  CreateDirectoryW(app.c_str(), nullptr);

  core::AuthenticatedOwner owner{"bench", root / L"AppData", "S-1-5-21-1-2-3-1001"};
  core::RuntimeBundle bundle;
  bundle.yaml = "mode: rule\n";
  for (int i = 0; i < ASSETS; ++i) {
    const fs::path source = app / widen(fmt::format("asset-{:03}.dat", i));
    if (!tolm_quarn_service_ipc::test_support::write_text_file(
            source, fmt::format("{:>2048}", i))) {
      fmt::print(stderr, "could not write the sources\n");
      return 1;
    }
    bundle.assets.push_back({path_text(source), fmt::format("rules/set-{}/asset-{:03}.dat", i % 8, i)});
  }
  for (int i = 0; i < PROVIDERS; ++i) {
    bundle.remote_providers.push_back(
        {fmt::format("providers/p{}.yaml", i), fmt::format("https://example.test/p{}", i)});
  }

  std::vector<double> fresh, again;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path generation = root / widen(fmt::format("runtime-{}", round));
    CreateDirectoryW(generation.c_str(), nullptr);
    auto t0 = steady_clock::now();
    if (!refresh(owner, bundle, generation, ASSETS)) return 1;
    fresh.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    t0 = steady_clock::now();
    if (!refresh(owner, bundle, generation, 0)) return 1;
    again.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }

  fmt::print("{} assets of 2 KiB and {} provider caches, {} rounds (median / best ms per run):\n",
             ASSETS, PROVIDERS, ROUNDS);
  fmt::print("  fresh generation, everything copied: {:8.1f} / {:8.1f}\n", median(fresh),
             *std::min_element(fresh.begin(), fresh.end()));
  fmt::print("  same bundle again, nothing copied:   {:8.1f} / {:8.1f}\n", median(again),
             *std::min_element(again.begin(), again.end()));
  return 0;
}
