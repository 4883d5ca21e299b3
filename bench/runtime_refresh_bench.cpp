// A start's refresh of a runtime generation: inspection of the bundle, the manifest read, the
// plan and the commit (copies, manifest and config.yaml, sweep), for a bundle of 200 small assets
// and 4 provider caches. First into a fresh generation (everything copied), then the same bundle
// again into the generation it built (nothing copied), then with one source changed (one copy,
// and the manifest written twice: first without the record of the file about to change). The
// cost of that first write is shown apart: one synced write of the manifest's bytes. The prepared
// runtime is built here from
// the steps of preparation, since the shipped file security refuses the generation directory's
// owner under Wine.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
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
#include "core/runtime_generation/staging.hpp"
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

// Milliseconds of one refresh: inspection, manifest read and plan, commit.
struct Split {
  double inspect = 0, plan = 0, commit = 0;
};

double ms_since(steady_clock::time_point t0) {
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// One start's refresh; false (with a message) on failure.
bool refresh(const core::AuthenticatedOwner& owner, const core::RuntimeBundle& bundle,
             const fs::path& generation, int expected_copies, Split& split) {
  asio::io_context ctx;
  bool ok = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto t0 = steady_clock::now();
    auto inspected = co_await rg::inspect_runtime_assets(owner, bundle, std::nullopt);
    if (!inspected) {
      fmt::print(stderr, "inspection failed: {:#}\n", inspected.error());
      co_return;
    }
    split.inspect = ms_since(t0);
    t0 = steady_clock::now();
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
    split.plan = ms_since(t0);
    t0 = steady_clock::now();
    auto committed = co_await rg::materialize_runtime_generation(prepared);
    split.commit = ms_since(t0);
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

  std::vector<double> fresh, again, changed, manifest_writes;
  std::vector<Split> fresh_split, again_split, changed_split;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path generation = root / widen(fmt::format("runtime-{}", round));
    CreateDirectoryW(generation.c_str(), nullptr);
    Split split;
    auto t0 = steady_clock::now();
    if (!refresh(owner, bundle, generation, ASSETS, split)) return 1;
    fresh.push_back(ms_since(t0));
    fresh_split.push_back(split);
    t0 = steady_clock::now();
    if (!refresh(owner, bundle, generation, 0, split)) return 1;
    again.push_back(ms_since(t0));
    again_split.push_back(split);

    // A new length, so the change shows whatever the file time's resolution.
    if (!tolm_quarn_service_ipc::test_support::write_text_file(
            app / L"asset-000.dat", fmt::format("{:>2049}", round))) {
      return 1;
    }
    t0 = steady_clock::now();
    if (!refresh(owner, bundle, generation, 1, split)) return 1;
    changed.push_back(ms_since(t0));
    changed_split.push_back(split);

    const fs::path manifest = generation / widen(rg::RUNTIME_MANIFEST_FILE_NAME);
    std::string bytes = tolm_quarn_service_ipc::test_support::read_text_file(manifest);
    asio::io_context ctx;
    bool written = false;
    t0 = steady_clock::now();
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      fs::path target = manifest;  // named first: g++ 12 and temporaries inside a co_await
      written = static_cast<bool>(co_await rg::write_runtime_file(std::move(target), std::move(bytes)));
    }, asio::detached);
    ctx.run();
    if (!written) return 1;
    manifest_writes.push_back(ms_since(t0));
  }

  fmt::print("{} assets of 2 KiB and {} provider caches, {} rounds (median / best ms per run):\n",
             ASSETS, PROVIDERS, ROUNDS);
  const auto show = [](std::string_view label, const std::vector<double>& runs,
                       const std::vector<Split>& splits) {
    std::vector<double> inspect, plan, commit;
    for (const Split& s : splits) {
      inspect.push_back(s.inspect);
      plan.push_back(s.plan);
      commit.push_back(s.commit);
    }
    fmt::print("  {:<37} {:8.1f} / {:8.1f}  (median inspection {:.1f}, manifest and plan {:.1f}, "
               "commit {:.1f})\n",
               label, median(runs), *std::min_element(runs.begin(), runs.end()), median(inspect),
               median(plan), median(commit));
  };
  // The inspection's file checks alone, one after another on this thread: the rest of the
  // inspection's time is the hand-over to the blocking pool.
  std::vector<double> checks;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto t0 = steady_clock::now();
    for (const auto& asset : bundle.assets) {
      auto source = rg::check_runtime_asset_source(owner, std::nullopt, asset.source);
      if (!source || !rg::read_source_identity(*source)) return 1;
    }
    checks.push_back(ms_since(t0));
  }
  show("fresh generation, everything copied:", fresh, fresh_split);
  show("same bundle again, nothing copied:", again, again_split);
  show("one source changed, one copy:", changed, changed_split);
  fmt::print("  its extra synced manifest write ({} bytes): {:8.1f} / {:8.1f}\n",
             tolm_quarn_service_ipc::test_support::read_text_file(
                 root / L"runtime-0" / widen(rg::RUNTIME_MANIFEST_FILE_NAME)).size(),
             median(manifest_writes), *std::min_element(manifest_writes.begin(), manifest_writes.end()));
  fmt::print("  the {} source checks alone, unpooled: {:8.1f} / {:8.1f}\n", ASSETS, median(checks),
             *std::min_element(checks.begin(), checks.end()));
  return 0;
}
