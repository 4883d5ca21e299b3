// The manifest of a runtime generation, `.runtime-manifest.json`: which state of which source
// each copied asset was made from, and which url each provider cache belongs to. Comparing it
// with a new bundle tells which files a refresh must change (asset_plan.hpp).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/records_json.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

inline constexpr std::string_view RUNTIME_MANIFEST_FILE_NAME = ".runtime-manifest.json";

struct RuntimeManifest {
  std::map<std::string, SourceIdentity> assets;         // normalized destination -> source
  std::map<std::string, std::string> remote_providers;  // normalized destination -> url
  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

// The file's bytes: compact JSON, destinations in byte order, an absent time as null.
std::string serialize_runtime_manifest(const RuntimeManifest& manifest);
// Reads the file's bytes; the error is the JSON reader's text.
result<RuntimeManifest> parse_runtime_manifest(std::string_view bytes);

// Reads `.runtime-manifest.json` of `generation_dir` on the blocking pool: the manifest, or none
// when there is no such file. A failure is a plain message that each caller weighs itself (a
// warning at a start, a refusal in the read-back): "runtime manifest {:?} cannot be read:
// <system error>" or, for bytes that do not parse, "runtime manifest {:?} is unreadable: <reader
// error>". An unreadable file stays where it is; the next commit overwrites it.
boost::asio::awaitable<result<std::optional<RuntimeManifest>>> read_runtime_manifest(
    std::filesystem::path generation_dir);

// Writes the manifest into `generation_dir`, then `yaml` to `config_path`, each through a staging
// temporary and one move. Stops at the first failure and gives its system error; when the second
// write fails the new manifest stays, and the caller removes it.
boost::asio::awaitable<result<void>> write_runtime_manifest(std::filesystem::path generation_dir,
                                                            std::filesystem::path config_path,
                                                            std::string yaml,
                                                            RuntimeManifest manifest);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<runtime_generation::RuntimeManifest> {
  using T = runtime_generation::RuntimeManifest;
  static constexpr std::string_view expecting = "struct RuntimeManifest";
  static constexpr auto fields = std::make_tuple(
      defaulted("assets", &T::assets, map(record<SourceIdentity>)),
      defaulted("remote_providers", &T::remote_providers, map(text)));
};

}  // namespace tolm_quarn_service_ipc::core::json
