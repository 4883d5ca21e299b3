/*
 * These tests cover plan_asset_refresh, a pure function from the recorded RuntimeManifest and the
 * InspectedRuntime (bundled assets with their source identity and file id, plus remote provider
 * URLs) to a plan. The plan lists copies, reused destinations, stale provider caches, undeclared
 * recorded destinations, the new manifest, and an optional interim manifest to write before any
 * file changes. The helpers build identities and inspected assets, defaulting the file id to {1,
 * 7}.
 */
#include "core/runtime_generation/asset_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

using strings = std::vector<std::string>;

// The time is optional, and an absent time is tested as never matching.
SourceIdentity identity(std::string source, std::uint64_t len, std::optional<uint128> mtime) {
  return SourceIdentity{std::move(source), len, mtime};
}

InspectedAsset asset(std::string destination, SourceIdentity id, std::uint64_t index = 7) {
  return InspectedAsset{std::move(destination), std::move(id), SourceFileId{1, index}};
}

// Returns the copy destinations in the plan's own order, so tests can check the ordering.
strings copied(const AssetRefreshPlan& plan) {
  strings out;
  for (const auto& c : plan.copies) out.push_back(c.destination);
  return out;
}

// A recorded copy is reused only when source, length and time all match. The source comparison is
// case-sensitive, and a time missing on either side forces a copy.
TEST(plan_asset_refresh, reuses_a_copy_only_when_source_len_and_time_all_match) {
  const SourceIdentity recorded = identity("\\\\?\\C:\\a\\geo.dat", 10, uint128(5));
  struct reuse_case {
    const char* name;
    SourceIdentity recorded;
    SourceIdentity inspected;
    bool reused;
  };
  const reuse_case cases[] = {
      {"equal", recorded, recorded, true},
      {"source_in_other_case", recorded, identity("\\\\?\\C:\\A\\geo.dat", 10, uint128(5)), false},
      {"len", recorded, identity(recorded.source, 11, uint128(5)), false},
      {"time", recorded, identity(recorded.source, 10, uint128(6)), false},
      {"time_absent_now", recorded, identity(recorded.source, 10, std::nullopt), false},
      {"time_absent_then", identity(recorded.source, 10, std::nullopt),
       identity(recorded.source, 10, uint128(5)), false},
      // A copy recorded without a time is never trusted, not even against the same absence.
      {"time_absent_on_both", identity(recorded.source, 10, std::nullopt),
       identity(recorded.source, 10, std::nullopt), false},
  };
  for (const auto& c : cases) {
    RuntimeManifest manifest;
    manifest.assets["geo.dat"] = c.recorded;
    // The inspected runtime has one asset and no providers, so each case yields either one reuse
    // or one copy.
    const auto plan = plan_asset_refresh(manifest, InspectedRuntime{{asset("geo.dat", c.inspected)}, {}});
    EXPECT_EQ(plan.reused, c.reused ? strings{"geo.dat"} : strings{}) << c.name;
    ASSERT_EQ(plan.copies.size(), c.reused ? 0u : 1u) << c.name;
    if (!c.reused) {
      const AssetCopy& copy = plan.copies[0];
      EXPECT_EQ(copy.destination, "geo.dat");
      EXPECT_EQ(copy.source, c.inspected.source);
      EXPECT_TRUE(copy.identity == c.inspected);
      EXPECT_TRUE(copy.file == (SourceFileId{1, 7}));
    }
    // Whatever happens to the file, the manifest records what was inspected.
    EXPECT_TRUE(plan.manifest.assets.at("geo.dat") == c.inspected) << c.name;
    EXPECT_TRUE(plan.undeclared.empty()) << c.name;
  }
}

// z matches its record and is reused. b and a are new and are copied in bundle order (b before a),
// not sorted. p/same keeps its URL; p/moved changes its URL and p/new is new, so both are stale,
// and the manifest takes the new URL.
TEST(plan_asset_refresh, keeps_bundle_order_and_marks_new_or_changed_provider_caches_stale) {
  RuntimeManifest recorded;
  recorded.assets["z"] = identity("s/z", 1, uint128(1));
  recorded.remote_providers["p/same"] = "https://h/same";
  recorded.remote_providers["p/moved"] = "https://h/old";
  const InspectedRuntime inspected{
      {asset("z", identity("s/z", 1, uint128(1))), asset("b", identity("s/b", 1, uint128(1))),
       asset("a", identity("s/a", 1, uint128(1)))},
      {{"p/moved", "https://h/new"}, {"p/new", "https://h/n"}, {"p/same", "https://h/same"}}};
  const auto plan = plan_asset_refresh(recorded, inspected);
  EXPECT_EQ(copied(plan), (strings{"b", "a"}));
  EXPECT_EQ(plan.reused, strings{"z"});
  EXPECT_EQ(plan.stale_caches, (strings{"p/moved", "p/new"}));
  EXPECT_TRUE(plan.undeclared.empty());
  EXPECT_EQ(plan.manifest.remote_providers.at("p/moved"), "https://h/new");
  EXPECT_EQ(plan.manifest.assets.size(), 3u);
  EXPECT_EQ(plan.manifest.remote_providers.size(), 3u);
}

