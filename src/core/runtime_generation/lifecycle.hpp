// How an owner's runtime generation (`runtime` in the owner's directory) changes: prepared and
// committed by a core start, or refreshed in place for the running core by a staging request.
// The generation is changed file by file and never replaced as a whole. Before a refresh
// changes its first file, the manifest loses the records of every file the refresh will replace
// or remove; the full new manifest is written only after every copy succeeded, right before
// config.yaml. After a failure at any point the manifest on disk claims only files that still
// hold what it says (or is gone), so the next refresh, with any bundle, copies more, never less.
//
// Preparation and commit log under assets_log_target, staging under staging_log_target.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/installation.hpp"
#include "core/json.hpp"
#include "core/owner_auth.hpp"
#include "core/records.hpp"
#include "core/runtime_generation/asset_plan.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

inline constexpr std::wstring_view GENERATION_DIRECTORY_NAME = L"runtime";

// What a start prepared; the commit uses it by reference, the owner commit then takes
// `stale_directories` and `generation_dir` for the sweep of leftovers.
struct PreparedRuntime {
  TolmConfig tolm_config;                               // names the generation's config.yaml
  std::filesystem::path generation_dir;
  std::vector<std::filesystem::path> stale_directories; // in directory order
  AssetRefreshPlan plan;
  std::string yaml;
};

// Why a staging request could not put the bundle in place for the running core.
struct CoreNotRunning {
  friend bool operator==(const CoreNotRunning&, const CoreNotRunning&) = default;
};
struct CorePathChanged {
  friend bool operator==(const CorePathChanged&, const CorePathChanged&) = default;
};
struct RuntimeUnwritable {
  std::string detail;
  friend bool operator==(const RuntimeUnwritable&, const RuntimeUnwritable&) = default;
};
struct CoreRestarted {
  friend bool operator==(const CoreRestarted&, const CoreRestarted&) = default;
};
using RestartReason = std::variant<CoreNotRunning, CorePathChanged, RuntimeUnwritable, CoreRestarted>;

struct Staged {
  std::string config_path;  // the running core's
  friend bool operator==(const Staged&, const Staged&) = default;
};
struct RestartRequired {
  RestartReason reason;
  friend bool operator==(const RestartRequired&, const RestartRequired&) = default;
};
using StageOutcome = std::variant<Staged, RestartRequired>;

// An entry of the owner's directory that an older layout or an interrupted change left: named
// exactly "runtime" or "runtime.backup", or beginning with "runtime.generation-" or
// "runtime.staging-", compared byte for byte.
bool is_stale_runtime_name(std::wstring_view name);

// The stale entries of `owner_directory` (by is_stale_runtime_name), in directory order, leaving
// out `generation_dir` (compared by path components). A directory that cannot be listed, or an
// entry that cannot be read, is a WARN; what was found until then is kept. Blocks.
std::vector<std::filesystem::path> scan_stale_runtime_directories(
    const std::filesystem::path& owner_directory, const std::filesystem::path& generation_dir);

// Creates and secures `runtime` in `owner_directory`, inspects the bundle, reads the manifest
// and plans the refresh; `config` is the start's TolmConfig, whose config_path and config_dir
// are set here. Every failure is a service error InvalidRuntimeAsset; until then nothing of the
// generation changed but the creation and securing of its directory. The references must stay
// alive until the returned awaitable completes.
boost::asio::awaitable<result<PreparedRuntime>> prepare_runtime_generation(
    const AuthenticatedOwner& owner, const std::filesystem::path& owner_directory,
    const RuntimeBundle& bundle, const ApprovedCore& core, TolmConfig config);

// Commits a prepared refresh: the records of what changes withdrawn from the manifest, stale
// caches removed, changed assets copied, manifest and config.yaml written, undeclared files
// swept. The first failure ends it with a service error InvalidRuntimeAsset; what was replaced
// before it stays replaced.
boost::asio::awaitable<result<void>> materialize_runtime_generation(
    const PreparedRuntime& prepared);

// Refreshes the running core's generation in place from `bundle`. A failure to change the
// generation is an outcome (restart_required, runtime_unwritable), not an error; errors are the
// bundle's refusals and those of resolving its core. The references must stay alive until the
// returned awaitable completes.
boost::asio::awaitable<result<StageOutcome>> stage_runtime_in_place(const AuthenticatedOwner& owner,
                                                                    const RuntimeBundle& bundle);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<runtime_generation::CoreNotRunning> {
  static constexpr std::string_view expecting = "unit variant RestartReason::CoreNotRunning";
  static constexpr std::tuple<> fields{};
};
template <>
struct Record<runtime_generation::CorePathChanged> {
  static constexpr std::string_view expecting = "unit variant RestartReason::CorePathChanged";
  static constexpr std::tuple<> fields{};
};
template <>
struct Record<runtime_generation::RuntimeUnwritable> {
  static constexpr std::string_view expecting = "struct variant RestartReason::RuntimeUnwritable";
  static constexpr auto fields =
      std::make_tuple(required("detail", &runtime_generation::RuntimeUnwritable::detail, text));
};
template <>
struct Record<runtime_generation::CoreRestarted> {
  static constexpr std::string_view expecting = "unit variant RestartReason::CoreRestarted";
  static constexpr std::tuple<> fields{};
};
template <>
struct Tagged<runtime_generation::RestartReason> {
  static constexpr std::string_view tag = "reason";
  static constexpr std::string_view expecting = "internally tagged enum RestartReason";
  static constexpr std::array<std::string_view, 4> names = {
      "core_not_running", "core_path_changed", "runtime_unwritable", "core_restarted"};
};

template <>
struct Record<runtime_generation::Staged> {
  static constexpr std::string_view expecting = "struct variant StageOutcome::Staged";
  static constexpr auto fields =
      std::make_tuple(required("config_path", &runtime_generation::Staged::config_path, text));
};
template <>
struct Record<runtime_generation::RestartRequired> {
  static constexpr std::string_view expecting = "struct variant StageOutcome::RestartRequired";
  static constexpr auto fields = std::make_tuple(required(
      "reason", &runtime_generation::RestartRequired::reason, tagged<runtime_generation::RestartReason>));
};
template <>
struct Tagged<runtime_generation::StageOutcome> {
  static constexpr std::string_view tag = "outcome";
  static constexpr std::string_view expecting = "internally tagged enum StageOutcome";
  static constexpr std::array<std::string_view, 2> names = {"staged", "restart_required"};
};

}  // namespace tolm_quarn_service_ipc::core::json
