// What a bundle's inspected assets and provider caches change in a runtime generation, compared
// with what its manifest recorded. Pure computation, so it builds and is tested on every host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/runtime_generation/destinations.hpp"
#include "core/runtime_generation/manifest.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

// Which file a source path led to when it was inspected. The copy opens the source again by its
// path; comparing these tells whether another file took the path in between, even one with the
// same size and time.
struct SourceFileId {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const SourceFileId&, const SourceFileId&) = default;
};

// One inspected asset: where it goes and which state of its source it was inspected in.
struct InspectedAsset {
  std::string destination;  // normalized
  SourceIdentity identity;
  SourceFileId file;
  friend bool operator==(const InspectedAsset&, const InspectedAsset&) = default;
};

// What a bundle's assets and provider caches amount to, for planning a generation.
struct InspectedRuntime {
  std::vector<InspectedAsset> assets;           // in bundle order, destinations distinct
  std::vector<ProviderCache> remote_providers;  // sorted by destination, none an asset's
};

// One asset file to copy into the generation.
struct AssetCopy {
  std::string destination;  // normalized
  std::string source;       // the canonical source path, UTF-8
  SourceIdentity identity;  // as inspected
  SourceFileId file;        // as inspected
  friend bool operator==(const AssetCopy&, const AssetCopy&) = default;
};

struct AssetRefreshPlan {
  // Provider caches to remove before the core sees the new configuration: new destinations and
  // those whose url changed, in the order of the inspected providers.
  std::vector<std::string> stale_caches;
  std::vector<AssetCopy> copies;    // in bundle order
  std::vector<std::string> reused;  // destinations whose recorded copy is current, bundle order
  // Recorded destinations the bundle no longer declares, in byte order without repeats.
  std::vector<std::string> undeclared;
  RuntimeManifest manifest;  // what to record once the refresh has succeeded
  // What the manifest may say while the refresh replaces and removes files: the recorded one
  // without every destination that the refresh copies over or discards, in either map. Written
  // before the first change, so that a refresh failing or killed halfway never leaves a record
  // that vouches for a file holding other content. None when it equals the recorded manifest:
  // a refresh that changes no file writes the manifest only once.
  std::optional<RuntimeManifest> interim;
};

// A recorded copy is reused only when its source path (byte for byte), size and modification
// time all equal the inspected ones; a copy recorded without a time is always made again. Pass a
// missing or unreadable manifest as an empty one.
AssetRefreshPlan plan_asset_refresh(const RuntimeManifest& recorded,
                                    const InspectedRuntime& inspected);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
