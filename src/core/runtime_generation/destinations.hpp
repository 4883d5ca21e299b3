// Where a runtime bundle may place files inside a runtime generation: the destinations of copied
// assets and of the provider caches that the core downloads itself. A destination names a file
// inside the generation directory, is none of the generation's own files or staging temporaries,
// and is a name that Windows resolves to exactly that file. Every refusal is a service error
// InvalidRuntimeAsset. Pure rules on the text; nothing here touches the file system.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

// The files that the generation owns itself, refused as a destination in its top directory.
inline constexpr std::string_view GENERATION_CONFIG_NAME = "config.yaml";
inline constexpr std::string_view GENERATION_MANIFEST_NAME = ".runtime-manifest.json";

// The destination unchanged when it is a non-empty relative path of named components only (no
// drive, no root, no `.` at its start, no `..` anywhere); else "runtime asset destination must
// be a non-traversing relative path".
result<std::string> check_relative_destination(std::string_view destination);

// The normalized destination, its named components joined by "/" (rules\geo.dat and
// rules//./geo.dat give rules/geo.dat), after refusing, component by component, what is not a
// plain name, a staging temporary's name, and a name Windows maps to another file (a trailing
// space or point, a colon, a device name such as NUL or COM3.txt, a control character); then an
// empty destination and the generation's own config.yaml and .runtime-manifest.json.
result<std::string> validate_runtime_destination(std::string_view destination);

// The absolute path of `destination` inside `generation_dir`, after both checks above.
result<std::filesystem::path> resolve_runtime_destination(
    const std::filesystem::path& generation_dir, std::string_view destination);

// True for the names of staging temporaries: ".<name>.staging-<digits>-<digits>".
bool is_staging_temporary_name(std::string_view component);

// A provider cache that a runtime generation declares.
struct ProviderCache {
  std::string destination;  // normalized
  std::string url;
  friend bool operator==(const ProviderCache&, const ProviderCache&) = default;
};

// The bundle's provider caches, one per distinct destination, sorted by destination (byte
// order). A destination that is also a copied asset's, or one declared twice with different
// urls, is refused; a repeat with the same url is dropped.
result<std::vector<ProviderCache>> collect_remote_providers(
    const std::vector<RemoteProvider>& providers, const std::set<std::string>& asset_destinations);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
