// Runtime assets: the files a runtime bundle asks the service, running as LocalSystem, to copy
// into an owner's runtime generation. A source must be an ordinary file named by its canonical
// path inside one of the owner's application roots: the authenticated application data root, or
// the directory of the core executable the bundle names while that directory's chain is trusted.
// Every refusal is a service error InvalidRuntimeAsset; nothing is logged or written here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/owner_auth.hpp"
#include "core/records.hpp"
#include "core/runtime_generation/asset_plan.hpp"
#include "core/runtime_generation/canonical_file.hpp"
#include "core/runtime_generation/destinations.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

inline constexpr std::string_view assets_log_target =
    "tolm_quarn_service_ipc::core::runtime_generation::assets";

// The directory of the core the client named, when `verify_trusted_path_chain` accepts the
// core; otherwise none (the refusal is neither logged nor reported). Blocks on file-system calls.
std::optional<std::filesystem::path> core_installation_directory(
    const std::optional<std::filesystem::path>& requested_core_path);

// The canonical path of an asset source. Only the canonical spelling is accepted (`\\?\C:\...`,
// exact letter case, no link, no short name, no `..`), and it must lie inside the owner's
// application data root or the core installation directory. Blocks on file-system calls.
result<std::filesystem::path> check_runtime_asset_source(
    const AuthenticatedOwner& owner, const std::optional<std::filesystem::path>& core_directory,
    std::string_view source);

// A source as inspected: its identity and the file its path led to.
struct InspectedSource {
  SourceIdentity identity;
  SourceFileId file;
};

// The identity of a canonical source: its size and last-write time, links followed, and the
// file the path led to. The opened file's final path must still be `canonical_source`; else
// the source is refused as non-canonical, since a link was put into its path. Blocks.
result<InspectedSource> read_source_identity(const std::filesystem::path& canonical_source);

// Checks every asset of `bundle` and its provider caches; the first refusal ends it. All of it
// runs as one job on the blocking pool, the sources one after another. `requested_core_path`
// is the canonical core path the client named (none: no core installation directory). The
// arguments must stay alive until the returned awaitable completes.
boost::asio::awaitable<result<InspectedRuntime>> inspect_runtime_assets(
    const AuthenticatedOwner& owner, const RuntimeBundle& bundle,
    std::optional<std::filesystem::path> requested_core_path);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