// The recorded destinations missing from the inspection are sorted in byte order, where "Old"
// comes before "both" and "old/...". "both" is listed once although it is recorded in both maps.
TEST(plan_asset_refresh, lists_undeclared_destinations_sorted_once) {
  RuntimeManifest recorded;
  recorded.assets["old/b"] = identity("s", 1, uint128(1));
  recorded.assets["Old"] = identity("s", 1, uint128(1));
  recorded.assets["kept"] = identity("s", 1, uint128(1));
  // A hand-edited manifest may hold one destination in both maps: it is undeclared once.
  recorded.assets["both"] = identity("s", 1, uint128(1));
  recorded.remote_providers["both"] = "https://h/b";
  recorded.remote_providers["old/a"] = "https://h/a";
  const auto plan = plan_asset_refresh(
      recorded, InspectedRuntime{{asset("kept", identity("s", 1, uint128(1)))}, {}});
  EXPECT_EQ(plan.undeclared, (strings{"Old", "both", "old/a", "old/b"}));
  EXPECT_EQ(plan.reused, strings{"kept"});
}

// Each name is still declared, only in the other map, so neither is undeclared and neither is
// reused.
TEST(plan_asset_refresh, an_asset_and_a_provider_swapping_places_are_not_undeclared) {
  RuntimeManifest recorded;
  recorded.assets["x.dat"] = identity("s/x", 1, uint128(1));
  recorded.remote_providers["y.yaml"] = "https://h/y";
  const auto plan = plan_asset_refresh(
      recorded, InspectedRuntime{{asset("y.yaml", identity("s/y", 1, uint128(1)))},
                                 {{"x.dat", "https://h/x"}}});
  EXPECT_EQ(copied(plan), strings{"y.yaml"});    // a former provider cache is copied over
  EXPECT_EQ(plan.stale_caches, strings{"x.dat"});  // a former copy is discarded as a cache
  EXPECT_TRUE(plan.undeclared.empty());
  EXPECT_TRUE(plan.reused.empty());
}

// The manifest written before a refresh changes any file keeps only records that the refresh
// leaves true; none is written when it would say what the recorded one says.
TEST(plan_asset_refresh, the_interim_manifest_drops_every_destination_the_refresh_changes) {
  RuntimeManifest recorded;
  recorded.assets["kept"] = identity("s/kept", 1, uint128(1));
  recorded.assets["changed"] = identity("s/changed", 1, uint128(1));
  recorded.assets["dropped"] = identity("s/dropped", 1, uint128(1));
  recorded.remote_providers["p/same"] = "https://h/same";
  recorded.remote_providers["p/moved"] = "https://h/old";
  recorded.remote_providers["both"] = "https://h/both";  // hand-edited: also an asset below
  recorded.assets["both"] = identity("s/both", 1, uint128(1));

  struct interim_case {
    const char* name;
    InspectedRuntime inspected;
    std::optional<RuntimeManifest> interim;
  };
  // changed and p/moved are the destinations the "copied_and_discarded" refresh rewrites, so the
  // interim drops them.
  RuntimeManifest changed = recorded;
  changed.assets.erase("changed");
  changed.remote_providers.erase("p/moved");
  // In "swapped", "both" becomes an asset with a new length, so both of its records go. "kept"
  // becomes a provider and "p/same" becomes an asset, so their records go too. The undeclared
  // records stay.
  RuntimeManifest swapped = recorded;
  swapped.assets.erase("both");
  swapped.remote_providers.erase("both");
  swapped.assets.erase("kept");
  swapped.remote_providers.erase("p/same");
  const interim_case cases[] = {
      // Reused copies, unchanged caches and undeclared files change nothing that is recorded.
      {"unchanged",
       {{asset("kept", identity("s/kept", 1, uint128(1)))}, {{"p/same", "https://h/same"}}},
       std::nullopt},
      // New destinations were never recorded: nothing to take back.
      {"only_new",
       {{asset("new", identity("s/new", 1, uint128(1)))}, {{"p/new", "https://h/new"}}},
       std::nullopt},
      {"copied_and_discarded",
       {{asset("kept", identity("s/kept", 1, uint128(1))),
         asset("changed", identity("s/changed", 2, uint128(1)))},
        {{"p/moved", "https://h/new"}, {"p/same", "https://h/same"}}},
       changed},
      // A copy over a former cache, a discard of a former copy, a name recorded in both maps.
      {"swapped",
       {{asset("p/same", identity("s/p", 1, uint128(1))),
         asset("both", identity("s/both", 2, uint128(1)))},
        {{"kept", "https://h/kept"}}},
       swapped},
  };
  for (const auto& c : cases) {
    const auto plan = plan_asset_refresh(recorded, c.inspected);
    EXPECT_EQ(plan.interim.has_value(), c.interim.has_value()) << c.name;
    if (plan.interim && c.interim) {
      EXPECT_TRUE(*plan.interim == *c.interim) << c.name;
    }
  }
  // Even with an empty record and everything copied there is nothing to take back, so no interim
  // manifest is produced.
  EXPECT_FALSE(plan_asset_refresh(RuntimeManifest{},
                                  InspectedRuntime{{asset("a", identity("s", 1, uint128(1)))},
                                                   {{"p", "https://h/p"}}})
                   .interim.has_value());
}

// Without a record nothing can match, so every asset is copied and every provider cache is stale.
TEST(plan_asset_refresh, an_empty_manifest_copies_everything_and_discards_every_cache) {
  const auto plan = plan_asset_refresh(
      RuntimeManifest{}, InspectedRuntime{{asset("a", identity("s", 1, uint128(1)))},
                                          {{"p", "https://h/p"}}});
  EXPECT_EQ(copied(plan), strings{"a"});
  EXPECT_EQ(plan.stale_caches, strings{"p"});
  EXPECT_TRUE(plan.reused.empty());
  EXPECT_TRUE(plan.undeclared.empty());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
