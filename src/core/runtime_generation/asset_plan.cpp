/*
 * Builds an AssetRefreshPlan from a recorded runtime manifest and an inspected bundle without
 * touching any file. Each inspected asset is either reused or queued for copying, and each
 * provider cache is kept or marked stale. Everything inspected enters the new manifest, and
 * recorded destinations absent from it become undeclared. An interim manifest drops every
 * destination that is about to be copied over or cleared.
 */
#include "core/runtime_generation/asset_plan.hpp"

#include <algorithm>

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

bool copy_is_current(const SourceIdentity& recorded, const SourceIdentity& inspected) {
  // Both times must be present. A recorded copy with source "a.bin", len 10 and no time is copied
  // again even when the inspected values match.
  return recorded.source == inspected.source && recorded.len == inspected.len &&
         recorded.mtime_ns.has_value() && inspected.mtime_ns.has_value() &&
         *recorded.mtime_ns == *inspected.mtime_ns;
}

}  // namespace

AssetRefreshPlan plan_asset_refresh(const RuntimeManifest& recorded,
                                    const InspectedRuntime& inspected) {
  AssetRefreshPlan plan;
  for (const InspectedAsset& asset : inspected.assets) {
    const auto found = recorded.assets.find(asset.destination);
    if (found != recorded.assets.end() && copy_is_current(found->second, asset.identity)) {
      plan.reused.push_back(asset.destination);
    } else {
      plan.copies.push_back(
          AssetCopy{asset.destination, asset.identity.source, asset.identity, asset.file});
    }
    // The new manifest records the inspected identity whether the copy is reused or made.
    plan.manifest.assets.insert_or_assign(asset.destination, asset.identity);
  }

  for (const ProviderCache& provider : inspected.remote_providers) {
    const auto found = recorded.remote_providers.find(provider.destination);
    // A provider is stale when its destination is new or its url differs: "cache/x" recorded with
    // url A and inspected with url B is cleared.
    if (found == recorded.remote_providers.end() || found->second != provider.url) {
      plan.stale_caches.push_back(provider.destination);
    }
    plan.manifest.remote_providers.insert_or_assign(provider.destination, provider.url);
  }

  // This check reads the new manifest, so it needs the two loops above to have run first.
  const auto declared = [&](const std::string& destination) {
    return plan.manifest.assets.contains(destination) ||
           plan.manifest.remote_providers.contains(destination);
  };
  for (const auto& [destination, identity] : recorded.assets) {
    if (!declared(destination)) plan.undeclared.push_back(destination);
  }
  for (const auto& [destination, url] : recorded.remote_providers) {
    if (!declared(destination)) plan.undeclared.push_back(destination);
  }
  // Sorting and removing repeats gives byte order. It also keeps a destination that was recorded
  // in both maps from being listed twice.
  std::sort(plan.undeclared.begin(), plan.undeclared.end());
  plan.undeclared.erase(std::unique(plan.undeclared.begin(), plan.undeclared.end()),
                        plan.undeclared.end());

  // Both maps lose the destination: a hand-edited manifest may record one name as an asset and
  // as a provider, and whichever file the refresh leaves there proves neither record.
  RuntimeManifest interim = recorded;
  const auto forget = [&](const std::string& destination) {
    interim.assets.erase(destination);
    interim.remote_providers.erase(destination);
  };
  for (const AssetCopy& copy : plan.copies) forget(copy.destination);
  for (const std::string& destination : plan.stale_caches) forget(destination);
  // The interim is set only when it differs from the recorded manifest, so a plan that copies and
  // clears nothing recorded carries none.
  if (interim != recorded) plan.interim = std::move(interim);
  return plan;
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
